// vhangup: the caller's controlling terminal is hung up only with the
// terminal-configuration capability, in the kernel and from a program.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>

#include "../drivers/tty/ktest_tty.h"
#include "../kernel/ktest_process.h"
#include "ktest_user.h"

namespace zelvo {
namespace {

using namespace ktest_tty;

KTEST(vhangup, hangs_up_the_controlling_terminal_only_with_tty_config) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR);
    KASSERT_EQ(f.err, 0);
    KASSERT(get_current()->signal->tty == f.tty());

    ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_TTY_CONFIG); });
    KEXPECT_EQ(sys_vhangup(), -EPERM);
    KEXPECT_EQ(drv_log.hangups, 0);
    KEXPECT(!tty_hung_up_p(&f.f));

    ktest::change_creds([](cred* c) { cap_raise(c->cap_effective, CAP_SYS_TTY_CONFIG); });
    KEXPECT_EQ(sys_vhangup(), 0);
    KEXPECT_EQ(drv_log.hangups, 1);
    KEXPECT(tty_hung_up_p(&f.f));
    KEXPECT(get_current()->signal->tty == nullptr);
    // With no controlling terminal left there is nothing to hang up.
    KEXPECT_EQ(sys_vhangup(), 0);
    KEXPECT_EQ(drv_log.hangups, 1);
  });
}

KTEST(vhangup, from_a_program) {
  ktest::exec_env env;
  ktest::program_run run(env, "vfs_calls", "vhangup");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
