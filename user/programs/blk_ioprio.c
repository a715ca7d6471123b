/* I/O priorities as a program sees them through ioprio_set and ioprio_get.
 * Runs as root; every failed check prints one line and the exit status is
 * the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ESRCH 3
#define EINVAL 22

#define WHO_PROCESS 1
#define WHO_PGRP 2
#define WHO_USER 3
#define PRIO(cls, level) (((cls) << 13) | (level))
#define RT 1
#define BE 2
#define IDLE 3

static long set(long which, long who, long value) { return rt_sys3(SYS_ioprio_set, which, who, value); }
static long get(long which, long who) { return rt_sys3(SYS_ioprio_get, which, who, 0); }

static int wait_child(long child) {
  int status = -1;
  rt_sys3(SYS_wait4, child, (long)&status, 0);
  return status;
}

static void values(void) {
  rt_expect_eq("no context yet reads class none level 4", get(WHO_PROCESS, 0), 4);
  static const struct {
    long which, who, value, result;
  } cases[] = {
      {WHO_PROCESS, 0, PRIO(BE, 8), -EINVAL},   {WHO_PROCESS, 0, PRIO(RT, 8), -EINVAL},
      {WHO_PROCESS, 0, PRIO(0, 1), -EINVAL},    {WHO_PROCESS, 0, PRIO(4, 0), -EINVAL},
      {WHO_PROCESS, 0, PRIO(7, 0), -EINVAL},    {0, 0, PRIO(BE, 0), -EINVAL},
      {4, 0, PRIO(BE, 0), -EINVAL},             {WHO_PROCESS, 99999, PRIO(BE, 0), -ESRCH},
      {WHO_PGRP, 99999, PRIO(BE, 0), -ESRCH},   {WHO_USER, -1, PRIO(BE, 0), -ESRCH},
      {WHO_USER, 4242, PRIO(BE, 0), -ESRCH},    {WHO_PROCESS, 0, PRIO(IDLE, 100), 0},
      {WHO_PROCESS, 0, PRIO(0, 0), 0},          {WHO_PROCESS, 0, PRIO(RT, 7), 0},
      {WHO_PROCESS, 0, PRIO(BE, 7), 0},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    rt_expect_eq("ioprio_set", set(cases[i].which, cases[i].who, cases[i].value), cases[i].result);
  rt_expect_eq("the last value set reads back", get(WHO_PROCESS, 0), PRIO(BE, 7));
  long pid = rt_sys3(SYS_getpid, 0, 0, 0);
  rt_expect_eq("by pid", get(WHO_PROCESS, pid), PRIO(BE, 7));
  rt_expect_eq("get, unknown which", get(0, 0), -EINVAL);
  rt_expect_eq("get, no such process", get(WHO_PROCESS, 99999), -ESRCH);
  rt_expect_eq("get, no such group", get(WHO_PGRP, 99999), -ESRCH);
  rt_expect_eq("get, no such user", get(WHO_USER, 4242), -ESRCH);
  rt_expect(get(WHO_USER, 0) >= 0, "get, own user", get(WHO_USER, 0));
}

/* A child inherits the priority; a group setting reaches every member and
 * the group reads back the best of its members. */
static void groups(void) {
  rt_expect_eq("own group", rt_sys3(SYS_setpgid, 0, 0, 0), 0);
  rt_expect_eq("set", set(WHO_PROCESS, 0, PRIO(BE, 6)), 0);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) rt_exit(get(WHO_PROCESS, 0) == PRIO(BE, 6) ? 0 : 1);
  rt_expect_eq("a child inherits the priority", wait_child(child), 0);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    int ok = 1;
    /* Until the parent has set the group and put this member back. */
    for (int i = 0; i < 100000 && get(WHO_PROCESS, 0) != PRIO(BE, 2); ++i) rt_sys3(SYS_sched_yield, 0, 0, 0);
    ok = ok && get(WHO_PROCESS, 0) == PRIO(BE, 2);
    rt_exit(ok ? 0 : 1);
  }
  rt_expect_eq("group set", set(WHO_PGRP, 0, PRIO(BE, 2)), 0);
  rt_expect_eq("group member", get(WHO_PROCESS, child), PRIO(BE, 2));
  rt_expect_eq("member alone", set(WHO_PROCESS, child, PRIO(IDLE, 0)), 0);
  rt_expect_eq("group best", get(WHO_PGRP, 0), PRIO(BE, 2));
  rt_expect_eq("member back", set(WHO_PROCESS, child, PRIO(BE, 2)), 0);
  rt_expect_eq("the member saw the group value", wait_child(child), 0);
}

/* Without the capabilities: another user's task is refused, and so is the
 * real-time class. */
static void permissions(void) {
  long parent = rt_sys3(SYS_getpid, 0, 0, 0);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setresuid, 1000, 1000, 1000);
    int ok = set(WHO_PROCESS, parent, PRIO(BE, 0)) == -EPERM;
    ok = ok && set(WHO_PROCESS, 0, PRIO(RT, 0)) == -EPERM;
    ok = ok && set(WHO_PROCESS, 0, PRIO(BE, 1)) == 0;
    ok = ok && get(WHO_PROCESS, parent) >= 0;
    rt_exit(ok ? 0 : 1);
  }
  rt_expect_eq("unprivileged child", wait_child(child), 0);
}

int main(int argc, char** argv, char** envp) {
  (void)argc, (void)argv, (void)envp;
  values();
  groups();
  permissions();
  return rt_failures;
}
