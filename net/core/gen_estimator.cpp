// Rate estimators. Each interval from 250 ms to 8 s has a timer and a list
// of estimators; every period the timer turns the difference of each
// owner's counters into a sample and folds it into an exponentially
// weighted average (bytes per second scaled by 32, packets by 1024).
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_util.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

struct rate_estimator {
  list_head list;  // in its interval's list
  gnet_stats_basic_packed* bstats;
  gnet_stats_rate_est* rate_est;
  spinlock* stats_lock;
  int ewma_log;
  u64 last_bytes;
  u64 avbps;
  u32 last_packets;
  u32 avpps;
  rcu_head rcu;
  list_head all;  // among every estimator (the lookup by records)
};

struct est_interval {
  timer_list timer;
  list_head list;
  bool ready;
};

constexpr int EST_MAX_INTERVAL = 5;
est_interval elist[EST_MAX_INTERVAL + 1];
list_head est_all = {&est_all, &est_all};
spinlock est_tree_lock;
rwlock est_lock;

u32 period(int idx) { return (HZ / 4) << idx; }

void est_timer(unsigned long arg) {
  int idx = static_cast<int>(arg);
  rcu_read_lock();
  rate_estimator* e;
  list_for_each_entry_rcu(e, &elist[idx].list, list) {
    spin_lock(e->stats_lock);
    _raw_read_lock(&est_lock);
    if (e->bstats) {
      u64 nbytes = e->bstats->bytes;
      u32 npackets = e->bstats->packets;
      u64 brate = (nbytes - e->last_bytes) << (7 - idx);
      e->last_bytes = nbytes;
      e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
      e->rate_est->bps = static_cast<u32>((e->avbps + 0xF) >> 5);
      u32 rate = (npackets - e->last_packets) << (12 - idx);
      e->last_packets = npackets;
      e->avpps += (rate >> e->ewma_log) - (e->avpps >> e->ewma_log);
      e->rate_est->pps = (e->avpps + 0x1FF) >> 10;
    }
    read_unlock(&est_lock);
    spin_unlock(e->stats_lock);
  }
  if (!list_empty(&elist[idx].list)) mod_timer(&elist[idx].timer, jiffies + period(idx));
  rcu_read_unlock();
}

rate_estimator* find_locked(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est) {
  rate_estimator* e;
  list_for_each_entry(e, &est_all, all) {
    if (e->bstats == bstats && e->rate_est == rate_est) return e;
  }
  return nullptr;
}

}  // namespace

int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock* stats_lock,
                      const nlattr* opt) {
  if (nla_len(opt) < static_cast<int>(sizeof(gnet_estimator))) return -EINVAL;
  gnet_estimator parm;
  memcpy(&parm, nla_data(opt), sizeof parm);
  if (parm.interval < -2 || parm.interval > 3) return -EINVAL;
  auto* e = static_cast<rate_estimator*>(kzalloc(sizeof(rate_estimator), GFP_KERNEL));
  if (!e) return -ENOBUFS;
  int idx = parm.interval + 2;
  e->bstats = bstats;
  e->rate_est = rate_est;
  e->stats_lock = stats_lock;
  e->ewma_log = parm.ewma_log;
  e->last_bytes = bstats->bytes;
  e->avbps = static_cast<u64>(rate_est->bps) << 5;
  e->last_packets = bstats->packets;
  e->avpps = rate_est->pps << 10;
  spin_guard_bh g(&est_tree_lock);
  if (!elist[idx].ready) {
    INIT_LIST_HEAD(&elist[idx].list);
    setup_timer(&elist[idx].timer, est_timer, static_cast<unsigned long>(idx));
    elist[idx].ready = true;
  }
  if (list_empty(&elist[idx].list)) mod_timer(&elist[idx].timer, jiffies + period(idx));
  list_add_rcu(&e->list, &elist[idx].list);
  list_add(&e->all, &est_all);
  return 0;
}

void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est) {
  spin_guard_bh g(&est_tree_lock);
  while (rate_estimator* e = find_locked(bstats, rate_est)) {
    list_del(&e->all);
    _raw_write_lock_bh(&est_lock);
    e->bstats = nullptr;
    _raw_write_unlock_bh(&est_lock);
    list_del_rcu(&e->list);
    call_rcu(&e->rcu, [](rcu_head* h) { kfree(container_of(h, rate_estimator, rcu)); });
  }
}

int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock* stats_lock,
                          const nlattr* opt) {
  gen_kill_estimator(bstats, rate_est);
  return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est) {
  ASSERT_RTNL();
  spin_guard_bh g(&est_tree_lock);
  return find_locked(bstats, rate_est) != nullptr;
}

}  // namespace zelvo
