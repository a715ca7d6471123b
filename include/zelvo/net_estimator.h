// Rate estimators: per-interval timers that turn an owner's byte and
// packet counters into moving averages of bytes and packets per second.
#pragma once

#include <zelvo/nlattr.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct gnet_stats_basic_packed {
  u64 bytes;
  u32 packets;
} __attribute__((packed));

struct gnet_stats_rate_est {
  u32 bps;
  u32 pps;
};

// Parameters: interval -2 (250 ms) to 3 (8 s), averaging weight 2^-ewma_log.
struct gnet_estimator {
  s8 interval;
  u8 ewma_log;
};

// 0, -EINVAL for a short or out-of-range parameter, -ENOBUFS.
int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock* stats_lock,
                      const nlattr* opt);
// Stops every estimator of exactly this pair of records.
void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est);
int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock* stats_lock,
                          const nlattr* opt);
bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est);

}  // namespace zelvo
