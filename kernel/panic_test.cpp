// Warnings, the taint mask and the panic sequence.
#include <asm/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/string.h>

#include "printk/log_capture.h"

namespace zelvo {
namespace {

KTEST(panic, warnings_report_taint_and_count_their_end_markers) {
  // Taint stays for good, and earlier tests may have left some: the
  // warning adds its W column to what was there.
  char want[32] = "Tainted:             ";
  if (!get_taint()) KEXPECT_STREQ(print_tainted(), "Not tainted");
  else strlcpy(want, print_tainted(), sizeof(want));
  want[sizeof("Tainted: ") - 1 + 8] = 'W';
  u64 seq = log_capture::mark();
  int line = __LINE__ + 1;
  WARN(true, KERN_WARNING "odd value %d\n", 7);
  u64 first_id = oops_id;
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "------------[ cut here ]------------\nWARNING: at "));
  // The file as the tree names it, the line, and the function that warned.
  char where[128];
  snprintf(where, sizeof(where), "WARNING: at kernel/panic_test.cpp:%d "
           "ktest_fn_panic_warnings_report_taint_and_count_their_end_markers+0x", line);
  KEXPECT(log_capture::contains(log, where));
  KEXPECT(log_capture::contains(log, "odd value 7\n---[ end trace "));
  KEXPECT(test_taint(TAINT_WARN));
  KEXPECT_STREQ(print_tainted(), want);

  KEXPECT(!WARN_ON(false));
  KEXPECT(WARN_ON(1 + 1 == 2));
  KEXPECT_EQ(oops_id, first_id + 1);
  char marker[64];
  snprintf(marker, sizeof(marker), "---[ end trace %016llx ]---", static_cast<unsigned long long>(oops_id));
  KEXPECT(log_capture::contains(log_capture::since(seq), marker));
}

KTEST(panic, taint_that_makes_locks_unreliable_turns_lock_debugging_off_once) {
  u64 seq = log_capture::mark();
  int saved_debug_locks = debug_locks;
  debug_locks = 1;
  add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
  add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
  const char* log = log_capture::since(seq);
  KEXPECT_STREQ(log, "Disabling lock debugging due to kernel taint\n");
  KEXPECT_EQ(debug_locks, 0);
  KEXPECT(test_taint(TAINT_USER));
  KEXPECT(!test_taint(TAINT_DIE));
  // Later tests keep the lock checking they started with.
  debug_locks = saved_debug_locks;
}

int blinks;
long count_blinks(int) {
  blinks++;
  return 0;
}

char notified[64];
int record_panic(notifier_block*, u32, void* data) {
  strlcpy(notified, static_cast<const char*>(data), sizeof(notified));
  return NOTIFY_DONE;
}
notifier_block panic_nb = {record_panic, nullptr, 0};

u64 panic_seq;
int saved_loglevel;
void (*saved_restart)(char*);

// Stands for the board's restart: checks what panic did before it, puts
// things back and ends the test, since panic never returns.
void restart_requested(char*) {
  const char* log = log_capture::since(panic_seq);
  KEXPECT(log_capture::contains(log, "Kernel panic - not syncing: test 42\n"));
  KEXPECT_STREQ(log_capture::open_line(), "Rebooting in 1 seconds..");
  KEXPECT_STREQ(notified, "test 42");
  KEXPECT_EQ(blinks, 5);  // every 200 ms of the second
  KEXPECT_EQ(oops_in_progress, 0);
  KEXPECT_EQ(console_loglevel, 15);

  atomic_notifier_chain_unregister(&panic_notifier_list, &panic_nb);
  console_loglevel = saved_loglevel;
  _machine_restart = saved_restart;
  panic_timeout = 0;
  panic_blink = nullptr;
  // The board would restart here; the next test's log starts on a line of
  // its own.
  printk("\n");
  ktest::end_current_test();
}

KTEST(panic, waits_the_timeout_then_restarts_the_board) {
  saved_loglevel = console_loglevel;
  saved_restart = _machine_restart;
  _machine_restart = restart_requested;
  panic_timeout = 1;
  panic_blink = count_blinks;
  atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
  panic_seq = log_capture::mark();
  panic("test %d", 42);
}

}  // namespace
}  // namespace zelvo
