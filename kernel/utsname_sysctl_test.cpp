// The UTS names as sysctl rows: reads and writes reach the caller's
// namespace, writes wake the row's pollers, read-only rows refuse writes.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>
#include <zelvo/utsname.h>

#include "ktest_sysctl.h"

namespace zelvo {
namespace {

using ktest::file_io;

KTEST(utsname_sysctl, rows_read_and_write_the_namespace_names) {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path("kernel/hostname", &row);
  if (IS_ERR(head)) {
    utsname_sysctl_init();
    head = sysctl_lookup_path("kernel/hostname", &row);
  }
  KASSERT(!IS_ERR(head));
  ctl_table_poll* poll = row->poll;
  sysctl_head_finish(head);
  new_utsname saved = *utsname();

  char buf[80] = {};
  KEXPECT_EQ(file_io("kernel/ostype", buf, sizeof(buf), 0), 6);
  KEXPECT_STREQ(buf, "Zelvo\n");
  int events = atomic_read(&poll->event);
  char name[4] = "abc";
  KEXPECT_EQ(file_io("kernel/hostname", name, 3, 1), 3);
  KEXPECT_STREQ(utsname()->nodename, "abc");
  KEXPECT_EQ(atomic_read(&poll->event), events + 1);
  KEXPECT_EQ(file_io("kernel/ostype", name, 3, 1), -EPERM);  // 0444
  KEXPECT_STREQ(utsname()->sysname, "Zelvo");
  *utsname() = saved;
}

}  // namespace
}  // namespace zelvo
