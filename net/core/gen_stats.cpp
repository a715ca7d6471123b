// Statistics dumps: an owner's counters as a nest of basic, rate, queue
// and application records inside a netlink message, with the older flat
// record and application attribute beside it when asked for.
#include <zelvo/net_estimator.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct gnet_stats_basic_record {
  u64 bytes;
  u32 packets;
  u32 pad;
};
static_assert(sizeof(gnet_stats_basic_record) == 16);

int copy(gnet_dump* d, int type, const void* buf, int size) {
  if (nla_put(d->skb, type, size, buf) < 0) {
    spin_unlock_bh(d->lock);
    return -1;
  }
  return 0;
}

}  // namespace

int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock* lock,
                                 gnet_dump* d) {
  memset(d, 0, sizeof *d);
  spin_lock_bh(lock);
  d->lock = lock;
  if (type) d->tail = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
  d->skb = skb;
  d->compat_tc_stats = tc_stats_type;
  d->compat_xstats = xstats_type;
  if (d->tail) return copy(d, type, nullptr, 0);
  return 0;
}

int gnet_stats_start_copy(sk_buff* skb, int type, spinlock* lock, gnet_dump* d) {
  return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic_packed* b) {
  if (d->compat_tc_stats) {
    d->tc_stats_.bytes = b->bytes;
    d->tc_stats_.packets = b->packets;
  }
  if (d->tail) {
    gnet_stats_basic_record r = {b->bytes, b->packets, 0};
    return copy(d, TCA_STATS_BASIC, &r, sizeof r);
  }
  return 0;
}

int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b, const gnet_stats_rate_est* r) {
  if (b && !gen_estimator_active(b, r)) return 0;
  if (d->compat_tc_stats) {
    d->tc_stats_.bps = r->bps;
    d->tc_stats_.pps = r->pps;
  }
  if (d->tail) return copy(d, TCA_STATS_RATE_EST, r, sizeof *r);
  return 0;
}

int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q) {
  if (d->compat_tc_stats) {
    d->tc_stats_.drops = q->drops;
    d->tc_stats_.qlen = q->qlen;
    d->tc_stats_.backlog = q->backlog;
    d->tc_stats_.overlimits = q->overlimits;
  }
  if (d->tail) return copy(d, TCA_STATS_QUEUE, q, sizeof *q);
  return 0;
}

int gnet_stats_copy_app(gnet_dump* d, void* st, int len) {
  if (d->compat_xstats) {
    d->xstats = st;
    d->xstats_len = len;
  }
  if (d->tail) return copy(d, TCA_STATS_APP, st, len);
  return 0;
}

int gnet_stats_finish_copy(gnet_dump* d) {
  if (d->tail) d->tail->nla_len = static_cast<u16>(skb_tail_pointer(d->skb) - reinterpret_cast<u8*>(d->tail));
  if (d->compat_tc_stats && copy(d, d->compat_tc_stats, &d->tc_stats_, sizeof d->tc_stats_) < 0) return -1;
  if (d->compat_xstats && d->xstats && copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0) return -1;
  spin_unlock_bh(d->lock);
  return 0;
}

}  // namespace zelvo
