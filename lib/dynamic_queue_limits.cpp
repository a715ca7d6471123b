// The limit follows the queue: when the queue went empty although data were
// held back by the limit (starvation), the limit grows by what was completed
// since and by the overshoot seen before; while the queue stays busy, the
// smallest slack seen over a hold time is taken off it.
#include <zelvo/bug.h>
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/jiffies.h>

namespace zelvo {

namespace {

constexpr u32 NO_SLACK = 0xffffffffu;

// a - b when a is after b (signed difference), else 0.
u32 pos(u32 a, u32 b) { return static_cast<s32>(a - b) > 0 ? a - b : 0; }
bool at_or_after(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
bool after(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }

}  // namespace

void dql_completed(dql* dql, unsigned int count) {
  u32 q = __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED);  // once: the queuing side moves it
  BUG_ON(count > q - dql->num_completed);

  u32 completed = dql->num_completed + count;
  u32 limit = dql->limit;
  u32 ovlimit = pos(q - dql->num_completed, limit);
  u32 inprogress = q - completed;
  u32 prev_inprogress = dql->prev_num_queued - dql->num_completed;
  bool all_prev_completed = at_or_after(completed, dql->prev_num_queued);

  if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
    // Starved: the queue ran dry while held back.
    limit += pos(completed, dql->prev_num_queued) + dql->prev_ovlimit;
    dql->slack_start_time = jiffies;
    dql->lowest_slack = NO_SLACK;
  } else if (inprogress && prev_inprogress && !all_prev_completed) {
    // Busy through the interval: look at the slack.
    u32 slack = pos(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
    u32 slack_last_objs = dql->prev_ovlimit ? pos(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
    if (slack_last_objs > slack) slack = slack_last_objs;
    if (slack < dql->lowest_slack) dql->lowest_slack = slack;

    u32 now = jiffies;
    if (after(now, dql->slack_start_time + dql->slack_hold_time)) {
      limit = pos(limit, dql->lowest_slack);
      dql->slack_start_time = now;
      dql->lowest_slack = NO_SLACK;
    }
  }

  if (limit < dql->min_limit) limit = dql->min_limit;
  if (limit > dql->max_limit) limit = dql->max_limit;
  if (limit != dql->limit) {
    dql->limit = limit;
    ovlimit = 0;
  }

  dql->adj_limit = limit + completed;
  dql->prev_ovlimit = ovlimit;
  dql->prev_last_obj_cnt = dql->last_obj_cnt;
  dql->num_completed = completed;
  dql->prev_num_queued = q;
}

void dql_reset(dql* dql) {
  dql->limit = 0;
  dql->num_queued = 0;
  dql->num_completed = 0;
  dql->last_obj_cnt = 0;
  dql->prev_num_queued = 0;
  dql->prev_last_obj_cnt = 0;
  dql->prev_ovlimit = 0;
  dql->lowest_slack = NO_SLACK;
  dql->slack_start_time = jiffies;
}

int dql_init(dql* dql, unsigned int hold_time) {
  dql->max_limit = DQL_MAX_LIMIT;
  dql->min_limit = 0;
  dql->slack_hold_time = hold_time;
  dql_reset(dql);
  return 0;
}

}  // namespace zelvo
