// Warnings: reports of failed run-time checks after which the kernel goes on.
#include <zelvo/bug.h>
#include <zelvo/printk.h>

namespace zelvo {

void warn_slowpath_null(const char* file, int line) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, __builtin_return_address(0));
}

}  // namespace zelvo
