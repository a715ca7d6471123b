// vm.scan_unevictable_pages: once a request to rescan the unevictable
// lists, now accepted and ignored (the lists are kept right as pages and
// mappings change). The first writer is told so in the log.
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {
bool disabled_notice_logged;
}  // namespace

int scan_unevictable_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (!disabled_notice_logged) {
    disabled_notice_logged = true;
    printk(KERN_WARNING "%s used scan_unevictable_pages, which has been disabled for lack of a use case\n",
           get_current()->comm);
  }
  proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  scan_unevictable_pages = 0;
  return 0;
}

}  // namespace zelvo
