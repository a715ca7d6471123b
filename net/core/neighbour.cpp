// Neighbour tables and their entries: creation, lookup and release in a
// hash table that doubles as it fills, forced and periodic collection,
// device flushes; the resolution state machine with its timer and pending
// queue, the update rule, and the output functions.
#include <zelvo/net/neighbour.h>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/panic.h>
#include <zelvo/interrupt.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include "neigh_internal.h"

namespace zelvo {

neigh_table* neigh_tables;
spinlock neigh_tbl_lock;

namespace {

struct bh_write_guard {
  explicit bh_write_guard(rwlock* l) : lock(l) { _raw_write_lock_bh(l); }
  ~bh_write_guard() { _raw_write_unlock_bh(lock); }
  rwlock* lock;
};

u32 bucket_of(const neigh_table* tbl, const neigh_hash_table* nht, const void* key, const net_device* dev) {
  return tbl->hash(key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
}

neigh_hash_table* neigh_hash_alloc(u32 shift) {
  auto* nht = static_cast<neigh_hash_table*>(kzalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
  if (!nht) return nullptr;
  nht->hash_buckets = static_cast<neighbour**>(kzalloc(sizeof(neighbour*) << shift, GFP_ATOMIC));
  if (!nht->hash_buckets) {
    kfree(nht);
    return nullptr;
  }
  nht->hash_shift = shift;
  for (u32& r : nht->hash_rnd) {
    get_random_bytes(&r, sizeof r);
    r |= 1;
  }
  return nht;
}

void neigh_hash_free_rcu(rcu_head* head) {
  neigh_hash_table* nht = container_of(head, neigh_hash_table, rcu);
  kfree(nht->hash_buckets);
  kfree(nht);
}

// Doubles the buckets; the table lock is held for writing.
void neigh_hash_grow(neigh_table* tbl, u32 new_shift) {
  neigh_hash_table* old = tbl->nht;
  neigh_hash_table* nht = neigh_hash_alloc(new_shift);
  if (!nht) return;
  tbl->stats.hash_grows++;
  for (u32 i = 0; i < (1u << old->hash_shift); ++i) {
    neighbour* n = old->hash_buckets[i];
    while (n) {
      neighbour* next = n->next;
      u32 b = bucket_of(tbl, nht, n->primary_key, n->dev);
      n->next = nht->hash_buckets[b];
      nht->hash_buckets[b] = n;
      n = next;
    }
  }
  rcu_assign_pointer(tbl->nht, nht);
  call_rcu(&old->rcu, neigh_hash_free_rcu);
}

bool neigh_del_timer(neighbour* n) {
  if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
    neigh_release(n);
    return true;
  }
  return false;
}

void neigh_add_timer(neighbour* n, u32 when) {
  neigh_hold(n);
  if (mod_timer(&n->timer, when)) {
    printk(KERN_WARNING "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
    neigh_release(n);  // the pending timer already holds one
  }
}

void neigh_cleanup_and_release(neighbour* n) {
  if (n->parms->neigh_cleanup) n->parms->neigh_cleanup(n);
  __neigh_notify(n, RTM_DELNEIGH, 0);
  neigh_release(n);
}


// Unlinks every entry with a reference count of 1 that is not permanent.
bool neigh_forced_gc(neigh_table* tbl) {
  bool freed = false;
  tbl->stats.forced_gc_runs++;
  bh_write_guard guard(&tbl->lock);
  neigh_hash_table* nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); ++i) {
    neighbour** np = &nht->hash_buckets[i];
    while (neighbour* n = *np) {
      _raw_write_lock_bh(&n->lock);
      if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
        *np = n->next;
        n->dead = 1;
        freed = true;
        _raw_write_unlock_bh(&n->lock);
        neigh_cleanup_and_release(n);
        continue;
      }
      _raw_write_unlock_bh(&n->lock);
      np = &n->next;
    }
  }
  tbl->last_flush = jiffies;
  return freed;
}

// Every parameter set of the table, defaults first, gets a new reachable time.
void neigh_redraw_reachable_times(neigh_table* tbl) {
  for (neigh_parms* p = &tbl->parms; p; p = p->next)
    p->reachable_time = static_cast<int>(neigh_rand_reach_time(static_cast<u32>(p->base_reachable_time)));
}

// Unlinks the entries of one bucket nobody else holds that failed or went
// unused for the stale time; permanent entries and those a timer drives
// stay. The table lock is held for writing.
void neigh_collect_bucket(neighbour** np) {
  while (neighbour* n = *np) {
    write_lock(&n->lock);
    if (!(n->nud_state & (NUD_PERMANENT | NUD_IN_TIMER))) {
      if (static_cast<s32>(n->used - n->confirmed) < 0) n->used = n->confirmed;
      if (atomic_read(&n->refcnt) == 1 &&
          (n->nud_state == NUD_FAILED || static_cast<s32>(jiffies - (n->used + static_cast<u32>(n->parms->gc_staletime))) > 0)) {
        *np = n->next;
        n->dead = 1;
        write_unlock(&n->lock);
        neigh_cleanup_and_release(n);
        continue;
      }
    }
    write_unlock(&n->lock);
    np = &n->next;
  }
}

// The table's periodic work: now and then new reachable times, and stale
// entries collected once the table holds more than its first threshold.
// The lock is given up between buckets so a large table does not hold
// everyone else off; the walk goes on over the hash table of the moment.
void neigh_periodic_work(work_struct* work) {
  neigh_table* tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
  tbl->stats.periodic_gc_runs++;
  _raw_write_lock_bh(&tbl->lock);
  if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
    if (static_cast<s32>(jiffies - (tbl->last_rand + 300000)) > 0) {
      tbl->last_rand = jiffies;
      neigh_redraw_reachable_times(tbl);
    }
    for (u32 i = 0; i < (1u << tbl->nht->hash_shift); ++i) {
      neigh_collect_bucket(&tbl->nht->hash_buckets[i]);
      _raw_write_unlock_bh(&tbl->lock);
      cond_resched();
      _raw_write_lock_bh(&tbl->lock);
    }
  }
  schedule_delayed_work(&tbl->gc_work, static_cast<u32>(tbl->parms.base_reachable_time) >> 1);
  _raw_write_unlock_bh(&tbl->lock);
}

neighbour* neigh_alloc(neigh_table* tbl) {
  int entries = atomic_add_return(1, &tbl->entries) - 1;
  if (entries >= tbl->gc_thresh3 ||
      (entries >= tbl->gc_thresh2 && static_cast<s32>(jiffies - (tbl->last_flush + 5000)) > 0)) {
    if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
      atomic_add_return(-1, &tbl->entries);
      return nullptr;
    }
  }
  auto* n = static_cast<neighbour*>(kzalloc(static_cast<u32>(tbl->entry_size), GFP_ATOMIC));
  if (!n) {
    atomic_add_return(-1, &tbl->entries);
    return nullptr;
  }
  skb_queue_head_init(&n->arp_queue);
  rwlock_init(&n->lock);
  seqlock_init(&n->ha_lock);
  n->updated = n->used = jiffies;
  n->nud_state = NUD_NONE;
  n->output = neigh_blackhole;
  n->parms = &tbl->parms;
  atomic_inc(&n->parms->refcnt);
  setup_timer(&n->timer, nullptr, reinterpret_cast<unsigned long>(n));
  n->tbl = tbl;
  atomic_set(&n->refcnt, 1);
  n->dead = 1;
  tbl->stats.allocs++;
  return n;
}

void neigh_invalidate(neighbour* n) {
  n->tbl->stats.res_failed++;
  n->updated = jiffies;
  sk_buff* skb;
  while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue))) {
    _raw_write_unlock_bh(&n->lock);
    if (n->ops && n->ops->error_report) n->ops->error_report(n, skb);
    else kfree_skb(skb);
    _raw_write_lock_bh(&n->lock);
  }
  __skb_queue_purge(&n->arp_queue);
  n->arp_queue_len_bytes = 0;
}

int neigh_max_probes(const neighbour* n) {
  const neigh_parms* p = n->parms;
  return n->nud_state & NUD_PROBE ? p->ucast_probes : p->ucast_probes + p->app_probes + p->mcast_probes;
}

// Sends a solicitation; entered with the entry write-locked, leaves it unlocked.
void neigh_probe(neighbour* n) {
  sk_buff* skb = skb_queue_len(&n->arp_queue) ? skb_copy(skb_peek(&n->arp_queue), GFP_ATOMIC) : nullptr;
  _raw_write_unlock_bh(&n->lock);
  if (n->ops && n->ops->solicit) n->ops->solicit(n, skb);
  atomic_inc(&n->probes);
  if (skb) kfree_skb(skb);
}

void neigh_timer_handler(unsigned long data) {
  auto* n = reinterpret_cast<neighbour*>(data);
  _raw_write_lock_bh(&n->lock);
  u8 state = n->nud_state;
  u32 now = jiffies;
  if (!(state & NUD_IN_TIMER)) {
    _raw_write_unlock_bh(&n->lock);
    neigh_release(n);
    return;
  }
  u32 next = now + 1000;
  bool notify = false;
  if (state & NUD_REACHABLE) {
    if (static_cast<s32>(now - (n->confirmed + n->parms->reachable_time)) <= 0) {
      next = n->confirmed + n->parms->reachable_time;
    } else if (static_cast<s32>(now - (n->used + n->parms->delay_probe_time)) <= 0) {
      n->nud_state = NUD_DELAY;
      n->updated = now;
      n->output = n->ops->output;
      next = now + n->parms->delay_probe_time;
    } else {
      n->nud_state = NUD_STALE;
      n->updated = now;
      n->output = n->ops->output;
      notify = true;
    }
  } else if (state & NUD_DELAY) {
    if (static_cast<s32>(now - (n->confirmed + n->parms->delay_probe_time)) <= 0) {
      n->nud_state = NUD_REACHABLE;
      n->updated = now;
      n->output = n->ops->connected_output;
      notify = true;
      next = n->confirmed + n->parms->reachable_time;
    } else {
      n->nud_state = NUD_PROBE;
      n->updated = now;
      atomic_set(&n->probes, 0);
      next = now + n->parms->retrans_time;
    }
  } else {
    next = now + n->parms->retrans_time;
  }
  if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
    n->nud_state = NUD_FAILED;
    notify = true;
    neigh_invalidate(n);
  }
  if (n->nud_state & NUD_IN_TIMER) {
    if (static_cast<s32>(next - (now + 500)) < 0) next = now + 500;
    if (!mod_timer(&n->timer, next)) neigh_hold(n);
  }
  if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) neigh_probe(n);
  else _raw_write_unlock_bh(&n->lock);
  if (notify) neigh_update_notify(n);
  neigh_release(n);
}

}  // namespace

u32 neigh_rand_reach_time(u32 base) {
  if (!base) return 0;
  u32 r;
  get_random_bytes(&r, sizeof r);
  return r % base + (base >> 1);
}

void neigh_destroy(neighbour* n) {
  n->tbl->stats.destroys++;
  if (!n->dead) {
    printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", n);
    return;
  }
  if (del_timer(&n->timer)) printk(KERN_WARNING "neighbour: Impossible event\n");
  skb_queue_purge(&n->arp_queue);
  n->arp_queue_len_bytes = 0;
  if (n->dev->netdev_ops && n->dev->netdev_ops->ndo_neigh_destroy) n->dev->netdev_ops->ndo_neigh_destroy(n);
  dev_put(n->dev);
  neigh_parms_put(n->parms);
  atomic_add_return(-1, &n->tbl->entries);
  call_rcu(&n->rcu, [](rcu_head* head) { kfree(container_of(head, neighbour, rcu)); });
}

void neigh_table_init(neigh_table* tbl) {
  atomic_set(&tbl->parms.refcnt, 1);
  tbl->parms.tbl = tbl;
  tbl->parms.reachable_time = static_cast<int>(neigh_rand_reach_time(static_cast<u32>(tbl->parms.base_reachable_time)));
  tbl->nht = neigh_hash_alloc(3);
  if (!tbl->nht) panic("cannot allocate neighbour cache hashes");
  if (!tbl->entry_size) tbl->entry_size = static_cast<int>((sizeof(neighbour) + static_cast<u32>(tbl->key_len) + 7) & ~7u);
  rwlock_init(&tbl->lock);
  INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
  schedule_delayed_work(&tbl->gc_work, static_cast<u32>(tbl->parms.reachable_time));
  tbl->last_flush = jiffies;
  tbl->last_rand = jiffies + 20 * static_cast<u32>(tbl->parms.reachable_time);
  pneigh_table_init(tbl);
  neigh_stat_proc_create(tbl);
  spin_lock(&neigh_tbl_lock);
  for (neigh_table* t = neigh_tables; t; t = t->next)
    if (t->family == tbl->family) printk(KERN_ERR "neighbour: Registering multiple tables for family %d\n", tbl->family);
  tbl->next = neigh_tables;
  neigh_tables = tbl;
  spin_unlock(&neigh_tbl_lock);
}

int neigh_table_clear(neigh_table* tbl) {
  cancel_delayed_work_sync(&tbl->gc_work);
  neigh_ifdown(tbl, nullptr);
  if (atomic_read(&tbl->entries)) printk(KERN_CRIT "neighbour: neighbour leakage\n");
  spin_lock(&neigh_tbl_lock);
  for (neigh_table** tp = &neigh_tables; *tp; tp = &(*tp)->next) {
    if (*tp == tbl) {
      *tp = tbl->next;
      break;
    }
  }
  spin_unlock(&neigh_tbl_lock);
  neigh_stat_proc_remove(tbl);
  call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
  tbl->nht = nullptr;
  return 0;
}

neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref) {
  neighbour* n = neigh_alloc(tbl);
  if (!n) return static_cast<neighbour*>(ERR_PTR(-ENOBUFS));
  memcpy(n->primary_key, pkey, static_cast<u32>(tbl->key_len));
  n->dev = dev;
  dev_hold(dev);
  n->timer.function = neigh_timer_handler;
  int err = tbl->constructor ? tbl->constructor(n) : 0;
  if (err >= 0 && dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) err = dev->netdev_ops->ndo_neigh_construct(n);
  if (err >= 0 && n->parms->neigh_setup) err = n->parms->neigh_setup(n);
  if (err < 0) {
    neigh_release(n);
    return static_cast<neighbour*>(ERR_PTR(err));
  }
  n->confirmed = jiffies - 2 * static_cast<u32>(n->parms->base_reachable_time);
  bh_write_guard guard(&tbl->lock);
  neigh_hash_table* nht = tbl->nht;
  if (static_cast<u32>(atomic_read(&tbl->entries)) > (1u << nht->hash_shift)) {
    neigh_hash_grow(tbl, nht->hash_shift + 1);
    nht = tbl->nht;
  }
  if (n->parms->dead) {
    neigh_release(n);
    return static_cast<neighbour*>(ERR_PTR(-EINVAL));
  }
  u32 b = bucket_of(tbl, nht, pkey, dev);
  for (neighbour* n1 = nht->hash_buckets[b]; n1; n1 = n1->next) {
    if (n1->dev == dev && !memcmp(n1->primary_key, pkey, static_cast<u32>(tbl->key_len))) {
      if (want_ref) neigh_hold(n1);
      neigh_release(n);
      return n1;
    }
  }
  n->dead = 0;
  if (want_ref) neigh_hold(n);
  n->next = nht->hash_buckets[b];
  rcu_assign_pointer(nht->hash_buckets[b], n);
  return n;
}

namespace {

neighbour* lookup(neigh_table* tbl, const void* pkey, net_device* dev, bool any_dev) {
  tbl->stats.lookups++;
  neighbour* found = nullptr;
  local_bh_disable();
  rcu_read_lock();
  neigh_hash_table* nht = rcu_dereference(tbl->nht);
  for (neighbour* n = nht->hash_buckets[bucket_of(tbl, nht, pkey, any_dev ? nullptr : dev)]; n; n = n->next) {
    if ((any_dev || n->dev == dev) && !memcmp(n->primary_key, pkey, static_cast<u32>(tbl->key_len))) {
      // An entry whose last reference is going is not handed out.
      for (int c = atomic_read(&n->refcnt); c;) {
        int seen = atomic_cmpxchg(&n->refcnt, c, c + 1);
        if (seen == c) {
          found = n;
          break;
        }
        c = seen;
      }
      tbl->stats.hits++;
      break;
    }
  }
  rcu_read_unlock();
  local_bh_enable();
  return found;
}

}  // namespace

neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev) { return lookup(tbl, pkey, dev, false); }
neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* pkey) { return lookup(tbl, pkey, nullptr, true); }

void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie) {
  _raw_read_lock_bh(&tbl->lock);
  neigh_hash_table* nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); ++i)
    for (neighbour* n = nht->hash_buckets[i]; n; n = n->next) cb(n, cookie);
  _raw_read_unlock_bh(&tbl->lock);
}

namespace {

// Called with the table write-locked.
void neigh_flush_dev(neigh_table* tbl, net_device* dev) {
  neigh_hash_table* nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); ++i) {
    neighbour** np = &nht->hash_buckets[i];
    while (neighbour* n = *np) {
      if (dev && n->dev != dev) {
        np = &n->next;
        continue;
      }
      *np = n->next;
      _raw_write_lock_bh(&n->lock);
      neigh_del_timer(n);
      n->dead = 1;
      if (atomic_read(&n->refcnt) != 1) {
        __skb_queue_purge(&n->arp_queue);
        n->arp_queue_len_bytes = 0;
        n->output = neigh_blackhole;
        n->nud_state = n->nud_state & NUD_VALID ? NUD_NOARP : NUD_NONE;
      }
      _raw_write_unlock_bh(&n->lock);
      neigh_cleanup_and_release(n);
    }
  }
}

}  // namespace

int neigh_ifdown(neigh_table* tbl, net_device* dev) {
  {
    bh_write_guard guard(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    pneigh_ifdown(tbl, dev);
  }
  // Held requests of every device go; the timer is stopped first.
  del_timer_sync(&tbl->proxy_timer);
  pneigh_queue_purge(&tbl->proxy_queue);
  return 0;
}

void neigh_changeaddr(neigh_table* tbl, net_device* dev) {
  bh_write_guard guard(&tbl->lock);
  neigh_flush_dev(tbl, dev);
}

int __neigh_event_send(neighbour* n, sk_buff* skb) {
  int rc = 0;
  bool probe = false;
  _raw_write_lock_bh(&n->lock);
  if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) {
    u32 now = jiffies;
    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
      if (n->parms->mcast_probes + n->parms->app_probes) {
        atomic_set(&n->probes, n->parms->ucast_probes);
        n->nud_state = NUD_INCOMPLETE;
        n->updated = now;
        u32 wait = n->parms->retrans_time > 500 ? static_cast<u32>(n->parms->retrans_time) : 500;
        neigh_add_timer(n, now + wait);
        probe = true;
      } else {
        n->nud_state = NUD_FAILED;
        n->updated = now;
        _raw_write_unlock_bh(&n->lock);
        kfree_skb(skb);
        return 1;
      }
    } else if (n->nud_state & NUD_STALE) {
      n->nud_state = NUD_DELAY;
      n->updated = now;
      neigh_add_timer(n, now + static_cast<u32>(n->parms->delay_probe_time));
    }
    if (n->nud_state == NUD_INCOMPLETE) {
      if (skb) {
        while (n->arp_queue_len_bytes + skb->truesize > static_cast<u32>(n->parms->queue_len_bytes)) {
          sk_buff* old = __skb_dequeue(&n->arp_queue);
          if (!old) break;
          n->arp_queue_len_bytes -= old->truesize;
          kfree_skb(old);
          n->tbl->stats.unres_discards++;
        }
        __skb_queue_tail(&n->arp_queue, skb);
        n->arp_queue_len_bytes += skb->truesize;
      }
      rc = 1;
    }
  }
  if (probe) neigh_probe(n);
  else _raw_write_unlock_bh(&n->lock);
  return rc;
}

int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags) {
  net_device* dev = n->dev;
  _raw_write_lock_bh(&n->lock);
  u8 old = n->nud_state;
  int err = -EPERM;
  bool notify = false;
  if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) goto out;
  if (!(new_state & NUD_VALID)) {
    neigh_del_timer(n);
    if (old & NUD_CONNECTED) n->output = n->ops ? n->ops->output : neigh_blackhole;
    n->nud_state = new_state;
    err = 0;
    notify = old & NUD_VALID;
    if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && new_state == NUD_FAILED) {
      neigh_invalidate(n);
      notify = true;
    }
    goto out;
  }
  if (!dev->addr_len) {
    lladdr = n->ha;
  } else if (lladdr) {
    if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len)) lladdr = n->ha;
  } else {
    err = -EINVAL;
    if (!(old & NUD_VALID)) goto out;
    lladdr = n->ha;
  }
  if (new_state & NUD_CONNECTED) n->confirmed = jiffies;
  n->updated = jiffies;
  err = 0;
  if (old & NUD_VALID) {
    if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
      if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
        lladdr = n->ha;
        new_state = NUD_STALE;
      } else {
        goto out;
      }
    } else if (lladdr == n->ha && new_state == NUD_STALE &&
               ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
      new_state = old;
    }
  }
  if (new_state != old) {
    neigh_del_timer(n);
    if (new_state & NUD_IN_TIMER)
      neigh_add_timer(n, jiffies + (new_state & NUD_REACHABLE ? static_cast<u32>(n->parms->reachable_time) : 0));
    n->nud_state = new_state;
  }
  if (lladdr != n->ha) {
    write_seqlock(&n->ha_lock);
    memcpy(n->ha, lladdr, dev->addr_len);
    write_sequnlock(&n->ha_lock);
    if (!(new_state & NUD_CONNECTED)) n->confirmed = jiffies - 2 * static_cast<u32>(n->parms->base_reachable_time);
    notify = true;
  }
  if (new_state != old) {
    n->output = !n->ops ? neigh_blackhole : new_state & NUD_CONNECTED ? n->ops->connected_output : n->ops->output;
    if (!(old & NUD_VALID)) {
      sk_buff* skb;
      while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue))) {
        n->arp_queue_len_bytes -= skb->truesize;
        _raw_write_unlock_bh(&n->lock);
        n->output(n, skb);
        _raw_write_lock_bh(&n->lock);
      }
      __skb_queue_purge(&n->arp_queue);
      n->arp_queue_len_bytes = 0;
    }
  }
  if (flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER)
    n->flags = flags & NEIGH_UPDATE_F_ISROUTER ? n->flags | NTF_ROUTER : n->flags & ~NTF_ROUTER;
out:
  _raw_write_unlock_bh(&n->lock);
  if (notify) neigh_update_notify(n);
  return err;
}

neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev) {
  neighbour* n = neigh_lookup(tbl, saddr, dev);
  if (!n && (lladdr || !dev->addr_len)) {
    n = neigh_create(tbl, saddr, dev);
    if (IS_ERR(n)) n = nullptr;
  }
  if (n) neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
  return n;
}

namespace {

// Puts the link-layer header in front of the network header.
int neigh_build_header(neighbour* n, sk_buff* skb) {
  net_device* dev = n->dev;
  long off = skb_network_header(skb) - skb->data;
  if (off > 0) __skb_pull(skb, static_cast<unsigned int>(off));
  else if (off < 0) skb_push(skb, static_cast<unsigned int>(-off));
  u8 ha[32];
  neigh_ha_snapshot(ha, n, dev);
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  return dev->header_ops->create(skb, dev, be16_to_cpu(skb->protocol), ha, nullptr, skb->len);
}

}  // namespace

int neigh_resolve_output(neighbour* n, sk_buff* skb) {
  if (!skb_dst(skb)) {
    printk(KERN_DEBUG "neigh_resolve_output: dst=%p neigh=%p\n", static_cast<void*>(nullptr), n);
    kfree_skb(skb);
    return -EINVAL;
  }
  if (neigh_event_send(n, skb)) return 0;
  if (neigh_build_header(n, skb) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}

int neigh_connected_output(neighbour* n, sk_buff* skb) {
  if (neigh_build_header(n, skb) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}

int neigh_direct_output(neighbour*, sk_buff* skb) { return dev_queue_xmit(skb); }

int neigh_blackhole(neighbour*, sk_buff* skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

void neigh_parms_put(neigh_parms* parms) {
  if (atomic_dec_return(&parms->refcnt) == 0) kfree(parms);
}

neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl) {
  auto* p = static_cast<neigh_parms*>(kmalloc(sizeof(neigh_parms), GFP_KERNEL));
  if (!p) return nullptr;
  memcpy(p, &tbl->parms, sizeof *p);
  p->tbl = tbl;
  atomic_set(&p->refcnt, 1);
  p->reachable_time = static_cast<int>(neigh_rand_reach_time(static_cast<u32>(p->base_reachable_time)));
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
    kfree(p);
    return nullptr;
  }
  p->dev = dev;
  dev_hold(dev);
  p->sysctl_table = nullptr;
  p->dead = 0;
  bh_write_guard guard(&tbl->lock);
  p->next = tbl->parms.next;
  tbl->parms.next = p;
  return p;
}

void neigh_parms_release(neigh_table* tbl, neigh_parms* parms) {
  if (!parms || parms == &tbl->parms) return;
  {
    bh_write_guard guard(&tbl->lock);
    for (neigh_parms** p = &tbl->parms.next; *p; p = &(*p)->next) {
      if (*p != parms) continue;
      *p = parms->next;
      parms->dead = 1;
      break;
    }
  }
  if (!parms->dead) {
    printk(KERN_DEBUG "neigh_parms_release: not found\n");
    return;
  }
  dev_put(parms->dev);
  parms->dev = nullptr;
  neigh_parms_put(parms);
}

neigh_parms* neigh_parms_of(neigh_table* tbl, const net_device* dev) {
  _raw_read_lock_bh(&tbl->lock);
  neigh_parms* p = tbl->parms.next;
  while (p && p->dev != dev) p = p->next;
  _raw_read_unlock_bh(&tbl->lock);
  return p ? p : &tbl->parms;
}

}  // namespace zelvo
