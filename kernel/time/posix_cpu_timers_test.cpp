// CPU-time clocks and timers: which clocks a task may use, timers that the
// tick fires against thread and process time, the re-arming of periodic
// ones, the CPU-time limit, and what a timer keeps once its thread is gone.
#include "posix_timers_ktest.h"

#include <zelvo/errno.h>
#include <zelvo/nsproxy.h>

namespace zelvo {
namespace {

using namespace ktest;

constexpr s32 PROCESS_PROF = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF);
constexpr s32 THREAD_PROF = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF);

// Charges system ticks without the tick's check.
void charge(u32 n) {
  u32 flags = arch_local_irq_save();
  account_system_time(get_current(), 0, n, n);
  arch_local_irq_restore(flags);
}

KTEST(posix_cpu_timers, clocks_of_other_tasks) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    charge(7);
    timespec ts;
    KEXPECT_EQ(sys_clock_gettime(PROCESS_PROF, uaddr(&ts)), 0);
    KEXPECT_EQ(ts.tv_nsec, 7 * NSEC_PER_MSEC);
    KEXPECT_EQ(sys_clock_gettime(THREAD_PROF, uaddr(&ts)), 0);
    KEXPECT_EQ(ts.tv_nsec, 7 * NSEC_PER_MSEC);
    KEXPECT_EQ(sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, uaddr(&ts)), 0);

    // Another process: its process clock (it leads its group), not its
    // thread clock.
    s32 other = kthreadd_task->pid;
    KEXPECT_EQ(sys_clock_gettime(MAKE_PROCESS_CPUCLOCK(other, CPUCLOCK_SCHED), uaddr(&ts)), 0);
    KEXPECT_EQ(sys_clock_gettime(MAKE_THREAD_CPUCLOCK(other, CPUCLOCK_SCHED), uaddr(&ts)), -EINVAL);
    KEXPECT_EQ(sys_clock_getres(MAKE_THREAD_CPUCLOCK(other, CPUCLOCK_PROF), uaddr(&ts)), -EINVAL);
    KEXPECT_EQ(sys_clock_settime(MAKE_PROCESS_CPUCLOCK(other, CPUCLOCK_PROF), uaddr(&ts)), -EPERM);
    KEXPECT_EQ(make_timer(MAKE_THREAD_CPUCLOCK(other, CPUCLOCK_PROF), nullptr), -EINVAL);
    KEXPECT_EQ(make_timer(MAKE_PROCESS_CPUCLOCK(0x7ffff, CPUCLOCK_PROF), nullptr), -EINVAL);  // no such pid
    s32 id = make_timer(MAKE_PROCESS_CPUCLOCK(other, CPUCLOCK_PROF), nullptr);
    KASSERT(id >= 0);
    KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

// 35 jiffies overdue at re-arming: four intervals on, three overruns.
KTEST(posix_cpu_timers, periodic_timer_skips_missed_intervals) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGUSR1);
    sigevent ev = signal_event(SIGUSR1, 7);
    s32 id = make_timer(PROCESS_PROF, &ev);
    KASSERT(id >= 0);
    KEXPECT_EQ(arm(id, setting(10, 10)), 0);
    charge(45);
    u32 flags = arch_local_irq_save();
    run_posix_cpu_timers(get_current());
    arch_local_irq_restore(flags);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(info._sifields._timer._sigval.sival_int, 7);
    KEXPECT_EQ(info._sifields._timer._overrun, 3);
    KEXPECT_EQ(sys_timer_getoverrun(id), 3);
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 5 * NSEC_PER_MSEC);  // next at 50
    cpu_ticks(4);
    KEXPECT_EQ(take(&info), 0);
    cpu_ticks(1);
    KEXPECT_EQ(take(&info), SIGUSR1);

    // An absolute expiry already passed fires within timer_settime.
    KEXPECT_EQ(arm(id, setting(1, 0), TIMER_ABSTIME), 0);
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 0);
    KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

// A burst of timers due on one tick fires 19 at a time.
KTEST(posix_cpu_timers, burst_is_spread_over_ticks) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    sigevent none = signal_event(0, 0, SIGEV_NONE);
    s32 ids[25];
    for (s32& id : ids) {
      id = make_timer(THREAD_PROF, &none);
      KASSERT(id >= 0);
      KEXPECT_EQ(arm(id, setting(5, 0)), 0);
    }
    auto fired = [&] {
      int n = 0;
      for (s32 id : ids) n += read_timer(id).it_value.tv_nsec == 0;
      return n;
    };
    cpu_ticks(4);
    KEXPECT_EQ(fired(), 0);
    cpu_ticks(1);
    KEXPECT_EQ(fired(), 19);
    cpu_ticks(1);
    KEXPECT_EQ(fired(), 25);
    for (s32 id : ids) KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

KTEST(posix_cpu_timers, cpu_limit_warns_each_second_then_kills) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGXCPU);
    task_struct* cur = get_current();
    cur->signal->rlim[RLIMIT_CPU] = {2, 5};
    update_rlimit_cpu(cur, 2);
    u32 xcpu_at[4] = {}, nxcpu = 0, kill_at = 0;
    for (u32 t = 1; t <= 6000 && !kill_at; ++t) {
      cpu_ticks(1);
      siginfo info;
      for (int sig; (sig = take(&info));) {
        if (sig == SIGXCPU && nxcpu < 4) xcpu_at[nxcpu++] = t;
        if (sig == SIGKILL) kill_at = t;
      }
    }
    KEXPECT_EQ(nxcpu, 3u);
    KEXPECT_EQ(xcpu_at[0], 2000u);
    KEXPECT_EQ(xcpu_at[1], 3000u);
    KEXPECT_EQ(xcpu_at[2], 4000u);
    KEXPECT_EQ(kill_at, 5000u);
  }));
}

// A timer on a thread of the process keeps what was left when the thread
// went, and reports it ever after.
struct thread_steps {
  int step;
  s32 tid;
};
thread_steps steps;

int short_lived_thread(void*) {
  steps.tid = get_current()->pid;
  __atomic_store_n(&steps.step, 1, __ATOMIC_RELEASE);
  driver_wait([] { return __atomic_load_n(&steps.step, __ATOMIC_ACQUIRE) == 2; });
  charge(4);
  do_exit(0);
}

KTEST(posix_cpu_timers, residual_survives_the_thread) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    steps = {};
    KASSERT(kernel_thread(short_lived_thread, nullptr, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM) > 0);
    KASSERT(driver_wait([] { return __atomic_load_n(&steps.step, __ATOMIC_ACQUIRE) == 1; }));
    sigevent none = signal_event(0, 0, SIGEV_NONE);
    s32 id = make_timer(MAKE_THREAD_CPUCLOCK(steps.tid, CPUCLOCK_PROF), &none);
    KASSERT(id >= 0);
    KEXPECT_EQ(arm(id, setting(10, 0)), 0);
    __atomic_store_n(&steps.step, 2, __ATOMIC_RELEASE);
    KEXPECT_EQ(driver_wait([] { return !find_task_by_vpid(steps.tid); }), true);
    for (int i = 0; i < 2; ++i) KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 6 * NSEC_PER_MSEC);
    itimerspec zero = setting(0, 0);
    KEXPECT_EQ(sys_timer_settime(id, 0, uaddr(&zero), 0), -ESRCH);
    KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

// A sleep on another process's CPU clock ends when that process has run
// long enough; the tick of its own CPU time wakes the sleeper.
struct burner_state {
  s32 pid;
  int go;
  int stop;
};
burner_state burner;

int burn_cpu(void*) {
  burner.pid = get_current()->pid;
  __atomic_store_n(&burner.go, 1, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&burner.stop, __ATOMIC_ACQUIRE)) {
    cpu_ticks(1);
    // Sleep until the test's next round, so the others get to run.
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    prepare_to_wait(poll_queue(), &wait, TASK_UNINTERRUPTIBLE);
    schedule();
    finish_wait(poll_queue(), &wait);
  }
  do_exit(0);
}

KTEST(posix_cpu_timers, sleep_on_another_process_clock) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    burner = {};
    KASSERT(kernel_thread(burn_cpu, nullptr, SIGCHLD) > 0);
    KASSERT(driver_wait([] { return __atomic_load_n(&burner.go, __ATOMIC_ACQUIRE) == 1; }));
    s32 clock = MAKE_PROCESS_CPUCLOCK(burner.pid, CPUCLOCK_PROF);
    timespec before, after, req = ms_ts(20);
    KEXPECT_EQ(sys_clock_gettime(clock, uaddr(&before)), 0);
    KEXPECT_EQ(sys_clock_nanosleep(clock, 0, uaddr(&req), 0), 0);
    KEXPECT_EQ(sys_clock_gettime(clock, uaddr(&after)), 0);
    s64 slept = timespec_to_ns(after) - timespec_to_ns(before);
    KEXPECT_EQ(slept >= 20 * NSEC_PER_MSEC && slept <= 22 * NSEC_PER_MSEC, true);
    __atomic_store_n(&burner.stop, 1, __ATOMIC_RELEASE);
    KEXPECT_EQ(driver_wait([] { return !find_task_by_vpid(burner.pid); }), true);
  }));
}

}  // namespace
}  // namespace zelvo
