// Mount namespaces. The mount tree is not built yet: the initial namespace
// set holds no mount namespace, and the copy of no namespace is none.
#include <zelvo/bug.h>
#include <zelvo/mnt_namespace.h>

namespace zelvo {

mnt_namespace* copy_mnt_ns(unsigned long, mnt_namespace* ns, user_namespace*, fs_struct*) {
  BUG_ON(ns);
  return nullptr;
}

void put_mnt_ns(mnt_namespace* ns) { BUG_ON(ns); }

}  // namespace zelvo
