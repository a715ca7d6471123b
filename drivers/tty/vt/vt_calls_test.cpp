// The console ioctls and screen-dump devices through the system calls of
// a MIPS program (user/programs/vt_calls.c), which prints each failed check.
#include "../../../fs/ktest_user.h"
#include "../../input/ktest_input.h"
#include "ktest_vt.h"
#include <zelvo/ktest_log.h>

namespace zelvo {

KTEST(vt_calls, switching_dumps_fonts_maps_and_selection_from_a_program) {
  ktest::ramfs_type();
  ktest_vt::vt_up();
  ktest::exec_env env;
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "vt_calls");
  KEXPECT_STREQ(ktest::log_since(mark), "");
  // Let every task of the run finish while its programs' file system exists.
  for (int i = 0; i < 20; ++i) {
    ktest::run_in_thread([] {}, 1000, ktest::tick_once);
    flush_scheduled_work();
  }
  // The program was waited for (in a long run the starting thread's own
  // exit may take longer than the runner waits; the rounds above cover it).
  KEXPECT(run.status != -1);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  // The program leaves console 1 in front and its consoles closed.
  KEXPECT_EQ(fg_console, 0);
}

// The keyboard requests of a keymap loader, hostile values among them
// (user/programs/vt_kbd.c), with a keyboard attached for the scancode
// mappings and the repeat rate.
KTEST(vt_calls, keymaps_strings_accents_and_leds_from_a_program) {
  ktest::ramfs_type();
  ktest_vt::vt_up();
  ktest_input::test_keyboard::options o;
  o.repeat = true;
  ktest_input::test_keyboard kb(o);
  ktest::exec_env env;
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "vt_kbd");
  KEXPECT_STREQ(ktest::log_since(mark), "");
  for (int i = 0; i < 20; ++i) {
    ktest::run_in_thread([] {}, 1000, ktest::tick_once);
    flush_scheduled_work();
  }
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace zelvo
