// The reboot call's guards and commands, the sequences as the board's hooks
// and the log see them, Ctrl-Alt-Del and the orderly power-off.
#include "ktest_tasks.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest_log.h>
#include <zelvo/reboot.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>
#include <zelvo/wait_child.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;

// What the board's hooks saw.
struct board_calls {
  int halts;
  int power_offs;
  char restart_command[300];
} board;

void record_halt() { ++board.halts; }
void record_power_off() { ++board.power_offs; }

// A running system for the test (the runner itself never leaves
// start-up's state); the hooks, the system state and the helpers are put
// back as they were, so later tests still see start-up's state (blocking
// notifier chains, for one, take no locks then).
struct hooks_guard {
  void (*restart)(char*) = _machine_restart;
  void (*halt)() = _machine_halt;
  void (*power_off)() = pm_power_off;
  u32 state = system_state;
  hooks_guard() {
    board = {};
    system_state = SYSTEM_RUNNING;
    _machine_halt = record_halt;
    pm_power_off = record_power_off;
  }
  ~hooks_guard() { restore(); }
  void restore() {
    _machine_restart = restart;
    _machine_halt = halt;
    pm_power_off = power_off;
    system_state = state;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
  }
};

s32 reboot(u32 cmd, u32 magic2 = REBOOT_MAGIC2, u32 arg = 0) {
  return sys_reboot(static_cast<s32>(REBOOT_MAGIC1), static_cast<s32>(magic2), cmd, arg);
}

KTEST(reboot, guard_words_are_checked_after_the_capability) {
  ktest::tasks_up();
  hooks_guard g;
  KASSERT(run_in_thread([] {
    struct {
      u32 magic1, magic2, cmd;
      s32 expected;
    } cases[] = {
        {REBOOT_MAGIC1, 1, REBOOT_CMD_CAD_OFF, -EINVAL},
        {0x12345678, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, -EINVAL},
        {REBOOT_MAGIC1, REBOOT_MAGIC2C, 0x5, -EINVAL},  // unknown command
        {REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_OFF, 0},
    };
    C_A_D = 1;
    for (const auto& c : cases)
      KEXPECT_EQ(sys_reboot(static_cast<s32>(c.magic1), static_cast<s32>(c.magic2), c.cmd, 0), c.expected);
    KEXPECT_EQ(C_A_D, 0);
    KEXPECT_EQ(reboot(REBOOT_CMD_CAD_ON, REBOOT_MAGIC2A), 0);
    KEXPECT_EQ(C_A_D, 1);
    ktest::change_creds([](cred* c) { c->cap_effective = CAP_EMPTY_SET; });
    KEXPECT_EQ(sys_reboot(0, 0, REBOOT_CMD_CAD_OFF, 0), -EPERM);
    KEXPECT_EQ(reboot(REBOOT_CMD_CAD_OFF), -EPERM);
    KEXPECT_EQ(C_A_D, 1);
  }));
}

int halt_by_call(void*) {
  // The platform returns from halt: the caller exits with 0.
  reboot(REBOOT_CMD_POWER_OFF);
  do_exit(0x100);  // not reached
}

KTEST(reboot, power_off_without_a_power_hook_halts_and_the_caller_exits) {
  ktest::tasks_up();
  hooks_guard g;
  pm_power_off = nullptr;
  u64 mark = ktest::log_mark();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    long pid = kernel_thread(halt_by_call, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    s32 status = -1;
    KEXPECT_EQ(sys_wait4(static_cast<s32>(pid), __user_copy_kaddr(&status), 0, 0), pid);
    KEXPECT_EQ(status, 0);
  }));
  KEXPECT_EQ(board.halts, 1);
  KEXPECT_EQ(system_state, SYSTEM_HALT);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "System halted.\n") != nullptr);
  KEXPECT(strstr(log, "Power down.") == nullptr);
  // Helpers stay off once the system goes down.
  char prog[] = "/sbin/x";
  char* argv[] = {prog, nullptr};
  KEXPECT_EQ(call_usermodehelper(prog, argv, argv + 1, UMH_WAIT_EXEC), -EBUSY);
}

KTEST(reboot, ctrl_alt_del_signals_the_recorded_process_when_restarts_are_off) {
  ktest::tasks_up();
  if (!sigqueue_cachep) signals_init();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    cur->sighand->action[SIGINT - 1].sa.sa_handler = 0x00401000;
    struct pid* saved = cad_pid;
    cad_pid = task_pid(cur);
    C_A_D = 0;
    ctrl_alt_del();
    KEXPECT_EQ(sigismember(&cur->signal->shared_pending.signal, SIGINT), true);
    C_A_D = 1;
    cad_pid = saved;
    flush_signals(cur);
  }));
}

KTEST(reboot, orderly_power_off_forces_the_issue_only_when_asked) {
  ktest::tasks_up();
  hooks_guard g;
  char saved[sizeof poweroff_cmd];
  memcpy(saved, poweroff_cmd, sizeof saved);
  poweroff_cmd[0] = '\0';  // names no program: starting it fails
  u64 mark = ktest::log_mark();
  // What the system workqueue runs after orderly_poweroff (false), then
  // (true).
  KASSERT(run_in_thread([] {
    poweroff_force = false;
    poweroff_work_func(nullptr);
    KEXPECT_EQ(board.power_offs, 0);
    KEXPECT_EQ(system_state, SYSTEM_RUNNING);
    poweroff_force = true;
    poweroff_work_func(nullptr);
  }));
  KEXPECT_EQ(board.power_offs, 1);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Failed to start orderly shutdown: forcing the issue\nPower down.\n") != nullptr);
  memcpy(poweroff_cmd, saved, sizeof saved);
  poweroff_force = false;
}

struct {
  void (*restart)(char*);
  u32 fs;
  u64 mark;
  u32 state;
} before_restart;

// Stands for the board's restart, which never returns: checks what came
// before, puts things back and ends the test.
void restart_requested(char* command) {
  KEXPECT_EQ(strlen(command), 255u);
  KEXPECT_EQ(command[254], 'a');
  KEXPECT_EQ(system_state, SYSTEM_RESTART);
  const char* log = ktest::log_since(before_restart.mark);
  KEXPECT(strstr(log, "Restarting system with command 'aaa") != nullptr);
  mutex_unlock(&reboot_mutex);
  _machine_restart = before_restart.restart;
  set_fs(before_restart.fs);
  system_state = before_restart.state;
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  ktest::end_current_test();
}

KTEST(reboot, restart_command_is_cut_to_255_bytes) {
  // A running system (the test runner itself never leaves start-up's state).
  before_restart = {_machine_restart, get_fs(), 0, system_state};
  system_state = SYSTEM_RUNNING;
  _machine_restart = restart_requested;
  char command[300] = {};  // on the kernel stack: simulated RAM
  memset(command, 'a', sizeof command - 1);
  set_fs(USER_DS);
  KEXPECT_EQ(reboot(REBOOT_CMD_RESTART2, REBOOT_MAGIC2, 0x80001000u), -EFAULT);  // nothing else happens
  KEXPECT_EQ(system_state, SYSTEM_RUNNING);
  set_fs(KERNEL_DS);
  before_restart.mark = ktest::log_mark();
  reboot(REBOOT_CMD_RESTART2, REBOOT_MAGIC2, __user_copy_kaddr(command));
}

}  // namespace
}  // namespace zelvo
