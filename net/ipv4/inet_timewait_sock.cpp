// TIME_WAIT mini socks: allocation from a closing sock, the swap into the
// hash tables in its place, their references, and their death when their
// time runs out.
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

kmem_cache* tw_cachep;

void inet_twsk_free(tw_sock* tw) { kmem_cache_free(tw_cachep, tw); }

void tw_timer_handler(unsigned long data) {
  auto* tw = reinterpret_cast<tw_sock*>(data);
  inet_timewait_death_row* dr = tw->tw_dr;
  spin_lock(&dr->death_lock);
  dr->tw_count--;
  spin_unlock(&dr->death_lock);
  int drop = inet_twsk_unhash(tw);
  drop += inet_twsk_bind_unhash(tw, dr->hashinfo);
  drop++;  // the death row's own reference
  while (drop-- > 1) atomic_dec_return(&tw->tw_refcnt);
  inet_twsk_put(tw);
}

}  // namespace

tw_sock* inet_twsk_alloc(const sock* sk, int state) {
  if (!tw_cachep) tw_cachep = kmem_cache_create("tw_sock_TCP", sizeof(tw_sock), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!tw_cachep) return nullptr;
  auto* tw = static_cast<tw_sock*>(kmem_cache_zalloc(tw_cachep, GFP_ATOMIC));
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
  setup_timer(&tw->tw_timer, tw_timer_handler, reinterpret_cast<unsigned long>(tw));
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
  inet_bind_hashbucket* bhead = &hashinfo->bhash[inet_bhashfn(hashinfo, inet_num(sk))];
  spin_lock(&bhead->lock);
  tw->tw_tb = inet_csk(sk)->icsk_bind_hash;
  if (tw->tw_tb) {
    hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
    tw->tw_tb->num_owners++;
  }
  spin_unlock(&bhead->lock);
  // The identity: tw goes on the TIME_WAIT chain, sk leaves the established one.
  inet_ehash_bucket* ehead = inet_ehash_bucket_of(hashinfo, sk->skc_hash);
  spinlock* lock = inet_ehash_lockp(hashinfo, sk->skc_hash);
  spin_lock(lock);
  hlist_add_head(&tw->tw_node, &ehead->twchain);
  if (!hlist_unhashed(&sk->sk_node)) {
    hlist_del_init(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  }
  atomic_add(tw->tw_tb ? 2 : 1, &tw->tw_refcnt);  // the established table and the bucket
  spin_unlock(lock);
}

void inet_twsk_schedule(tw_sock* tw, inet_timewait_death_row* dr, u32 timeo) {
  tw->tw_dr = dr;
  tw->tw_ttd = jiffies + timeo;
  spin_lock(&dr->death_lock);
  if (!timer_pending(&tw->tw_timer)) {
    atomic_inc(&tw->tw_refcnt);
    dr->tw_count++;
  }
  mod_timer(&tw->tw_timer, tw->tw_ttd);
  spin_unlock(&dr->death_lock);
}

void inet_twsk_deschedule(tw_sock* tw, inet_timewait_death_row* dr) {
  spin_lock(&dr->death_lock);
  bool was = del_timer(&tw->tw_timer);
  if (was) dr->tw_count--;
  spin_unlock(&dr->death_lock);
  int drop = inet_twsk_unhash(tw) + inet_twsk_bind_unhash(tw, dr->hashinfo) + (was ? 1 : 0);
  while (drop--) inet_twsk_put(tw);
}

}  // namespace zelvo
