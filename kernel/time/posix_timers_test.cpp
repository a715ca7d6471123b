// The clock and timer system calls: ids and their refusals, the signal of
// each expiry with its overrun protocol, and timer ownership.
#include "posix_timers_ktest.h"

#include <asm/ktest_user_mode.h>

#include <zelvo/errno.h>
#include <zelvo/timex.h>

namespace zelvo {
namespace {

using namespace ktest;

KTEST(posix_timers, clock_ids_dispatch_or_refuse) {
  timers_fixture fixture;
  alarmtimer_init();
  KASSERT(run_in_thread([] {
    timespec ts{};
    timex tx{};
    struct {
      const char* what;
      s32 got;
      s32 want;
    } cases[] = {
        {"gettime 16", sys_clock_gettime(16, uaddr(&ts)), -EINVAL},
        {"gettime 10", sys_clock_gettime(10, uaddr(&ts)), -EINVAL},
        {"gettime fd clock", sys_clock_gettime(MAKE_THREAD_CPUCLOCK(0, CLOCKFD), uaddr(&ts)), -EINVAL},
        {"settime monotonic", sys_clock_settime(CLOCK_MONOTONIC, uaddr(&ts)), -EINVAL},
        {"adjtime monotonic", sys_clock_adjtime(CLOCK_MONOTONIC, uaddr(&tx)), -EOPNOTSUPP},
        {"timer on raw", make_timer(CLOCK_MONOTONIC_RAW, nullptr), -EOPNOTSUPP},
        {"gettime realtime alarm", sys_clock_gettime(CLOCK_REALTIME_ALARM, uaddr(&ts)), -ENOTSUPP},
        {"getres boottime alarm", sys_clock_getres(CLOCK_BOOTTIME_ALARM, uaddr(&ts)), -ENOTSUPP},
        {"timer on alarm", make_timer(CLOCK_REALTIME_ALARM, nullptr), -ENOTSUPP},
        {"settime alarm", sys_clock_settime(CLOCK_BOOTTIME_ALARM, uaddr(&ts)), -EINVAL},
        {"adjtime alarm", sys_clock_adjtime(CLOCK_REALTIME_ALARM, uaddr(&tx)), -EOPNOTSUPP},
        {"cpu kind 3", sys_clock_getres(-1, uaddr(&ts)), -EINVAL},
        {"settime cpu", sys_clock_settime(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), uaddr(&ts)), -EPERM},
        {"sleep own thread", sys_clock_nanosleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, uaddr(&ts), 0),
         -EINVAL},
        {"sleep thread clock", sys_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, uaddr(&ts), 0), -EOPNOTSUPP},
        {"getres no pointer", sys_clock_getres(CLOCK_MONOTONIC, 0), 0},
    };
    for (const auto& c : cases) {
      ktest::expect_eq(c.got, c.want, c.what, "expected", __FILE__, __LINE__);
    }
    struct {
      s32 clock;
      s32 nsec;
    } res[] = {{CLOCK_REALTIME_COARSE, NSEC_PER_MSEC},
               {CLOCK_MONOTONIC, NSEC_PER_MSEC},  // low-resolution mode
               {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), 1},
               {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), NSEC_PER_MSEC}};
    for (const auto& r : res) {
      ts = timespec{9, 9};
      KEXPECT_EQ(sys_clock_getres(r.clock, uaddr(&ts)), 0);
      KEXPECT_EQ(ts.tv_sec, 0);
      KEXPECT_EQ(ts.tv_nsec, r.nsec);
    }
    ticks(1500);
    KEXPECT_EQ(sys_clock_gettime(CLOCK_MONOTONIC_COARSE, uaddr(&ts)), 0);
    timespec mono;
    KEXPECT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, uaddr(&mono)), 0);
    KEXPECT_EQ(timespec_compare(ts, mono) <= 0, true);
    KEXPECT_EQ(mono.tv_sec >= 1, true);
  }));
}

// Without a sigevent: SIGALRM to the process with the timer id as value.
KTEST(posix_timers, one_shot_timer_signals_once_with_its_id) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGALRM);
    s32 id = make_timer(CLOCK_MONOTONIC, nullptr);
    KASSERT(id >= 0);
    KEXPECT_EQ(arm(id, setting(5, 0)), 0);
    itimerspec cur = read_timer(id);
    KEXPECT_EQ(cur.it_value.tv_nsec, 5 * NSEC_PER_MSEC);
    ticks(4);
    siginfo info;
    KEXPECT_EQ(take(&info), 0);
    ticks(1, false);
    // Due, its hrtimer still queued: about to fire.
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 1);
    ticks(1);
    KEXPECT_EQ(take(&info), SIGALRM);
    KEXPECT_EQ(info.si_code, SI_TIMER);
    KEXPECT_EQ(info._sifields._timer._tid, id);
    KEXPECT_EQ(info._sifields._timer._sigval.sival_int, id);
    cur = read_timer(id);
    KEXPECT_EQ(cur.it_value.tv_sec, 0);
    KEXPECT_EQ(cur.it_value.tv_nsec, 0);
    ticks(20);
    KEXPECT_EQ(take(&info), 0);
    KEXPECT_EQ(sys_timer_delete(id), 0);
    KEXPECT_EQ(sys_timer_delete(id), -EINVAL);
    KEXPECT_EQ(sys_timer_gettime(id, uaddr(&cur)), -EINVAL);
  }));
}

// A periodic timer is re-armed when its signal is taken: the periods that
// passed meanwhile are overruns, reported with the signal and afterwards.
KTEST(posix_timers, periodic_timer_counts_overruns_at_delivery) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGUSR1);
    sigevent ev = signal_event(SIGUSR1, 42);
    s32 id = make_timer(CLOCK_MONOTONIC, &ev);
    KASSERT(id >= 0);
    KEXPECT_EQ(arm(id, setting(10, 10)), 0);
    ticks(10);   // fires at 10 ms
    ticks(35);   // 45 ms: periods at 20, 30 and 40 ms were missed
    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(info._sifields._timer._sigval.sival_int, 42);
    KEXPECT_EQ(info._sifields._timer._overrun, 3);
    KEXPECT_EQ(sys_timer_getoverrun(id), 3);
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 5 * NSEC_PER_MSEC);  // re-armed for 50 ms
    ticks(6);  // low-resolution: run on the first tick past 50 ms
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(info._sifields._timer._overrun, 0);

    // A new setting while the old setting's signal is queued: taking that
    // signal re-arms nothing.
    ticks(10);
    KEXPECT_EQ(arm(id, setting(100, 0)), 0);
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(sys_timer_getoverrun(id), 0);
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 100 * NSEC_PER_MSEC);
    KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

// A periodic timer whose signal is ignored re-arms itself at once, but no
// sooner than a tick ahead; SIGEV_NONE timers never signal and read back.
KTEST(posix_timers, ignored_and_silent_timers) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGUSR2, SIG_IGN);
    sigevent ev = signal_event(SIGUSR2, 0);
    s32 fast = make_timer(CLOCK_MONOTONIC, &ev);
    KASSERT(fast >= 0);
    itimerspec spec{{0, 100000}, {0, 100000}};  // 100 us
    KEXPECT_EQ(arm(fast, spec), 0);
    ticks(1);
    itimerspec cur = read_timer(fast);
    KEXPECT_EQ(cur.it_value.tv_sec, 0);
    KEXPECT_EQ(cur.it_value.tv_nsec >= NSEC_PER_MSEC, true);
    KEXPECT_EQ(sigismember(&get_current()->signal->shared_pending.signal, SIGUSR2), false);

    sigevent none = signal_event(0, 0, SIGEV_NONE);
    s32 silent = make_timer(CLOCK_MONOTONIC, &none);
    KASSERT(silent >= 0);
    KEXPECT_EQ(arm(silent, setting(3, 0)), 0);
    KEXPECT_EQ(read_timer(silent).it_value.tv_nsec, 3 * NSEC_PER_MSEC);
    ticks(5);
    cur = read_timer(silent);
    KEXPECT_EQ(cur.it_value.tv_sec, 0);
    KEXPECT_EQ(cur.it_value.tv_nsec, 0);
    siginfo info;
    KEXPECT_EQ(take(&info), 0);
    KEXPECT_EQ(sys_timer_delete(fast), 0);
    KEXPECT_EQ(sys_timer_delete(silent), 0);
  }));
}

// An absolute setting in the past fires before timer_settime returns to
// the tick's next run; a relative one of zero disarms.
KTEST(posix_timers, absolute_and_zero_settings) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGALRM);
    ticks(100);
    s32 id = make_timer(CLOCK_MONOTONIC, nullptr);
    KASSERT(id >= 0);
    timespec now;
    KEXPECT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, uaddr(&now)), 0);
    itimerspec abs{{0, 0}, timespec_add(now, ms_ts(7))};
    KEXPECT_EQ(arm(id, abs, TIMER_ABSTIME), 0);
    KEXPECT_EQ(read_timer(id).it_value.tv_nsec, 7 * NSEC_PER_MSEC);
    itimerspec old;
    itimerspec zero = setting(0, 0);
    KEXPECT_EQ(sys_timer_settime(id, 0, uaddr(&zero), uaddr(&old)), 0);
    KEXPECT_EQ(old.it_value.tv_nsec, 7 * NSEC_PER_MSEC);
    ticks(10);
    siginfo info;
    KEXPECT_EQ(take(&info), 0);

    itimerspec bad = setting(1, 0);
    bad.it_value.tv_nsec = static_cast<s32>(NSEC_PER_SEC);
    KEXPECT_EQ(sys_timer_settime(id, 0, uaddr(&bad), 0), -EINVAL);
    KEXPECT_EQ(sys_timer_settime(id, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_timer_delete(id), 0);
  }));
}

int other_process_result;
s32 other_process_target;

int touch_foreign_timer(void*) {
  itimerspec cur;
  other_process_result = sys_timer_gettime(other_process_target, uaddr(&cur));
  if (other_process_result == -EINVAL) other_process_result = sys_timer_delete(other_process_target);
  do_exit(0);
}

KTEST(posix_timers, sigevents_are_checked_and_timers_stay_in_their_process) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    struct {
      sigevent ev;
      s32 want;
    } cases[] = {
        {signal_event(0, 0), -EINVAL},
        {signal_event(129, 0), -EINVAL},
        {signal_event(0, 0, SIGEV_NONE), 0},
        {signal_event(129, 0, SIGEV_NONE), 0},
        {signal_event(SIGUSR1, 0, SIGEV_THREAD_ID, get_current()->pid), 0},
        {signal_event(SIGUSR1, 0, SIGEV_NONE | SIGEV_THREAD_ID, get_current()->pid), -EINVAL},
        {signal_event(SIGUSR1, 0, SIGEV_THREAD_ID, kthreadd_task->pid), -EINVAL},
    };
    for (auto& c : cases) {
      s32 id = make_timer(CLOCK_REALTIME, &c.ev);
      KEXPECT_EQ(id < 0 ? id : 0, c.want);
      if (id >= 0) KEXPECT_EQ(sys_timer_delete(id), 0);
    }
    // Another process cannot reach this one's timer.
    other_process_target = make_timer(CLOCK_MONOTONIC, nullptr);
    KASSERT(other_process_target >= 0);
    other_process_result = 1;
    static s32 other_pid;
    other_pid = static_cast<s32>(kernel_thread(touch_foreign_timer, nullptr, SIGCHLD));
    KASSERT(other_pid > 0);
    KEXPECT_EQ(driver_wait([] { return other_process_result != 1 && !find_task_by_vpid(other_pid); }), true);
    KEXPECT_EQ(other_process_result, -EINVAL);
    KEXPECT_EQ(read_timer(other_process_target).it_value.tv_sec, 0);
    // Left armed: the process's exit deletes it.
    KEXPECT_EQ(arm(other_process_target, setting(50, 50)), 0);
  }));
  // The exit freed its id: the lowest free id comes back.
  KASSERT(run_in_thread([] {
    s32 first = make_timer(CLOCK_MONOTONIC, nullptr);
    KEXPECT_EQ(first, 0);
    KEXPECT_EQ(sys_timer_delete(first), 0);
  }));
}

// A relative sleep that a signal ends reports the time left and leaves a
// restart record; an absolute one restarts from scratch.
KTEST(posix_timers, interrupted_sleeps) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGUSR1);
    timespec req = ms_ts(30), rem{-1, -1};
    ticks(1);
    KEXPECT_EQ(send_sig(SIGUSR1, get_current(), 1), 0);
    KEXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uaddr(&req), uaddr(&rem)), -ERESTART_RESTARTBLOCK);
    KEXPECT_EQ(rem.tv_sec, 0);
    // From the hard expiry, which includes the task's timer slack.
    s32 slack = static_cast<s32>(get_current()->timer_slack_ns);
    KEXPECT_EQ(rem.tv_nsec, 30 * NSEC_PER_MSEC + slack);
    restart_block* restart = &current_thread_info()->restart_block;
    KEXPECT_EQ(restart->fn == hrtimer_nanosleep_restart, true);
    KEXPECT_EQ(restart->nanosleep.rmtp, uaddr(&rem));
    timespec now;
    sys_clock_gettime(CLOCK_MONOTONIC, uaddr(&now));
    KEXPECT_EQ(ktime_tv64(ktime_from_tv64(restart->nanosleep.expires)),
               ktime_tv64(timespec_to_ktime(timespec_add(now, ms_ts(30)))) + slack);
    timespec abs = timespec_add(now, req);
    KEXPECT_EQ(sys_clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, uaddr(&abs), 0), -ERESTARTNOHAND);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);
    timespec bad{0, static_cast<s32>(NSEC_PER_SEC)};
    KEXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uaddr(&bad), 0), -EINVAL);
  }));
}

// User copies that fault: nothing is set up or left behind.
KTEST(posix_timers, faulting_user_copies) {
  timers_fixture fixture;
  ktest_user::user_mode_fixture f;
  using ktest_user::ABSENT;
  using ktest_user::DATA;  // where a created timer's id would go
  using ktest_user::READ_ONLY;
  s32 cases[] = {
      sys_clock_gettime(CLOCK_MONOTONIC, READ_ONLY),
      sys_clock_getres(CLOCK_MONOTONIC, ABSENT),
      sys_clock_settime(CLOCK_REALTIME, ABSENT),
      sys_clock_nanosleep(CLOCK_MONOTONIC, 0, ABSENT, 0),
      sys_timer_create(CLOCK_MONOTONIC, ABSENT, DATA + 64),
      sys_timer_create(CLOCK_MONOTONIC, 0, READ_ONLY),
      sys_timer_settime(0, 0, ABSENT, 0),
      sys_getitimer(ITIMER_VIRTUAL, READ_ONLY),
      sys_getitimer(ITIMER_VIRTUAL, 0),
      sys_setitimer(ITIMER_REAL, ABSENT, 0),
  };
  for (s32 err : cases) KEXPECT_EQ(err, -EFAULT);
}

}  // namespace
}  // namespace zelvo
