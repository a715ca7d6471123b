// Proxy neighbour entries: the addresses a table answers for on behalf of
// other hosts, in 16 buckets, and the queue of requests answered after a
// random delay.
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "neigh_internal.h"

namespace zelvo {

namespace {

u32 pneigh_hash(const void* pkey, int key_len) {
  u32 h;
  memcpy(&h, static_cast<const u8*>(pkey) + key_len - 4, 4);
  h ^= h >> 16;
  h ^= h >> 8;
  h ^= h >> 4;
  return h & PNEIGH_HASHMASK;
}

pneigh_entry* pneigh_find(pneigh_entry* n, const void* pkey, int key_len, const net_device* dev) {
  for (; n; n = n->next)
    if (!memcmp(n->key, pkey, static_cast<u32>(key_len)) && (!n->dev || n->dev == dev)) return n;
  return nullptr;
}

void pneigh_free(neigh_table* tbl, pneigh_entry* n) {
  if (tbl->pdestructor) tbl->pdestructor(n);
  if (n->dev) dev_put(n->dev);
  kfree(n);
}

void neigh_proxy_process(unsigned long data) {
  auto* tbl = reinterpret_cast<neigh_table*>(data);
  u32 now = jiffies;
  long sched_next = 0;
  spin_lock(&tbl->proxy_queue.lock);
  sk_buff* skb = tbl->proxy_queue.next;
  while (skb) {
    sk_buff* back = skb;
    skb = skb->next;
    long tdif = static_cast<long>(static_cast<s32>(NEIGH_CB(back)->sched_next - now));
    if (tdif <= 0) {
      net_device* dev = back->dev;
      __skb_unlink(back, &tbl->proxy_queue);
      if (tbl->proxy_redo && netif_running(dev)) {
        rcu_read_lock();
        tbl->proxy_redo(back);
        rcu_read_unlock();
      } else {
        kfree_skb(back);
      }
      dev_put(dev);
    } else if (!sched_next || tdif < sched_next) {
      sched_next = tdif;
    }
  }
  del_timer(&tbl->proxy_timer);
  if (sched_next) mod_timer(&tbl->proxy_timer, now + static_cast<u32>(sched_next));
  spin_unlock(&tbl->proxy_queue.lock);
}

}  // namespace

void pneigh_table_init(neigh_table* tbl) {
  setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
  skb_queue_head_init(&tbl->proxy_queue);
}

pneigh_entry* __pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev) {
  return pneigh_find(tbl->phash_buckets[pneigh_hash(pkey, tbl->key_len)], pkey, tbl->key_len, dev);
}

pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, bool create) {
  u32 key_len = static_cast<u32>(tbl->key_len);
  u32 hash = pneigh_hash(pkey, tbl->key_len);
  _raw_read_lock_bh(&tbl->lock);
  pneigh_entry* n = pneigh_find(tbl->phash_buckets[hash], pkey, tbl->key_len, dev);
  _raw_read_unlock_bh(&tbl->lock);
  if (n || !create) return n;
  ASSERT_RTNL();
  n = static_cast<pneigh_entry*>(kmalloc(sizeof(pneigh_entry) + key_len, GFP_KERNEL));
  if (!n) return nullptr;
  memcpy(n->key, pkey, key_len);
  n->flags = 0;
  n->dev = dev;
  if (dev) dev_hold(dev);
  if (tbl->pconstructor && tbl->pconstructor(n)) {
    if (dev) dev_put(dev);
    kfree(n);
    return nullptr;
  }
  _raw_write_lock_bh(&tbl->lock);
  n->next = tbl->phash_buckets[hash];
  tbl->phash_buckets[hash] = n;
  _raw_write_unlock_bh(&tbl->lock);
  return n;
}

int pneigh_delete(neigh_table* tbl, const void* pkey, net_device* dev) {
  u32 hash = pneigh_hash(pkey, tbl->key_len);
  pneigh_entry* found = nullptr;
  _raw_write_lock_bh(&tbl->lock);
  for (pneigh_entry** np = &tbl->phash_buckets[hash]; *np; np = &(*np)->next) {
    pneigh_entry* n = *np;
    if (!memcmp(n->key, pkey, static_cast<u32>(tbl->key_len)) && n->dev == dev) {
      *np = n->next;
      found = n;
      break;
    }
  }
  _raw_write_unlock_bh(&tbl->lock);
  if (!found) return -ENOENT;
  pneigh_free(tbl, found);
  return 0;
}

// Called with the table write-locked.
void pneigh_ifdown(neigh_table* tbl, net_device* dev) {
  for (u32 h = 0; h <= PNEIGH_HASHMASK; ++h) {
    pneigh_entry** np = &tbl->phash_buckets[h];
    while (pneigh_entry* n = *np) {
      if (dev && n->dev != dev) {
        np = &n->next;
        continue;
      }
      *np = n->next;
      pneigh_free(tbl, n);
    }
  }
}

void pneigh_queue_purge(skb_queue* list) {
  while (sk_buff* skb = skb_dequeue(list)) {
    dev_put(skb->dev);
    kfree_skb(skb);
  }
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb) {
  if (tbl->proxy_queue.qlen > static_cast<u32>(p->proxy_qlen)) {
    kfree_skb(skb);
    return;
  }
  u32 now = jiffies;
  u32 sched_next = now + (p->proxy_delay ? prandom_u32() % static_cast<u32>(p->proxy_delay) : 0);
  NEIGH_CB(skb)->sched_next = sched_next;
  NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
  spin_lock_bh(&tbl->proxy_queue.lock);
  if (del_timer(&tbl->proxy_timer)) {
    if (static_cast<s32>(tbl->proxy_timer.expires - sched_next) < 0) sched_next = tbl->proxy_timer.expires;
  }
  skb_dst_drop(skb);
  dev_hold(skb->dev);
  __skb_queue_tail(&tbl->proxy_queue, skb);
  mod_timer(&tbl->proxy_timer, sched_next);
  spin_unlock_bh(&tbl->proxy_queue.lock);
}

}  // namespace zelvo
