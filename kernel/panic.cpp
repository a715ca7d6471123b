// Fatal-error and warning state shared by the reporting paths.
#include <zelvo/bug.h>
#include <zelvo/oops.h>
#include <zelvo/printk.h>

namespace zelvo {

int oops_in_progress;

void warn_slowpath_null(const char* file, int line) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, __builtin_return_address(0));
}

}  // namespace zelvo
