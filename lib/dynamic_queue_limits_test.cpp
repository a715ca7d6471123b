#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

// Runs with the tick count set by each step, and puts it back afterwards.
struct tick_control {
  u32 saved = jiffies;
  ~tick_control() { jiffies = saved; }
};

KTEST(dql, first_starvation_sets_the_limit) {
  tick_control ticks;
  dql d{};
  d.adj_limit = 77;  // not touched by the reset
  KEXPECT_EQ(dql_init(&d, 1000), 0);
  KEXPECT_EQ(d.max_limit, DQL_MAX_LIMIT);
  KEXPECT_EQ(d.min_limit, 0u);
  KEXPECT_EQ(d.lowest_slack, 0xffffffffu);
  KEXPECT_EQ(d.adj_limit, 77u);

  dql_completed(&d, 0);  // idle: nothing changes
  KEXPECT_EQ(d.limit, 0u);

  d.num_queued = 100;
  d.last_obj_cnt = 100;
  dql_completed(&d, 100);
  KEXPECT_EQ(d.limit, 100u);
  KEXPECT_EQ(d.adj_limit, 200u);
  KEXPECT_EQ(d.prev_ovlimit, 0u);

  dql_init(&d, 1000);
  d.max_limit = 50;
  d.num_queued = 100;
  dql_completed(&d, 100);
  KEXPECT_EQ(d.limit, 50u);
  KEXPECT_EQ(d.prev_ovlimit, 0u);
  KEXPECT_EQ(d.adj_limit, 150u);
}

KTEST(dql, slack_is_taken_off_once_per_hold_time_while_busy) {
  tick_control ticks;
  struct {
    u32 now, queued_to, last_count, completed, limit;
  } steps[] = {
      {1000, 100, 100, 100, 100},  // starved: the limit grows to what was done
      {1005, 160, 20, 20, 100},    // nothing was outstanding before: no slack yet
      {1006, 200, 20, 20, 100},    // busy: slack 60 noted, hold time not over
      {1011, 230, 20, 30, 60},     // busy past the hold time: minus the lowest slack 40
      {1015, 250, 20, 20, 60},     // busy again, but within the new hold time
      {1100, 250, 20, 60, 80},     // drained: no decrease; the overshoot of 20 comes back
  };
  jiffies = 1000;
  dql d{};
  dql_init(&d, 10);
  for (auto& s : steps) {
    jiffies = s.now;
    d.num_queued = s.queued_to;
    d.last_obj_cnt = s.last_count;
    dql_completed(&d, s.completed);
    KEXPECT_EQ(d.limit, s.limit);
    KEXPECT_EQ(d.adj_limit, d.limit + d.num_completed);
  }
}

KTEST(dql, counts_wrap_around) {
  tick_control ticks;
  dql d{};
  dql_init(&d, 10);
  d.num_queued = d.num_completed = d.prev_num_queued = 0xffffff00u;
  d.num_queued += 0x180;  // wraps past zero
  dql_completed(&d, 0x180);
  KEXPECT_EQ(d.limit, 0x180u);
  KEXPECT_EQ(d.num_completed, 0x80u);
}

}  // namespace
}  // namespace zelvo
