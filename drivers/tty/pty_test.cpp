// Pseudo-terminal pairs and the pty file system from a MIPS program: it
// mounts devpts, opens masters through /dev/ptmx and their slaves by path,
// and reports each step; the root is the BusyBox test root (with /proc),
// whether or not BusyBox itself is there.
#include <zelvo/devpts_fs.h>
#include <zelvo/ktest.h>

#include "../../fs/ktest_busybox.h"
#include "ktest_tty.h"
#include "pty.h"

namespace zelvo {
namespace {

KTEST(pty, pairs_through_ptmx_and_devpts) {
  ktest_tty::tty_tests_up();
  ktest::busybox root;
  KASSERT_EQ(pty_init(), 0);
  KASSERT_EQ(init_devpts_fs(), 0);
  KASSERT(root.add_user_program("pty_pairs"));
  ktest::busybox::run r(root, "pty_pairs");
  KEXPECT(r.ended);
  KEXPECT_EQ(r.status, 0);
  // Each step reports on a line of its own; a failed one names its check.
  static const char* const steps[] = {
      "mount_with_options",          "slave_locked_until_unlocked",      "data_both_ways",
      "slave_line_discipline",       "slave_close_hangs_up_master",      "last_slave_close_hangs_up_master",
      "master_close_hangs_up_slave", "packet_mode",                      "writes_wait_for_the_reader",
      "window_size",                 "signal_driven_io",                 "pty_limit",                        "one_instance_and_its_options",
      "all_pairs_released",
  };
  for (const char* step : steps) {
    char line[80] = "ok ";
    strlcat(line, step, sizeof line);
    strlcat(line, "\n", sizeof line);
    KEXPECT(strstr(r.output(), line) != nullptr);
  }
  const char* failed = strstr(r.output(), "FAIL");
  KEXPECT_STREQ(failed ? failed : "", "");
  KEXPECT_EQ(pty_count, 0);
}

}  // namespace
}  // namespace zelvo
