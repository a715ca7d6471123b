// TIME_WAIT mini socks: allocation from a closing sock, the swap into the
// hash tables in its place, their references, and their removal from the
// tables when they die (the death row that decides when is inet_twdr.cpp).
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// TCP is the only protocol with time-wait socks.
timewait_sock_ops* twsk_ops() { return &tcp_timewait_sock_ops; }

void inet_twsk_free(tw_sock* tw) {
  timewait_sock_ops* ops = twsk_ops();
  if (ops->twsk_destructor) ops->twsk_destructor(reinterpret_cast<sock*>(tw));
  kmem_cache_free(ops->twsk_slab, tw);
}

}  // namespace

tw_sock* inet_twsk_alloc(const sock* sk, int state) {
  timewait_sock_ops* ops = twsk_ops();
  if (!ops->twsk_slab)
    ops->twsk_slab = kmem_cache_create(ops->twsk_slab_name, ops->twsk_obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ops->twsk_slab) return nullptr;
  auto* tw = static_cast<tw_sock*>(kmem_cache_zalloc(ops->twsk_slab, GFP_ATOMIC));
  if (!tw) return nullptr;
  const inet_sock* inet = inet_sk(sk);
  tw->skc_daddr = sk->skc_daddr;
  tw->skc_rcv_saddr = sk->skc_rcv_saddr;
  tw->skc_hash = sk->skc_hash;
  tw->skc_dport = sk->skc_dport;
  tw->skc_num = sk->skc_num;
  tw->sk_family = sk->sk_family;
  tw->sk_state = TCP_TIME_WAIT;
  tw->sk_reuse = sk->sk_reuse;
  tw->sk_bound_dev_if = sk->sk_bound_dev_if;
  tw->sk_prot = sk->sk_prot;
  tw->sk_net = sk->sk_net;
  tw->tw_substate = static_cast<u8>(state);
  tw->tw_sport = inet->inet_sport;
  tw->tw_tos = inet->tos;
  tw->tw_transparent = inet->transparent;
  INIT_HLIST_NODE(&tw->tw_death_node);
  // Nobody may find it before it is complete: the hash dance raises the count.
  atomic_set(&tw->tw_refcnt, 0);
  return tw;
}

void inet_twsk_put(tw_sock* tw) {
  if (atomic_dec_return(&tw->tw_refcnt) == 0) inet_twsk_free(tw);
}

int inet_twsk_unhash(tw_sock* tw) {
  if (hlist_unhashed(&tw->tw_node)) return 0;
  hlist_del_init(&tw->tw_node);
  return 1;
}

int inet_twsk_bind_unhash(tw_sock* tw, inet_hashinfo* hashinfo) {
  inet_bind_bucket* tb = tw->tw_tb;
  if (!tb) return 0;
  hlist_del_init(&tw->tw_bind_node);
  tb->num_owners--;
  tw->tw_tb = nullptr;
  inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
  return 1;
}

void __inet_twsk_hashdance(tw_sock* tw, sock* sk, inet_hashinfo* hashinfo) {
  // The port: tw joins the owners of sk's bucket.
  bind_slot* bhead = &hashinfo->bhash[inet_bhashfn(hashinfo, inet_num(sk))];
  spin_lock(&bhead->lock);
  tw->tw_tb = inet_csk(sk)->bind_bucket;
  if (tw->tw_tb) {
    hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
    tw->tw_tb->num_owners++;
  }
  spin_unlock(&bhead->lock);
  // The identity: tw goes on the TIME_WAIT chain, sk leaves the established one.
  established_slot* ehead = inet_ehash_bucket_of(hashinfo, sk->skc_hash);
  spinlock* lock = inet_ehash_lockp(hashinfo, sk->skc_hash);
  spin_lock(lock);
  hlist_add_head(&tw->tw_node, &ehead->twchain);
  if (!hlist_unhashed(&sk->sk_node)) {
    hlist_del_init(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  }
  // The established table, the bucket and the caller; raised before the
  // lock goes, so a lookup never meets a hashed mini sock with count 0.
  atomic_add(tw->tw_tb ? 3 : 2, &tw->tw_refcnt);
  spin_unlock(lock);
}

void __inet_twsk_kill(tw_sock* tw, inet_hashinfo* hashinfo) {
  spinlock* lock = inet_ehash_lockp(hashinfo, tw->skc_hash);
  spin_lock(lock);
  int drop = inet_twsk_unhash(tw);
  spin_unlock(lock);
  bind_slot* bhead = &hashinfo->bhash[inet_bhashfn(hashinfo, tw->skc_num)];
  spin_lock(&bhead->lock);
  drop += inet_twsk_bind_unhash(tw, hashinfo);
  spin_unlock(&bhead->lock);
  while (drop--) inet_twsk_put(tw);
}

namespace {

// A mini sock of the family in slot whose namespace has no users left,
// with a reference; null when the slot holds none.
tw_sock* orphaned_tw_in_slot(inet_hashinfo* hashinfo, u32 slot, int family) {
  established_slot* head = &hashinfo->ehash[slot];
  spinlock* lock = inet_ehash_lockp(hashinfo, slot);
  spin_lock_bh(lock);
  sock* sk;
  hlist_for_each_entry(sk, &head->twchain, sk_node) {
    tw_sock* tw = inet_twsk(sk);
    if (tw->sk_family != family || atomic_read(&tw->sk_net->count) != 0) continue;
    atomic_inc(&tw->tw_refcnt);  // hashed, so never from 0
    spin_unlock_bh(lock);
    return tw;
  }
  spin_unlock_bh(lock);
  return nullptr;
}

}  // namespace

void inet_twsk_purge(inet_hashinfo* hashinfo, inet_twdr* dr, int family) {
  for (u32 slot = 0; slot <= hashinfo->ehash_mask; ++slot) {
    while (tw_sock* tw = orphaned_tw_in_slot(hashinfo, slot, family)) {
      local_bh_disable();
      inet_twsk_deschedule(tw, dr);
      local_bh_enable();
      inet_twsk_put(tw);
    }
  }
}

}  // namespace zelvo
