// The syslog call: partial reads of the shared position, the read-all window
// and its clearing, the permission rule and the console-level actions.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/syslog.h>

#include "../ktest_process.h"
#include "printk_internal.h"

namespace zelvo {
namespace {

using namespace ktest_user;

// A user buffer, the log without time stamps, and nothing unread.
struct syslog_fixture : user_mode_fixture {
  bool saved_time = printk_time;
  syslog_fixture() {
    printk_time = false;
    while (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, false) > 0) do_syslog(SYSLOG_ACTION_READ, DATA, 4096, false);
  }
  ~syslog_fixture() { printk_time = saved_time; }

  const char* text(s32 len) {
    static char out[4097];
    memcpy(out, frames[1], static_cast<size_t>(len));
    out[len] = 0;
    return out;
  }
};

KTEST(syslog, a_record_larger_than_the_buffer_is_read_in_pieces) {
  syslog_fixture f;
  printk(KERN_INFO "abcdefghijklmnopqrstuvwxyz\n");  // "<6>" + 26 + "\n": 30 bytes
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, false), 30);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 10, false), 10);
  KEXPECT_STREQ(f.text(10), "<6>abcdefg");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, false), 20);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 10, false), 10);
  KEXPECT_STREQ(f.text(10), "hijklmnopq");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 10, false), 10);
  KEXPECT_STREQ(f.text(10), "rstuvwxyz\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, false), 0);

  // A whole record after one copied stops the read before a record that
  // does not fit.
  printk(KERN_INFO "one\n");
  printk(KERN_INFO "second\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 12, false), 7);
  KEXPECT_STREQ(f.text(7), "<6>one\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 100, false), 10);
  KEXPECT_STREQ(f.text(10), "<6>second\n");
}

KTEST(syslog, read_all_returns_the_newest_whole_records_since_the_clear_mark) {
  syslog_fixture f;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, 0, 0, false), 0);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 100, false), 0);
  printk(KERN_INFO "first\n");
  printk(KERN_ERR "second\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 100, false), 19);
  KEXPECT_STREQ(f.text(19), "<6>first\n<3>second\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 15, false), 10);
  KEXPECT_STREQ(f.text(10), "<3>second\n");
  // Read and clear: the same, and then the window is empty.
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, DATA, 100, false), 19);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 100, false), 0);
  // The syslog position is not moved by read-all.
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, false), 19);
}

KTEST(syslog, bad_buffers_and_actions) {
  syslog_fixture f;
  struct {
    s32 type;
    u32 buf;
    s32 len;
    s32 result;
  } const cases[] = {
      {SYSLOG_ACTION_READ, 0, 10, -EINVAL},
      {SYSLOG_ACTION_READ, DATA, -1, -EINVAL},
      {SYSLOG_ACTION_READ, DATA, 0, 0},
      {SYSLOG_ACTION_READ, 0x80001000u, 10, -EFAULT},
      {SYSLOG_ACTION_READ_ALL, 0, 10, -EINVAL},
      {SYSLOG_ACTION_READ_ALL, 0x7ffffff0u, 0x100, -EFAULT},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 0, 0, -EINVAL},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 0, 9, -EINVAL},
      {11, 0, 0, -EINVAL},
      {-1, 0, 0, -EINVAL},
  };
  for (const auto& c : cases) KEXPECT_EQ(do_syslog(c.type, c.buf, c.len, false), c.result);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, 0, 0, false), static_cast<s32>(log_buf_len));
  // A record that the copy cannot store: read-all fails with EFAULT.
  printk(KERN_INFO "x\n");
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, READ_ONLY, 100, false), -EFAULT);
}

KTEST(syslog, console_level_actions) {
  int saved_level = console_loglevel;
  int saved_min = minimum_console_loglevel;
  minimum_console_loglevel = 1;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, 0, 1, false), 0);
  KEXPECT_EQ(console_loglevel, 1);
  minimum_console_loglevel = 3;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, 0, 2, false), 0);
  KEXPECT_EQ(console_loglevel, 3);
  console_loglevel = 7;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, 0, 0, false), 0);
  KEXPECT_EQ(console_loglevel, 3);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, 0, 0, false), 0);  // the first saved level stays
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, 0, 0, false), 0);
  KEXPECT_EQ(console_loglevel, 7);
  console_loglevel = 5;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, 0, 0, false), 0);  // nothing saved: unchanged
  KEXPECT_EQ(console_loglevel, 5);
  console_loglevel = saved_level;
  minimum_console_loglevel = saved_min;
}

KTEST(syslog, permissions_follow_restriction_and_capabilities) {
  syslog_fixture f;
  ktest::test_task t;
  ktest::change_creds([](cred* c) { c->cap_effective = CAP_EMPTY_SET; });
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 10, false), 0);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, 0, 0, false), static_cast<s32>(log_buf_len));
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, DATA, 10, false), -EPERM);
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, DATA, 10, false), -EPERM);
  KEXPECT(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, true) >= 0);  // from /proc/kmsg: checked at open
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, 0, 0, true), -EPERM);
  dmesg_restrict = 1;
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 10, false), -EPERM);
  // The administration capability is still accepted, with a one-time notice.
  ktest::change_creds([](cred* c) { cap_raise(c->cap_effective, CAP_SYS_ADMIN); });
  KEXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, DATA, 10, false), 0);
  dmesg_restrict = 0;
}

}  // namespace
}  // namespace zelvo
