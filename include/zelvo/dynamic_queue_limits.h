// Dynamic queue limits: a bound on the data (bytes or packets, as the driver
// counts) outstanding in a transmit queue. The limit grows when the queue
// ran dry while it was held back, and shrinks when data sat in the queue
// longer than needed over the hold time.
//
// Counts are unsigned 32-bit, taken modulo 2^32 and compared by signed
// difference. The queuing side writes only num_queued and last_obj_cnt and
// reads adj_limit, all on the first cache line; the completion side owns
// the second.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct dql {
  // Queuing side.
  u32 num_queued;    // total ever queued
  u32 adj_limit;     // limit + num_completed as of the last completion
  u32 last_obj_cnt;  // count of the most recent queuing

  // Completion side (dql_completed), on a cache line of its own.
  alignas(32) u32 limit;
  u32 num_completed;      // total ever completed
  u32 prev_ovlimit;       // found over the limit at the previous completion
  u32 prev_num_queued;    // num_queued at the previous completion
  u32 prev_last_obj_cnt;  // last_obj_cnt at the previous completion
  u32 lowest_slack;       // since the slack timer started; all ones: none
  u32 slack_start_time;   // ticks

  // Configuration.
  u32 max_limit;
  u32 min_limit;
  u32 slack_hold_time;  // ticks
};
static_assert(__builtin_offsetof(dql, limit) == 32);

inline constexpr u32 DQL_MAX_LIMIT = 0x70000000;

// Sets the default bounds and the hold time, then resets. Returns 0.
int dql_init(dql* dql, unsigned int hold_time);
// Forgets the counts (not adj_limit) and restarts the slack timer.
void dql_reset(dql* dql);
// Records count more units completed and recomputes the limit. Completing
// more than is outstanding is a bug.
void dql_completed(dql* dql, unsigned int count);

}  // namespace zelvo
