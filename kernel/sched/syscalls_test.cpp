// The scheduling system calls: policy and priority changes with their
// permission rules, nice, the priority ranges, the round-robin interval,
// the affinity calls and the real-time sysctls.
#include "ktest_cpu1.h"
#include "../futex_test_util.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/sched_calls.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/sys_info.h>
#include <zelvo/sysctl.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;

template <typename T> u32 uaddr(T* p) { return __user_copy_kaddr(p); }


void drop_capabilities() {
  ktest::change_creds([](cred* c) { c->cap_effective = c->cap_permitted = CAP_EMPTY_SET; });
}

void set_limit(int resource, u32 value) {
  get_current()->signal->rlim[resource].rlim_cur = value;
}

s32 setscheduler(s32 pid, s32 policy, s32 prio) {
  sched_param sp{prio};
  return sys_sched_setscheduler(pid, policy, uaddr(&sp));
}

KTEST(sched_calls, setscheduler_checks_policy_and_priority_and_moves_classes) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    struct {
      s32 policy, prio, result;
    } cases[] = {
        {SCHED_FIFO, 0, -EINVAL}, {SCHED_NORMAL, 5, -EINVAL}, {4, 0, -EINVAL},  {SCHED_RR, 100, -EINVAL},
        {SCHED_FIFO, -1, -EINVAL}, {-1, 0, -EINVAL},         {SCHED_FIFO, 10, 0}, {SCHED_RR, 20, 0},
        {SCHED_BATCH, 0, 0},      {SCHED_IDLE, 0, 0},         {SCHED_NORMAL, 0, 0},
    };
    task_struct* self = get_current();
    for (const auto& c : cases) {
      KEXPECT_EQ(setscheduler(0, c.policy, c.prio), c.result);
      if (c.result) continue;
      KEXPECT_EQ(sys_sched_getscheduler(0), c.policy);
      sched_param got{-1};
      KEXPECT_EQ(sys_sched_getparam(0, uaddr(&got)), 0);
      KEXPECT_EQ(got.sched_priority, c.prio);
      bool rt = c.policy == SCHED_FIFO || c.policy == SCHED_RR;
      KEXPECT_EQ(self->prio, rt ? 99 - c.prio : DEFAULT_PRIO);
      KEXPECT_EQ(self->sched_class == &rt_sched_class, rt);
      KEXPECT_EQ(self->se.load.weight, c.policy == SCHED_IDLE ? WEIGHT_IDLEPRIO : NICE_0_LOAD);
    }
    // setparam keeps the policy.
    KEXPECT_EQ(setscheduler(0, SCHED_RR, 5), 0);
    sched_param sp{7};
    KEXPECT_EQ(sys_sched_setparam(0, uaddr(&sp)), 0);
    KEXPECT_EQ(sys_sched_getscheduler(0), static_cast<s32>(SCHED_RR));
    KEXPECT_EQ(self->rt_priority, 7u);
    // The reset-on-fork flag alone changes nothing.
    KEXPECT_EQ(setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, 7), 0);
    KEXPECT_EQ(sys_sched_getscheduler(0), static_cast<s32>(SCHED_RR));
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0), 0);
    KEXPECT_EQ(sys_sched_getscheduler(0), static_cast<s32>(SCHED_NORMAL) | SCHED_RESET_ON_FORK);

    // Arguments and lookups.
    KEXPECT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL, 0), -EINVAL);
    KEXPECT_EQ(setscheduler(-1, SCHED_NORMAL, 0), -EINVAL);
    KEXPECT_EQ(setscheduler(99999, SCHED_NORMAL, 0), -ESRCH);
    KEXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    KEXPECT_EQ(sys_sched_getscheduler(99999), -ESRCH);
    KEXPECT_EQ(sys_sched_getparam(0, 0), -EINVAL);
    KEXPECT_EQ(sys_sched_getparam(99999, uaddr(&sp)), -ESRCH);
    KEXPECT_EQ(sys_sched_yield(), 0);
  }));
}

KTEST(sched_calls, unprivileged_callers_are_held_to_their_limits) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    // Set while privileged; an unprivileged task may not clear it.
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0), 0);
    drop_capabilities();
    set_limit(RLIMIT_RTPRIO, 0);
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 1), -EPERM);
    set_limit(RLIMIT_RTPRIO, 10);
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 11), -EPERM);
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 10), 0);
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO, 5), -EPERM);  // clearing reset-on-fork
    KEXPECT_EQ(setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, 0), 0);
    // Leaving the idle policy needs the nice limit of the current nice.
    set_limit(RLIMIT_NICE, 0);
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0), -EPERM);
    set_limit(RLIMIT_NICE, 20);
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0), 0);
    // Another user's task, and one holding capabilities the caller lacks.
    ktest::change_creds([](cred* c) { c->euid = c->uid = kuid_t{1000}; });
    s32 root_pid = kthreadd_task->pid;
    KEXPECT_EQ(setscheduler(root_pid, SCHED_BATCH, 0), -EPERM);
    KEXPECT_EQ(sys_sched_getscheduler(root_pid), static_cast<s32>(SCHED_NORMAL));
    u32 one = 1;
    KEXPECT_EQ(sys_sched_setaffinity(root_pid, 4, uaddr(&one)), -EPERM);
  }));
}

KTEST(sched_calls, nice_is_clamped_and_limited_and_waits_behind_a_real_time_policy) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    task_struct* self = get_current();
    KEXPECT_EQ(sys_nice(100), 0);
    KEXPECT_EQ(task_nice(self), 19);
    KEXPECT_EQ(self->se.load.weight, prio_to_weight[39]);
    KEXPECT_EQ(sys_nice(-100), 0);  // privileged
    KEXPECT_EQ(task_nice(self), -20);
    KEXPECT_EQ(task_prio(self), 0);
    set_user_nice(self, 20);  // out of range: ignored
    KEXPECT_EQ(task_nice(self), -20);

    // A real-time task keeps its priority; the nice value waits.
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO, 30), 0);
    set_user_nice(self, 5);
    KEXPECT_EQ(self->prio, 69);
    KEXPECT_EQ(self->static_prio, 125);
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(self->prio, 125);
    KEXPECT_EQ(self->se.load.weight, prio_to_weight[25]);

    drop_capabilities();
    set_limit(RLIMIT_NICE, 0);
    KEXPECT_EQ(can_nice(self, 19), false);
    KEXPECT_EQ(sys_nice(-100), -EPERM);
    KEXPECT_EQ(sys_nice(1), 0);  // raising needs no right
    KEXPECT_EQ(task_nice(self), 6);
    set_limit(RLIMIT_NICE, 20);  // down to nice 0
    KEXPECT_EQ(sys_nice(-6), 0);
    KEXPECT_EQ(sys_nice(-1), -EPERM);
  }));
}

KTEST(sched_calls, setpriority_and_getpriority_by_process_group_and_user) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    KEXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_getpriority(-1, 0), -EINVAL);
    KEXPECT_EQ(sys_setpriority(0, 99999, 0), -ESRCH);
    KEXPECT_EQ(sys_getpriority(0, 99999), -ESRCH);
    KEXPECT_EQ(sys_setpriority(2, 4242, 0), -ESRCH);  // a user with no record
    KEXPECT_EQ(sys_setpriority(0, 0, 50), 0);  // clamped to 19
    KEXPECT_EQ(sys_getpriority(0, 0), 1);
    KEXPECT_EQ(sys_setpriority(0, 0, -3), 0);
    KEXPECT_EQ(task_nice(get_current()), -3);
    KEXPECT_EQ(sys_setpriority(0, get_current()->pid, 4), 0);
    KEXPECT_EQ(sys_getpriority(0, get_current()->pid), 16);
    drop_capabilities();
    set_limit(RLIMIT_NICE, 0);
    KEXPECT_EQ(sys_setpriority(0, 0, 2), -EACCES);
    KEXPECT_EQ(sys_setpriority(0, 0, 6), 0);
    ktest::change_creds([](cred* c) { c->euid = c->uid = kuid_t{1000}; });
    KEXPECT_EQ(sys_setpriority(0, kthreadd_task->pid, 5), -EPERM);
    KEXPECT_EQ(task_nice(kthreadd_task), 0);
  }));
}

KTEST(sched_calls, priority_ranges_and_round_robin_interval) {
  ktest::tasks_up();
  struct {
    s32 policy, max, min;
  } ranges[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, 0, 0}, {5, 0, 0}, {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
  for (const auto& r : ranges) {
    KEXPECT_EQ(sys_sched_get_priority_max(r.policy), r.max);
    KEXPECT_EQ(sys_sched_get_priority_min(r.policy), r.min);
  }
  KASSERT(run_in_thread([] {
    timespec ts{-1, -1};
    KEXPECT_EQ(setscheduler(0, SCHED_RR, 1), 0);
    KEXPECT_EQ(sys_sched_rr_get_interval(0, uaddr(&ts)), 0);
    KEXPECT_EQ(ts.tv_sec, 0);
    KEXPECT_EQ(ts.tv_nsec, 100000000);  // 100 ticks
    KEXPECT_EQ(setscheduler(0, SCHED_FIFO, 1), 0);
    KEXPECT_EQ(sys_sched_rr_get_interval(0, uaddr(&ts)), 0);
    KEXPECT_EQ(ts.tv_nsec, 0);
    KEXPECT_EQ(setscheduler(0, SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(sys_sched_rr_get_interval(-1, uaddr(&ts)), -EINVAL);
    KEXPECT_EQ(sys_sched_rr_get_interval(99999, uaddr(&ts)), -ESRCH);
  }));
}

KTEST(sched_calls, affinity_lengths_masks_and_errors) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    task_struct* self = get_current();
    u32 mask[2] = {0xdeadbeef, 0xdeadbeef};
    KEXPECT_EQ(sys_sched_getaffinity(0, 2, uaddr(mask)), -EINVAL);
    KEXPECT_EQ(sys_sched_getaffinity(0, 6, uaddr(mask)), -EINVAL);
    KEXPECT_EQ(sys_sched_getaffinity(0, 0x20000000, uaddr(mask)), 4);  // no wrap of len * 8
    KEXPECT_EQ(sys_sched_getaffinity(0, 8, uaddr(mask)), 4);
    KEXPECT_EQ(mask[0], self->cpus_allowed.bits[0] & cpu_online_mask->bits[0]);
    KEXPECT_EQ(mask[1], 0xdeadbeefu);
    KEXPECT_EQ(sys_sched_getaffinity(99999, 8, uaddr(mask)), -ESRCH);

    // A short length copies that many bytes over a cleared mask.
    u32 in = 0xffffff01;
    KEXPECT_EQ(sys_sched_setaffinity(0, 1, uaddr(&in)), 0);
    KEXPECT_EQ(self->cpus_allowed.bits[0], 1u);
    KEXPECT_EQ(self->nr_cpus_allowed, 1);
    in = 0xfffffff0;  // no possible CPU
    KEXPECT_EQ(sys_sched_setaffinity(0, 4, uaddr(&in)), -EINVAL);
    KEXPECT_EQ(self->cpus_allowed.bits[0], 1u);
    in = ~0u;  // cut to the possible CPUs
    KEXPECT_EQ(sys_sched_setaffinity(0, 8, uaddr(&in)), 0);
    KEXPECT_EQ(self->cpus_allowed.bits[0], cpu_possible_mask->bits[0]);
    KEXPECT_EQ(sys_sched_setaffinity(99999, 4, uaddr(&in)), -ESRCH);
  }));
}

KTEST(sched_calls, unmapped_user_memory_fails_with_efault) {
  futex_test::fixture f;
  u32 hole = futex_test::HOLE;
  KEXPECT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL, hole), -EFAULT);
  KEXPECT_EQ(sys_sched_setparam(0, hole), -EFAULT);
  KEXPECT_EQ(sys_sched_getparam(0, hole), -EFAULT);
  KEXPECT_EQ(sys_sched_rr_get_interval(0, hole), -EFAULT);
  KEXPECT_EQ(sys_sched_setaffinity(0, 4, hole), -EFAULT);
  KEXPECT_EQ(sys_sched_getaffinity(0, 4, hole), -EFAULT);
}

struct fifo_pair {
  sched_test::test_thread a, b;
  int runs;
};

int count_run(void* arg) {
  __atomic_add_fetch(&static_cast<fifo_pair*>(arg)->runs, 1, __ATOMIC_RELAXED);
  sched_test::exit_current();
}

// The first task queued at real-time priority prio on CPU 0.
task_struct* first_at(int prio) {
  list_head* q = &cpu_rq(0)->rt.active.queue[prio];
  if (list_empty(q)) return nullptr;
  return container_of(list_entry(q->next, sched_rt_entity, run_list), task_struct, rt);
}

KTEST(sched_calls, queued_tasks_change_class_in_place_and_a_no_op_does_not_requeue) {
  sched_test::setup();
  static fifo_pair pair;
  pair.runs = 0;
  task_struct* a = sched_test::spawn(&pair.a, count_run, &pair);
  task_struct* b = sched_test::spawn(&pair.b, count_run, &pair);
  KASSERT(a && b);
  wake_up_new_task(a);
  wake_up_new_task(b);
  rq* rq = cpu_rq(0);
  u32 rt_before = rq->rt.rt_nr_running;
  u32 nr_before = rq->nr_running;
  sched_param sp{40};
  KEXPECT_EQ(sched_setscheduler_nocheck(a, SCHED_FIFO, &sp), 0);
  KEXPECT_EQ(sched_setscheduler_nocheck(b, SCHED_FIFO, &sp), 0);
  KEXPECT_EQ(rq->rt.rt_nr_running, rt_before + 2);
  KEXPECT_EQ(rq->nr_running, nr_before);
  KEXPECT_EQ(rq->rt.highest_prio.curr, 59);
  KEXPECT(first_at(59) == a);
  // The same values again leave a at the head.
  KEXPECT_EQ(sched_setscheduler_nocheck(a, SCHED_FIFO, &sp), 0);
  KEXPECT(first_at(59) == a);
  // A stronger nice on a queued fair task applies at once.
  sp.sched_priority = 0;
  KEXPECT_EQ(sched_setscheduler_nocheck(b, SCHED_NORMAL, &sp), 0);
  KEXPECT_EQ(rq->rt.rt_nr_running, rt_before + 1);
  set_user_nice(b, -5);
  KEXPECT_EQ(b->prio, 115);
  KEXPECT_EQ(b->se.load.weight, prio_to_weight[15]);
  KEXPECT(sched_test::run_until([] { return pair.runs == 2; }));
  sched_test::release(&pair.a);
  sched_test::release(&pair.b);
}

int never_runs(void*) { return 0; }

KTEST(sched_calls, the_stopper_keeps_its_policy) {
  sched_test::setup();
  static sched_test::test_thread t;
  task_struct* stop = sched_test::spawn(&t, never_runs, nullptr);
  KASSERT(stop);
  rq* rq = cpu_rq(0);
  task_struct* saved = rq->stop;
  rq->stop = stop;  // stands for the CPU's stopper
  sched_param sp{10};
  KEXPECT_EQ(sched_setscheduler_nocheck(stop, SCHED_FIFO, &sp), -EINVAL);
  KEXPECT_EQ(stop->policy, SCHED_NORMAL);
  rq->stop = saved;
  sched_test::release(&t);
}

// ---- Sysctls ----

struct kernel_buffers {
  u32 saved = get_fs();
  kernel_buffers() { set_fs(KERNEL_DS); }
  ~kernel_buffers() { set_fs(saved); }
};

int write_text(ctl_table& row, const char* text) {
  kernel_buffers kb;
  char buf[32];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  s64 pos = 0;
  return row.proc_handler(&row, 1, __user_copy_kaddr(buf), &len, &pos);
}

KTEST(sched_calls, round_robin_slice_sysctl) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    ctl_table row{"sched_rr_timeslice_ms", &sched_rr_timeslice, sizeof(int), 0644, nullptr, sched_rr_handler,
                  nullptr, nullptr, nullptr};
    struct {
      const char* text;
      u32 slice;
    } cases[] = {{"30", 30}, {"0", 100}, {"-7", 100}, {"250", 250}};
    for (const auto& c : cases) {
      KEXPECT_EQ(write_text(row, c.text), 0);
      KEXPECT_EQ(sched_rr_timeslice, c.slice);
    }
    KEXPECT_EQ(write_text(row, "x"), -EINVAL);
    KEXPECT_EQ(sched_rr_timeslice, 250u);
    sched_rr_timeslice = 100;
  }));
}

KTEST(sched_calls, bandwidth_sysctls_refuse_zero_and_apply_to_every_queue) {
  ktest::tasks_up();
  KASSERT(run_in_thread([] {
    ctl_table period{"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, nullptr, sched_rt_handler,
                     nullptr, nullptr, nullptr};
    ctl_table runtime{"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, nullptr, sched_rt_handler,
                      nullptr, nullptr, nullptr};
    KEXPECT_EQ(write_text(runtime, "0"), -EBUSY);
    KEXPECT_EQ(write_text(period, "0"), -EINVAL);
    KEXPECT_EQ(write_text(period, "-5"), -EINVAL);
    KEXPECT_EQ(sysctl_sched_rt_period, 1000000u);
    KEXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    KEXPECT_EQ(def_rt_bandwidth.rt_runtime, 950000000ull);

    KEXPECT_EQ(write_text(period, "500000"), 0);
    KEXPECT_EQ(write_text(runtime, "600000"), 0);  // more than the period is allowed
    KEXPECT_EQ(def_rt_bandwidth.rt_period, 500000000ull);
    KEXPECT_EQ(def_rt_bandwidth.rt_runtime, 600000000ull);
    int cpu;
    for_each_possible_cpu(cpu) KEXPECT_EQ(cpu_rq(cpu)->rt.rt_runtime, 600000000ull);
    KEXPECT_EQ(write_text(runtime, "-1"), 0);
    KEXPECT_EQ(def_rt_bandwidth.rt_runtime, RUNTIME_INF);
    KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);

    KEXPECT_EQ(write_text(period, "1000000"), 0);
    KEXPECT_EQ(write_text(runtime, "950000"), 0);
    KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950000000ull);
  }));
}

}  // namespace
}  // namespace zelvo
