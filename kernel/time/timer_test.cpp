#include <zelvo/delay.h>
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <asm/irqflags.h>

#include "ktest_wheel_aside.h"

namespace zelvo {

namespace {

// A fresh wheel for CPU 0 at a chosen jiffies value; the old value and the
// timers pending before come back at the end.
struct wheel_fixture {
  ktest::wheel_aside aside;
  explicit wheel_fixture(u64 start) {
    jiffies_64 = start;
    init_timers();
    if (!hrtimer_cpu_base_of(0)->clock_base[0].get_time) hrtimers_init();
  }
  // Moves jiffies on and lets the TIMER softirq process the wheel.
  void advance(u32 ticks) {
    jiffies_64 = jiffies_64 + ticks;
    raise_softirq(TIMER_SOFTIRQ);
    do_softirq();
  }
};

struct fired_log {
  u32 at[8];
  int order[8];
  int n;
};
fired_log fired;

// Records which timer ran and at which jiffy the wheel was.
void record(unsigned long id) {
  fired.at[id] = tvec_base_of(0)->timer_jiffies - 1;
  fired.order[fired.n++] = static_cast<int>(id);
}

void arm(timer_list* t, unsigned long id, u32 expires) {
  setup_timer(t, record, id);
  set_timer_slack(t, 0);
  mod_timer(t, expires);
}

}  // namespace

KTEST(timer_wheel, cascades_through_every_level_and_wraps) {
  u32 start = INITIAL_JIFFIES;
  wheel_fixture w(start);
  fired = {};
  timer_list t[6];
  u32 delays[6] = {0, 1, 300, 20000, 300005, (1u << 26) + 7};
  for (int i = 0; i < 6; i++) arm(&t[i], static_cast<unsigned long>(i), start + delays[i]);
  KEXPECT(timer_pending(&t[5]));
  w.advance(1);
  KEXPECT_EQ(fired.n, 2);
  w.advance(delays[4] - 1);  // across the 32-bit wrap
  KEXPECT_EQ(fired.n, 5);
  KEXPECT_EQ(static_cast<u32>(jiffies), start + 300005);
  KEXPECT(jiffies < start);
  w.advance(delays[5] - delays[4]);
  KASSERT_EQ(fired.n, 6);
  for (int i = 0; i < 6; i++) {
    KEXPECT_EQ(fired.order[i], i);
    KEXPECT_EQ(fired.at[i], start + delays[i]);
    KEXPECT(!timer_pending(&t[i]));
    KEXPECT_EQ(t[i].entry.prev, TIMER_ENTRY_POISON);
  }
}

KTEST(timer_wheel, past_expiry_runs_at_next_processing) {
  wheel_fixture w(1000);
  fired = {};
  timer_list t;
  arm(&t, 0, 900);
  w.advance(0);
  KEXPECT_EQ(fired.n, 1);
  KEXPECT_EQ(fired.at[0], 1000u);
}

// Jiffies set back behind the wheel: the timers still wait the ticks they
// had left, near and far ones alike (across the levels), in their order.
KTEST(timer_wheel, jiffies_set_back_keep_the_ticks_left) {
  wheel_fixture w(10000);
  fired = {};
  timer_list t[3];
  u32 left[3] = {5, 300, 20000};
  w.advance(2000);
  for (int i = 0; i < 3; i++) arm(&t[i], static_cast<unsigned long>(i), jiffies + left[i]);
  jiffies_64 = 10000;
  timers_follow_jiffies_back();
  KEXPECT_EQ(tvec_base_of(0)->timer_jiffies, 10001u);
  w.advance(left[0] - 1);
  KEXPECT_EQ(fired.n, 0);
  w.advance(1);
  KEXPECT_EQ(fired.n, 1);
  w.advance(left[2] - left[0] - 1);
  KEXPECT_EQ(fired.n, 2);
  w.advance(1);
  KASSERT_EQ(fired.n, 3);
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(fired.order[i], i);
    KEXPECT_EQ(fired.at[i], 10000 + left[i]);
  }
  // A wheel that is not ahead is left as it is.
  timers_follow_jiffies_back();
  KEXPECT_EQ(tvec_base_of(0)->timer_jiffies, jiffies + 1);
}

KTEST(timer_wheel, slack_rounds_within_its_window) {
  wheel_fixture w(0);
  timer_list t;
  setup_timer(&t, record, 0);
  mod_timer(&t, 1000);
  KEXPECT_EQ(t.expires, 1002u);  // slack 3: 1003 with its lowest bit cleared
  KEXPECT_EQ(mod_timer(&t, 1000), 1);  // same rounded expiry: left alone
  mod_timer(&t, 255);
  KEXPECT_EQ(t.expires, 255u);
  set_timer_slack(&t, 0);
  mod_timer(&t, 1000);
  KEXPECT_EQ(t.expires, 1000u);
  KEXPECT_EQ(del_timer(&t), 1);
  KEXPECT_EQ(del_timer(&t), 0);
  KEXPECT_EQ(mod_timer_pending(&t, 50), 0);
  KEXPECT(!timer_pending(&t));
}

namespace {
timer_list rearming;
int rearm_count;
void rearm_self(unsigned long) {
  if (++rearm_count < 3) mod_timer(&rearming, tvec_base_of(0)->timer_jiffies);
}
}  // namespace

KTEST(timer_wheel, function_rearms_its_own_timer) {
  wheel_fixture w(5000);
  rearm_count = 0;
  setup_timer(&rearming, rearm_self, 0);
  mod_timer(&rearming, 5001);
  w.advance(10);
  // Each re-arming for the next jiffy to process runs within the same pass.
  KEXPECT_EQ(rearm_count, 3);
  KEXPECT(!timer_pending(&rearming));
  KEXPECT_EQ(try_to_del_timer_sync(&rearming), 0);
}

KTEST(timer_wheel, round_jiffies) {
  wheel_fixture w(100);
  KEXPECT_EQ(__round_jiffies(5100, 0), 5000u);
  KEXPECT_EQ(__round_jiffies(5300, 1), 5997u);
  KEXPECT_EQ(__round_jiffies_up(6000, 0), 7000u);
  KEXPECT_EQ(__round_jiffies_relative(300, 0), 900u);
  jiffies_64 = 5000;
  KEXPECT_EQ(__round_jiffies(5100, 0), 5100u);  // never into the past
}

KTEST(timer_wheel, schedule_timeout_edges) {
  wheel_fixture w(0);
  KEXPECT_EQ(schedule_timeout(-1), 0);
  KEXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
  // A task that stays running is back at once with its time left, and its
  // on-stack timer is gone from the wheel.
  KEXPECT_EQ(schedule_timeout(10), 10);
  for (int i = 0; i < TVR_SIZE; i++) KEXPECT(list_empty(&tvec_base_of(0)->tv1[i]));
}

KTEST(timer_wheel, interruptible_sleep_ends_on_a_pending_signal) {
  wheel_fixture w(0);
  task_struct* self = get_current();
  set_ti_thread_flag(task_thread_info(self), TIF_SIGPENDING);
  // Back at once, with the whole time left (one jiffy more than asked).
  KEXPECT_EQ(msleep_interruptible(20), 21u);
  clear_ti_thread_flag(task_thread_info(self), TIF_SIGPENDING);
}

}  // namespace zelvo
