// Fatal stops and warning reports. For now a report is the location alone:
// the stack trace, the module list and the taint flags come with the code
// that keeps them.
#include <zelvo/bug.h>
#include <zelvo/oops.h>
#include <zelvo/printk.h>

namespace zelvo {

int oops_in_progress;

void bug_at(const char* file, int line) {
  printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
  __builtin_trap();
}

void warn_slowpath_null(const char* file, int line) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, __builtin_return_address(0));
}

}  // namespace zelvo
