// User-mode helpers run a MIPS program through the "khelper" workqueue,
// under each wait mode; module requests run modprobe. (This file sorts
// after the workqueue tests: it needs the pools' worker threads, which
// would take the items of the tests that play a worker themselves.)
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/idr.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/namei.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

// Kernel threads started before the tests' exception set-up keep the
// boot-time status (bootstrap vectors), which every thread they start
// inherits: give them the set-up one, as start-up order gives on the board.
void boot_threads_take_the_exception_setup() {
  constexpr u32 ST0_BEV = 1u << 22;
  read_lock(&tasklist_lock);
  task_struct* leader;
  list_for_each_entry(leader, &init_task.tasks, tasks) {
    task_struct* p = leader;
    do {
      p->thread.cp0_status &= ~ST0_BEV;
      p = next_thread(p);
    } while (p != leader);
  }
  read_unlock(&tasklist_lock);
}

// Whether a helper process (or its start) is still around.
bool helpers_alive() {
  bool alive = false;
  read_lock(&tasklist_lock);
  task_struct* p;
  list_for_each_entry(p, &init_task.tasks, tasks) alive |= p->comm[0] && !strcmp(p->comm, "core_helper");
  read_unlock(&tasklist_lock);
  return alive;
}

// The helper's world for a test: worker threads and the helper queue,
// helpers enabled, and the programs' file system as the root that helpers
// find their programs in. Afterwards helpers are refused again, as before
// start-up enables them.
struct helpers_env {
  ktest::exec_env env;
  path saved_root = init_fs.root, saved_pwd = init_fs.pwd;
  helpers_env() {
    ktest::tasks_up();
    idr_init_cache();
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }));
    KASSERT(ktest::run_in_thread([] { usermodehelper_init(); }));
    ktest::add_user_program(env.files, "core_helper");
    boot_threads_take_the_exception_setup();
    path root = {env.files.m.mnt, env.files.m.mnt->mnt_root};
    path_get(&root);
    path_get(&root);
    init_fs.root = init_fs.pwd = root;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
  }
  ~helpers_env() {
    // Helpers nobody waited for finish before the next test.
    KEXPECT(run([] {
      for (int i = 0; i < 5000 && helpers_alive(); ++i) schedule_timeout_uninterruptible(1);
    }));
    KEXPECT(!helpers_alive());
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    // The queue and its rescuer go with the test: later tests count threads
    // and pages.
    KEXPECT(run([] { destroy_workqueue(khelper_wq); }));
    khelper_wq = nullptr;
    path_put(&init_fs.root);
    path_put(&init_fs.pwd);
    init_fs.root = saved_root;
    init_fs.pwd = saved_pwd;
  }
  // Runs body in a thread while jiffies pass.
  template <typename Body> bool run(Body body) { return ktest::run_in_thread(body, 200000, ktest::tick_once); }
};

char prog[] = "/core_helper";

int sum_of(const char* const* strings) {
  u32 sum = 0, pos = 0;
  for (int i = 0; strings[i]; ++i)
    for (const char* p = strings[i]; *p; ++p) sum += static_cast<u8>(*p) * ++pos;
  return static_cast<int>(sum % 251);
}

// Writes text to row (0 "bset", 1 "inheritable") of the helpers' sysctls.
int write_cap_row(int row, const char* text) {
  char buf[64];
  strcpy(buf, text);
  size_t len = strlen(buf);
  s64 pos = 0;
  return proc_cap_handler(&usermodehelper_table[row], 1, __user_copy_kaddr(buf), &len, &pos);
}

int cleanups;
void count_cleanup(subprocess_info*) { ++cleanups; }

KTEST(usermodehelper, a_program_runs_with_its_vectors_under_each_wait_mode) {
  helpers_env h;
  KEXPECT(h.run([&h] {
    ktest::rooted_at root(h.env.files.m.mnt);  // to look for what the helpers made
    char sum[] = "sum", one[] = "one", two[] = "two", home[] = "HOME=/x", term[] = "TERM=y";
    char* argv[] = {prog, sum, one, two, nullptr};
    char* envp[] = {home, term, nullptr};
    const char* checked[] = {"one", "two", "HOME=/x", "TERM=y", nullptr};
    // The raw wait status of the helper.
    KEXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_PROC), sum_of(checked) << 8);
    KEXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_PROC | UMH_KILLABLE), sum_of(checked) << 8);

    // Waiting only for the start, or not at all: the program runs anyway.
    // (A request that does not wait leaves its vectors to the helper: they
    // must outlive the call.)
    static char touch[] = "touch", ran_exec[] = "/ran-exec", ran_nowait[] = "/ran-nowait";
    static char* exec_argv[] = {prog, touch, ran_exec, nullptr};
    static char* nowait_argv[] = {prog, touch, ran_nowait, nullptr};
    static char* no_env[] = {nullptr};
    KEXPECT_EQ(call_usermodehelper(prog, exec_argv, no_env, UMH_WAIT_EXEC), 0);
    KEXPECT_EQ(call_usermodehelper(prog, nowait_argv, no_env, UMH_NO_WAIT), 0);
    bool both = false;
    for (int i = 0; i < 2000 && !both; ++i) {
      path p1, p2;
      both = !kern_path("/ran-exec", 0, &p1) && !kern_path("/ran-nowait", 0, &p2);
      if (both) {
        path_put(&p1);
        path_put(&p2);
      }
      schedule_timeout_uninterruptible(1);
    }
    KEXPECT_EQ(both, true);

    // An exec failure reaches the requesters that wait.
    static char absent[] = "/absent";
    KEXPECT_EQ(call_usermodehelper(absent, argv, envp, UMH_WAIT_EXEC), -ENOENT);
    KEXPECT_EQ(call_usermodehelper(absent, argv, envp, UMH_WAIT_PROC), -ENOENT);
    KEXPECT_EQ(call_usermodehelper(absent, exec_argv, no_env, UMH_NO_WAIT), 0);
  }));
}

KTEST(usermodehelper, refusals_run_the_cleanup) {
  helpers_env h;
  KEXPECT(h.run([] {
    char* argv[] = {prog, nullptr};
    char empty[] = "";
    cleanups = 0;
    KEXPECT_EQ(call_usermodehelper_fns(empty, argv, argv + 1, UMH_WAIT_PROC, nullptr, count_cleanup, nullptr), 0);
    KEXPECT_EQ(call_usermodehelper_fns(nullptr, argv, argv + 1, UMH_WAIT_PROC, nullptr, count_cleanup, nullptr),
               -EINVAL);
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    KEXPECT_EQ(call_usermodehelper_fns(prog, argv, argv + 1, UMH_WAIT_PROC, nullptr, count_cleanup, nullptr), -EBUSY);
    KEXPECT_EQ(cleanups, 3);
    KEXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    KEXPECT_EQ(usermodehelper_read_trylock(), 0);
    usermodehelper_read_unlock();
    KEXPECT_EQ(__usermodehelper_disable(0), -EINVAL);
  }));
}

KTEST(usermodehelper, the_bounding_set_limits_the_helper) {
  helpers_env h;
  KEXPECT(h.run([] {
    char caps[] = "caps";
    char* argv[] = {prog, caps, nullptr};
    char* envp[] = {nullptr};
    KEXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_PROC), 3 << 8);  // both, no inheritable
    // Through the sysctl: CAP_SYS_MODULE out; a later write cannot add it back.
    KEXPECT_EQ(write_cap_row(0, "4294901759 4294967295"), 0);
    KEXPECT_EQ(write_cap_row(0, "4294967295 4294967295"), 0);
    KEXPECT_EQ(write_cap_row(1, "0 0"), 0);
    KEXPECT_EQ(usermodehelper_bset.cap[0], 0xFFFEFFFFu);
    KEXPECT_EQ(cap_isclear(usermodehelper_inheritable), true);
    KEXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_PROC), 2 << 8);
    usermodehelper_bset = CAP_FULL_SET;
    usermodehelper_inheritable = CAP_FULL_SET;
  }));
}

KTEST(usermodehelper, module_requests_run_modprobe_and_stop_a_runaway_loop) {
  helpers_env h;
  char saved_path[KMOD_PATH_LEN];
  strcpy(saved_path, modprobe_path);
  strcpy(modprobe_path, prog);
  KEXPECT(h.run([] {
    KEXPECT_EQ(__request_module(true, "zt-%s", "present"), 0);
    KEXPECT_EQ(__request_module(true, "zt-absent"), 1 << 8);
    KEXPECT_EQ(__request_module(false, "zt-absent"), 0);  // only until modprobe started
    KEXPECT_EQ(__request_module(true, "%060d", 1), -ENAMETOOLONG);
  }));
  // With room for no request at all, every one is a runaway: the message
  // comes five times, then no more.
  int saved_max = max_threads;
  max_threads = 1;
  u64 mark = ktest::log_mark();
  for (int i = 0; i < 7; ++i) KEXPECT_EQ(__request_module(true, "zt-loop"), -ENOMEM);
  max_threads = saved_max;
  const char* log = ktest::log_since(mark);
  int messages = 0;
  for (const char* p = log; (p = strstr(p, "request_module: runaway loop modprobe zt-loop\n")); ++p) ++messages;
  KEXPECT_EQ(messages, 5);
  strcpy(modprobe_path, saved_path);
}

}  // namespace
}  // namespace zelvo
