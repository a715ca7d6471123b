// High-resolution timers: callbacks due at a ktime on the monotonic, real
// or boot-time clock, kept per CPU in time-ordered trees.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/spinlock.h>
#include <zelvo/timerqueue.h>
#include <zelvo/types.h>

namespace zelvo {

struct clock_event_device;
struct task_struct;
struct timespec;
struct hrtimer_clock_base;

inline constexpr int CLOCK_REALTIME = 0;
inline constexpr int CLOCK_MONOTONIC = 1;
inline constexpr int CLOCK_BOOTTIME = 7;

enum hrtimer_restart : int { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

// Modes of a start; pinned may be combined and changes nothing here.
enum hrtimer_mode : u32 {
  HRTIMER_MODE_ABS = 0,
  HRTIMER_MODE_REL = 1,
  HRTIMER_MODE_PINNED = 2,
  HRTIMER_MODE_ABS_PINNED = 2,
  HRTIMER_MODE_REL_PINNED = 3,
};

inline constexpr u32 HRTIMER_STATE_INACTIVE = 0;
inline constexpr u32 HRTIMER_STATE_ENQUEUED = 1;
inline constexpr u32 HRTIMER_STATE_CALLBACK = 2;

struct hrtimer {
  timerqueue_node node;  // tree link and the hard expiry
  ktime_t _softexpires;  // earliest time the timer may fire
  hrtimer_restart (*function)(hrtimer* timer);
  hrtimer_clock_base* base;
  u32 state;
};

// A timer that wakes a task.
struct hrtimer_sleeper {
  hrtimer timer;
  task_struct* task;
};

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
  hrtimer_cpu_base* cpu_base;
  int index;
  int clockid;
  timerqueue_head active;
  ktime_t resolution;
  ktime_t (*get_time)();
  ktime_t softirq_time;
  ktime_t offset;  // added to monotonic time to give this clock's time
};

enum { HRTIMER_BASE_MONOTONIC = 0, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_MAX_CLOCK_BASES };

struct hrtimer_cpu_base {
  spinlock lock;
  u32 active_bases;
  u32 clock_was_set;
  ktime_t expires_next;
  int hres_active;
  int hang_detected;
  u32 nr_events;
  u32 nr_retries;
  u32 nr_hangs;
  ktime_t max_hang_time;
  hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

// Each CPU's record.
hrtimer_cpu_base* hrtimer_cpu_base_of(int cpu);

inline ktime_t hrtimer_get_expires(const hrtimer* t) { return t->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer* t) { return t->_softexpires; }
inline void hrtimer_set_expires(hrtimer* t, ktime_t time) {
  t->node.expires = time;
  t->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer* t, ktime_t time, u32 delta);
inline bool hrtimer_active(const hrtimer* t) { return t->state != HRTIMER_STATE_INACTIVE; }
inline bool hrtimer_is_queued(const hrtimer* t) { return t->state & HRTIMER_STATE_ENQUEUED; }
inline bool hrtimer_callback_running(const hrtimer* t) { return t->state & HRTIMER_STATE_CALLBACK; }

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode);
int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u32 delta_ns, hrtimer_mode mode);
int hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode);
int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u32 delta_ns, hrtimer_mode mode, int wakeup);
int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
ktime_t hrtimer_get_remaining(const hrtimer* timer);
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
// Forwards against the timer's own clock's present time.
u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval);
int hrtimer_get_res(int which_clock, timespec* tp);
void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task);

int schedule_hrtimeout_range_clock(ktime_t* expires, u32 delta, hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime_t* expires, u32 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode);
// The sleep loop of nanosleep: true when the time expired.
bool do_nanosleep(hrtimer_sleeper* t, hrtimer_mode mode);

void hrtimer_run_pending();
void hrtimer_run_queues();
void hrtimer_interrupt(clock_event_device* dev);
void hrtimer_peek_ahead_timers();
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();
int hrtimer_cpu_notify(u32 action, int cpu);
void hrtimers_init();

// 0 when "highres=off" was given.
extern int hrtimer_hres_enabled;
// Whether this CPU runs its hrtimers from the clock-event interrupt.
bool hrtimer_hres_active();

inline void hrtimer_set_expires_range_ns(hrtimer* t, ktime_t time, u32 delta) {
  t->_softexpires = time;
  t->node.expires = ktime_add_safe(time, ktime_add_ns(ktime_zero(), delta));
}

// /proc/timer_list: the report of every online CPU's timers and tick
// device, into m or, without one, to the log.
struct seq_file;
int timer_list_show(seq_file* m, void* v);
void sysrq_timer_list_show();
int init_timer_list_procfs();

}  // namespace zelvo
