// Rate estimators: per-interval timers that turn an owner's byte and
// packet counters into moving averages of bytes and packets per second.
#pragma once

#include <zelvo/netlink.h>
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

struct gnet_stats_queue {
  u32 qlen;
  u32 backlog;
  u32 drops;
  u32 requeues;
  u32 overlimits;
};

// The older flat record of all counters.
struct tc_stats {
  u64 bytes;
  u32 packets;
  u32 drops;
  u32 overlimits;
  u32 bps;
  u32 pps;
  u32 qlen;
  u32 backlog;
  u32 pad;
};
static_assert(sizeof(tc_stats) == 40);

// Attribute types inside the statistics nest.
enum : int { TCA_STATS_UNSPEC, TCA_STATS_BASIC, TCA_STATS_RATE_EST, TCA_STATS_QUEUE, TCA_STATS_APP };

// A statistics dump in progress: the owner's lock is held from start to
// finish (or to the first attribute that does not fit).
struct gnet_dump {
  spinlock* lock;
  sk_buff* skb;
  nlattr* tail;
  int compat_tc_stats;
  int compat_xstats;
  void* xstats;
  int xstats_len;
  tc_stats tc_stats_;
};

// Each returns 0, or -1 when the message is full (the lock then released).
int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock* lock,
                                 gnet_dump* d);
int gnet_stats_start_copy(sk_buff* skb, int type, spinlock* lock, gnet_dump* d);
int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic_packed* b);
int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b, const gnet_stats_rate_est* r);
int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q);
int gnet_stats_copy_app(gnet_dump* d, void* st, int len);
int gnet_stats_finish_copy(gnet_dump* d);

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
