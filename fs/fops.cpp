// The module of an open file's operations is pinned while the file is open.
#include <zelvo/fs.h>
#include <zelvo/module.h>

namespace zelvo {

const file_operations* fops_get(const file_operations* fops) {
  return fops && try_module_get(fops->owner) ? fops : nullptr;
}

void fops_put(const file_operations* fops) {
  if (fops) module_put(fops->owner);
}

}  // namespace zelvo
