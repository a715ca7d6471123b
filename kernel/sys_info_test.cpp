// The process and system information calls: names and their old layouts,
// limits, usage, process groups and sessions.
#include "ktest_tasks.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/personality.h>
#include <zelvo/string.h>
#include <zelvo/sys_info.h>
#include <zelvo/utsname.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;

template <typename T> u32 user_address(T* p) { return __user_copy_kaddr(p); }

void drop_capabilities() {
  ktest::change_creds([](cred* c) { c->cap_effective = c->cap_permitted = CAP_EMPTY_SET; });
}

KTEST(sys_info, uname_layouts_and_the_2_6_release) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    new_utsname u;
    memset(&u, 0x55, sizeof u);
    KEXPECT_EQ(sys_newuname(user_address(&u)), 0);
    KEXPECT_EQ(strcmp(u.sysname, "Zelvo"), 0);
    KEXPECT_EQ(strcmp(u.machine, "mips"), 0);
    KEXPECT_EQ(strcmp(u.domainname, "(none)"), 0);
    memset(&u, 0x55, sizeof u);
    KEXPECT_EQ(sys_uname(user_address(&u)), 0);
    KEXPECT_EQ(strcmp(u.release, init_uts_ns.name.release), 0);
    KEXPECT_EQ(u.domainname[0], 0x55);  // five fields only
    KEXPECT_EQ(sys_uname(0), -EFAULT);

    char old[45];
    memset(old, 0x55, sizeof old);
    KEXPECT_EQ(sys_olduname(user_address(old)), 0);
    KEXPECT_EQ(strcmp(old, "Zelvo"), 0);
    KEXPECT_EQ(old[9 + 8], 0);  // each field cut to 8 characters
    KEXPECT_EQ(strcmp(old + 36, "mips"), 0);

    char saved[65];
    memcpy(saved, init_uts_ns.name.release, sizeof saved);
    get_current()->personality = UNAME26;
    struct {
      const char* release;
      const char* shown;
    } cases[] = {{"3.9.6", "2.6.49"}, {"3.9.6-rc1+", "2.6.49-rc1+"}, {"3.12", "2.6.52"}};
    for (const auto& c : cases) {
      strcpy(init_uts_ns.name.release, c.release);
      KEXPECT_EQ(sys_newuname(user_address(&u)), 0);
      KEXPECT_EQ(strcmp(u.release, c.shown), 0);
    }
    KEXPECT_EQ(sys_olduname(user_address(old)), 0);
    KEXPECT_EQ(strcmp(old + 18, "2.6.52"), 0);
    get_current()->personality = 0;
    memcpy(init_uts_ns.name.release, saved, sizeof saved);
  }));
}

KTEST(sys_info, sethostname_fills_the_field_and_checks_length_and_right) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    char saved[65];
    memcpy(saved, init_uts_ns.name.nodename, sizeof saved);
    char name[65];
    memset(name, 'h', sizeof name);
    KEXPECT_EQ(sys_sethostname(user_address(name), 65), -EINVAL);
    KEXPECT_EQ(sys_sethostname(user_address(name), -1), -EINVAL);
    KEXPECT_EQ(sys_sethostname(user_address(name), 64), 0);
    KEXPECT_EQ(memchr(init_uts_ns.name.nodename, 0, 64), nullptr);
    KEXPECT_EQ(init_uts_ns.name.nodename[64], 0);
    KEXPECT_EQ(sys_sethostname(user_address(name), 3), 0);
    KEXPECT_EQ(strcmp(init_uts_ns.name.nodename, "hhh"), 0);  // the rest cleared
    KEXPECT_EQ(init_uts_ns.name.nodename[63], 0);
    KEXPECT_EQ(sys_setdomainname(user_address(name), 1), 0);
    KEXPECT_EQ(strcmp(init_uts_ns.name.domainname, "h"), 0);
    drop_capabilities();
    KEXPECT_EQ(sys_sethostname(user_address(name), 2), -EPERM);
    memcpy(init_uts_ns.name.nodename, saved, sizeof saved);
    strcpy(init_uts_ns.name.domainname, "(none)");
  }));
}

KTEST(sys_info, limits_keep_their_rules) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    struct rlimit r = {0, 100};
    KEXPECT_EQ(sys_setrlimit(RLIMIT_CPU, user_address(&r)), 0);
    KEXPECT_EQ(sys_getrlimit(RLIMIT_CPU, user_address(&r)), 0);
    KEXPECT_EQ(r.rlim_cur, 1u);  // zero would mean never set
    r = {200, 100};
    KEXPECT_EQ(sys_setrlimit(RLIMIT_CPU, user_address(&r)), -EINVAL);
    r = {10, 2 * 1024 * 1024};
    KEXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, user_address(&r)), -EPERM);
    KEXPECT_EQ(sys_getrlimit(RLIM_NLIMITS, user_address(&r)), -EINVAL);

    rlimit64 old64;
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_CORE, 0, user_address(&old64)), 0);
    KEXPECT_EQ(old64.rlim_max, RLIM64_INFINITY);
    rlimit64 new64 = {~u64{0}, u64{1} << 40};
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_DATA, user_address(&new64), user_address(&old64)), 0);
    KEXPECT_EQ(get_current()->signal->rlim[RLIMIT_DATA].rlim_max, RLIM_INFINITY);
    KEXPECT_EQ(sys_prlimit64(0x7ffffff0, RLIMIT_DATA, 0, user_address(&old64)), -ESRCH);

    drop_capabilities();
    r = {50, 100};
    KEXPECT_EQ(sys_setrlimit(RLIMIT_CPU, user_address(&r)), 0);  // lowering needs no right
    r = {50, 101};
    KEXPECT_EQ(sys_setrlimit(RLIMIT_CPU, user_address(&r)), -EPERM);
  }));
}

KTEST(sys_info, usage_times_and_cpu) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    cur->nvcsw = 3;
    cur->signal->cnvcsw = 40;
    rusage r;
    KEXPECT_EQ(sys_getrusage(2, user_address(&r)), -EINVAL);
    KEXPECT_EQ(sys_getrusage(RUSAGE_THREAD, user_address(&r)), 0);
    KEXPECT_EQ(r.ru_nvcsw, 3);
    KEXPECT_EQ(sys_getrusage(RUSAGE_CHILDREN, user_address(&r)), 0);
    KEXPECT_EQ(r.ru_nvcsw, 40);
    KEXPECT_EQ(sys_getrusage(RUSAGE_SELF, user_address(&r)), 0);
    KEXPECT_EQ(r.ru_nvcsw, 3);
    KEXPECT_EQ(getrusage(cur, RUSAGE_BOTH, user_address(&r)), 0);
    KEXPECT_EQ(r.ru_nvcsw, 43);
    cur->signal->cnvcsw = 0;

    tms t;
    memset(&t, 0xff, sizeof t);
    KEXPECT_EQ(sys_times(user_address(&t)), static_cast<s32>(jiffies_64_to_clock_t(get_jiffies_64())));
    KEXPECT_EQ(t.tms_cutime, 0);
    u32 cpu = 7, node = 7;
    KEXPECT_EQ(sys_getcpu(user_address(&cpu), user_address(&node), 0), 0);
    KEXPECT_EQ(cpu, static_cast<u32>(smp_processor_id()));
    KEXPECT_EQ(node, 0u);
  }));
}

KTEST(sys_info, prctl_options) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    char name[21] = "abcdefghijklmnopqrst";
    KEXPECT_EQ(sys_prctl(15, user_address(name), 0, 0, 0), 0);
    char got[16];
    memset(got, 'x', sizeof got);
    KEXPECT_EQ(sys_prctl(16, user_address(got), 0, 0, 0), 0);
    KEXPECT_EQ(strcmp(got, "abcdefghijklmno"), 0);  // 15 characters

    struct {
      s32 option;
      u32 a2, a3, a4, a5;
      s32 expected;
    } cases[] = {
        {1, 129, 0, 0, 0, -EINVAL}, {1, 18, 0, 0, 0, 0},    {14, 1, 0, 0, 0, -EINVAL}, {13, 0, 0, 0, 0, 0},
        {33, 1, 3, 0, 0, -EINVAL},  {34, 0, 0, 0, 0, 0},    {33, 0, 1, 0, 0, -EINVAL}, {33, 1, 2, 0, 0, 0},
        {34, 0, 0, 0, 0, 2},        {38, 2, 0, 0, 0, -EINVAL}, {38, 1, 0, 0, 0, 0},   {39, 0, 0, 0, 0, 1},
        {39, 1, 0, 0, 0, -EINVAL},  {8, 1, 0, 0, 0, 0},     {7, 0, 0, 0, 0, 1},        {8, 2, 0, 0, 0, -EINVAL},
        {23, 40, 0, 0, 0, -EINVAL}, {24, 5, 0, 0, 0, 0},    {23, 5, 0, 0, 0, 0},       {23, 6, 0, 0, 0, 1},
        {3, 0, 0, 0, 0, -EINVAL},   {99, 0, 0, 0, 0, -EINVAL},
    };
    // After a refused policy (33, 1, 3) the process keeps its own policy,
    // reported as late (0).
    for (const auto& c : cases) KEXPECT_EQ(sys_prctl(c.option, c.a2, c.a3, c.a4, c.a5), c.expected);
    KEXPECT_EQ(cur->pdeath_signal, 18);
    s32 sig = 0;
    KEXPECT_EQ(sys_prctl(2, user_address(&sig), 0, 0, 0), 0);
    KEXPECT_EQ(sig, 18);
    KEXPECT_EQ(sys_prctl(36, 5, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(37, user_address(&sig), 0, 0, 0), 0);
    KEXPECT_EQ(sig, 1);
    cur->default_timer_slack_ns = 50000;
    KEXPECT_EQ(sys_prctl(29, 0, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(30, 0, 0, 0, 0), 50000);
  }));
}

struct member {
  s32 sid_result;
  s32 second_setsid;
  bool ready;
  bool quit;
};

int become_session_leader(void* arg) {
  auto* m = static_cast<member*>(arg);
  m->sid_result = sys_setsid();
  m->second_setsid = sys_setsid();
  __atomic_store_n(&m->ready, true, __ATOMIC_RELEASE);
  driver_wait([&] { return __atomic_load_n(&m->quit, __ATOMIC_ACQUIRE); });
  do_exit(0);
}

KTEST(sys_info, sessions_and_process_groups) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    member m{};
    long pid = kernel_thread(become_session_leader, &m, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&m.ready, __ATOMIC_ACQUIRE); }));
    s32 p = static_cast<s32>(pid);
    KEXPECT_EQ(m.sid_result, p);
    KEXPECT_EQ(m.second_setsid, -EPERM);  // leads a session (and a group) now
    KEXPECT_EQ(sys_getsid(p), p);
    KEXPECT_EQ(sys_getpgid(p), p);
    KEXPECT_EQ(sys_getpgid(0x7ffffff0), -ESRCH);
    KEXPECT_EQ(sys_setpgid(p, 0), -EPERM);  // other session and a session leader
    KEXPECT_EQ(sys_setpgid(p, -1), -EINVAL);

    // The caller's own group: a new group of its own number.
    s32 self = get_current()->pid;
    KEXPECT_EQ(sys_setpgid(0, 0), 0);
    KEXPECT_EQ(sys_getpgrp(), self);
    KEXPECT_EQ(sys_setpgid(0, p), -EPERM);  // that group is in another session
    __atomic_store_n(&m.quit, true, __ATOMIC_RELEASE);
    KEXPECT_EQ(driver_wait([&] { return !find_task_by_pid_ns(p, &init_pid_ns); }), true);
  }));
}

}  // namespace
}  // namespace zelvo
