// The connection hash tables: the established hash and its lookup, the
// listening slots with their scored lookup, the bind buckets that own local
// ports, and the choice of an ephemeral port for an outgoing connection.
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>

namespace zelvo {

extern u32 inet_ehash_secret;

namespace {

bool established_match(const sock* sk, u32 hash, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
  return sk->skc_hash == hash && sk->skc_daddr == saddr && sk->skc_rcv_saddr == daddr && sk->skc_dport == sport &&
         sk->skc_num == hnum && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

int listener_score(const sock* sk, u32 daddr, u16 hnum, int dif) {
  if (sk->skc_num != hnum) return -1;
  int score = 2;
  if (sk->skc_rcv_saddr) {
    if (sk->skc_rcv_saddr != daddr) return -1;
    score += 4;
  }
  if (sk->sk_bound_dev_if) {
    if (sk->sk_bound_dev_if != dif) return -1;
    score += 4;
  }
  return score;
}

}  // namespace

u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport) {
  return jhash_3words(laddr, faddr, (static_cast<u32>(lport) << 16) + fport, inet_ehash_secret);
}

void inet_hashinfo_init(inet_hashinfo* h) {
  atomic_set(&h->bsockets, 0);
  for (auto& slot : h->listening_hash) {
    spin_lock_init(&slot.lock);
    INIT_HLIST_HEAD(&slot.head);
  }
}

void inet_get_local_port_range(int* low, int* high) {
  *low = sysctl_local_ports[0];
  *high = sysctl_local_ports[1];
}

sock* __inet_lookup_listener(net* n, inet_hashinfo* h, u32, u16, u32 daddr, u16 hnum, int dif) {
  listen_slot* ilb = &h->listening_hash[hnum & (INET_LHTABLE_SIZE - 1)];
  spin_lock_bh(&ilb->lock);
  sock* result = nullptr;
  int hiscore = 0;
  sock* sk;
  hlist_for_each_entry(sk, &ilb->head, sk_node) {
    if (sock_net(sk) != n) continue;
    int score = listener_score(sk, daddr, hnum, dif);
    if (score > hiscore) {
      result = sk;
      hiscore = score;
    }
  }
  if (result) sock_hold(result);
  spin_unlock_bh(&ilb->lock);
  return result;
}

sock* __inet_lookup_established(net* n, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
  u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
  established_slot* head = inet_ehash_bucket_of(h, hash);
  spinlock* lock = inet_ehash_lockp(h, hash);
  spin_lock_bh(lock);
  sock* sk;
  hlist_for_each_entry(sk, &head->chain, sk_node) {
    if (sock_net(sk) == n && established_match(sk, hash, saddr, sport, daddr, hnum, dif)) goto found;
  }
  hlist_for_each_entry(sk, &head->twchain, sk_node) {
    if (sock_net(sk) == n && established_match(sk, hash, saddr, sport, daddr, hnum, dif)) goto found;
  }
  spin_unlock_bh(lock);
  return nullptr;
found:
  atomic_inc(&sk->sk_refcnt);
  spin_unlock_bh(lock);
  return sk;
}

int __inet_hash_nolisten(sock* sk, tw_sock* tw) {
  inet_hashinfo* h = &tcp_hashinfo;
  sk->skc_hash = inet_ehashfn(sk->skc_rcv_saddr, sk->skc_num, sk->skc_daddr, sk->skc_dport);
  established_slot* head = inet_ehash_bucket_of(h, sk->skc_hash);
  spinlock* lock = inet_ehash_lockp(h, sk->skc_hash);
  spin_lock(lock);
  hlist_add_head(&sk->sk_node, &head->chain);
  int twrefcnt = 0;
  if (tw) twrefcnt = inet_twsk_unhash(tw);
  spin_unlock(lock);
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
  return twrefcnt;
}

void inet_hash(sock* sk) {
  if (sk->sk_state == TCP_CLOSE) return;
  local_bh_disable();
  if (sk->sk_state != TCP_LISTEN) {
    __inet_hash_nolisten(sk, nullptr);
  } else {
    listen_slot* ilb = &tcp_hashinfo.listening_hash[sk->skc_num & (INET_LHTABLE_SIZE - 1)];
    spin_lock(&ilb->lock);
    hlist_add_head(&sk->sk_node, &ilb->head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(&ilb->lock);
  }
  local_bh_enable();
}

void inet_unhash(sock* sk) {
  if (hlist_unhashed(&sk->sk_node)) return;
  spinlock* lock;
  if (sk->sk_state == TCP_LISTEN) lock = &tcp_hashinfo.listening_hash[sk->skc_num & (INET_LHTABLE_SIZE - 1)].lock;
  else lock = inet_ehash_lockp(&tcp_hashinfo, sk->skc_hash);
  spin_lock_bh(lock);
  if (!hlist_unhashed(&sk->sk_node)) {
    hlist_del_init(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  }
  spin_unlock_bh(lock);
}

inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net*, bind_slot* head, u16 snum) {
  auto* tb = static_cast<inet_bind_bucket*>(kmem_cache_zalloc(cachep, GFP_ATOMIC));
  if (!tb) return nullptr;
  tb->port = snum;
  INIT_HLIST_HEAD(&tb->owners);
  hlist_add_head(&tb->node, &head->chain);
  return tb;
}

void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb) {
  if (!hlist_empty(&tb->owners)) return;
  hlist_del_init(&tb->node);
  kmem_cache_free(cachep, tb);
}

void inet_bind_hash(sock* sk, inet_bind_bucket* tb, u16 snum) {
  atomic_inc(&tcp_hashinfo.bsockets);
  inet_num(sk) = snum;
  hlist_add_head(&sk->sk_bind_node, &tb->owners);
  tb->num_owners++;
  inet_csk(sk)->bind_bucket = tb;
}

void inet_put_port(sock* sk) {
  inet_hashinfo* h = &tcp_hashinfo;
  local_bh_disable();
  bind_slot* head = &h->bhash[inet_bhashfn(h, inet_num(sk))];
  spin_lock(&head->lock);
  inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
  if (tb) {
    atomic_dec_return(&h->bsockets);
    hlist_del_init(&sk->sk_bind_node);
    tb->num_owners--;
    inet_csk(sk)->bind_bucket = nullptr;
    inet_num(sk) = 0;
    inet_bind_bucket_destroy(h->bind_bucket_cachep, tb);
  }
  spin_unlock(&head->lock);
  local_bh_enable();
}

int __inet_inherit_port(sock* sk, sock* child) {
  inet_hashinfo* h = &tcp_hashinfo;
  u16 port = inet_num(child);
  bind_slot* head = &h->bhash[inet_bhashfn(h, port)];
  spin_lock(&head->lock);
  inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
  if (!tb || tb->port != port) {
    tb = nullptr;
    inet_bind_bucket* it;
    hlist_for_each_entry(it, &head->chain, node) if (it->port == port) tb = it;
    if (!tb) tb = inet_bind_bucket_create(h->bind_bucket_cachep, sock_net(sk), head, port);
    if (!tb) {
      spin_unlock(&head->lock);
      return -ENOMEM;
    }
  }
  inet_bind_hash(child, tb, port);
  spin_unlock(&head->lock);
  return 0;
}

namespace {

// Whether sk may take lport towards its peer: no full sock has the same
// identity, and a TIME_WAIT one only if TCP lets go of it (returned in
// *twp with a reference, already out of the established table; with twp
// null it is killed here).
int __inet_check_established(sock* sk, u16 lport, tw_sock** twp) {
  inet_hashinfo* h = &tcp_hashinfo;
  u32 daddr = inet_rcv_saddr(sk), saddr = inet_daddr(sk);
  u16 dport = inet_dport(sk);
  int dif = sk->sk_bound_dev_if;
  u32 hash = inet_ehashfn(daddr, lport, saddr, dport);
  established_slot* head = inet_ehash_bucket_of(h, hash);
  spinlock* lock = inet_ehash_lockp(h, hash);
  spin_lock(lock);
  tw_sock* tw = nullptr;
  sock* sk2;
  hlist_for_each_entry(sk2, &head->twchain, sk_node) {
    if (sock_net(sk2) != sock_net(sk) || !established_match(sk2, hash, saddr, dport, daddr, lport, dif)) continue;
    // A TIME_WAIT sock TCP lets go of (it takes a reference then) is replaced.
    tw_sock* t = inet_twsk(sk2);
    if (!tcp_twsk_unique(sk, t, twp)) goto not_unique;
    tw = t;
    goto unique;
  }
  hlist_for_each_entry(sk2, &head->chain, sk_node) {
    if (sock_net(sk2) == sock_net(sk) && established_match(sk2, hash, saddr, dport, daddr, lport, dif))
      goto not_unique;
  }
unique:
  inet_num(sk) = lport;
  inet_sk(sk)->inet_sport = cpu_to_be16(lport);
  sk->skc_hash = hash;
  hlist_add_head(&sk->sk_node, &head->chain);
  if (tw) {
    int drop = inet_twsk_unhash(tw);
    tcp_ext_inc(TCPEXT_TWRECYCLED);
    while (drop--) atomic_dec_return(&tw->tw_refcnt);
  }
  spin_unlock(lock);
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
  if (twp) {
    *twp = tw;
  } else if (tw) {
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
  }
  return 0;
not_unique:
  spin_unlock(lock);
  return -EADDRNOTAVAIL;
}

u32 port_hint;

}  // namespace

// Hashes a connecting sock: a sock without a port gets the first free
// ephemeral one from port_offset on whose connection check_established
// accepts (it hashes the sock); a sock that chose its port is hashed by
// hash when it is alone on the port, else checked like that.
int __inet_hash_connect(inet_twdr* death_row, sock* sk, u32 port_offset,
                        int (*check_established)(sock*, u16, tw_sock**), int (*hash)(sock*, tw_sock*)) {
  inet_hashinfo* h = death_row->hashinfo;
  u16 snum = inet_num(sk);
  if (!snum) {
    int low, high;
    inet_get_local_port_range(&low, &high);
    u32 remaining = static_cast<u32>(high - low + 1);
    u32 offset = port_hint + port_offset;
    local_bh_disable();
    for (u32 i = 1; i <= remaining; ++i) {
      u16 port = static_cast<u16>(low + (i + offset) % remaining);
      if (port_reserved(port)) continue;
      bind_slot* head = &h->bhash[inet_bhashfn(h, port)];
      spin_lock(&head->lock);
      inet_bind_bucket* tb = nullptr;
      inet_bind_bucket* it;
      hlist_for_each_entry(it, &head->chain, node) if (it->port == port) tb = it;
      tw_sock* tw = nullptr;
      if (tb) {
        if (tb->fastreuse >= 0 || tb->fastreuseport >= 0 || check_established(sk, port, &tw)) {
          spin_unlock(&head->lock);
          continue;
        }
      } else {
        tb = inet_bind_bucket_create(h->bind_bucket_cachep, sock_net(sk), head, port);
        if (!tb) {
          spin_unlock(&head->lock);
          break;
        }
        tb->fastreuse = -1;
        tb->fastreuseport = -1;
        if (check_established(sk, port, &tw)) {
          inet_bind_bucket_destroy(h->bind_bucket_cachep, tb);
          spin_unlock(&head->lock);
          continue;
        }
      }
      port_hint += i;
      inet_bind_hash(sk, tb, port);
      int drop = 0;
      if (tw) drop = inet_twsk_bind_unhash(tw, h);
      spin_unlock(&head->lock);
      if (tw) {
        inet_twsk_deschedule(tw, death_row);
        while (drop--) atomic_dec_return(&tw->tw_refcnt);
        inet_twsk_put(tw);
      }
      local_bh_enable();
      return 0;
    }
    local_bh_enable();
    return -EADDRNOTAVAIL;
  }
  bind_slot* head = &h->bhash[inet_bhashfn(h, snum)];
  inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
  spin_lock_bh(&head->lock);
  if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
    hash(sk, nullptr);
    spin_unlock_bh(&head->lock);
    return 0;
  }
  spin_unlock(&head->lock);
  // The caller chose the port: a TIME_WAIT pair on it is taken over
  // whenever its peer used timestamps.
  int ret = check_established(sk, snum, nullptr);
  local_bh_enable();
  return ret;
}

int inet_hash_connect(inet_twdr* death_row, sock* sk) {
  const u32 port_offset = jhash_3words(inet_rcv_saddr(sk), inet_daddr(sk), inet_dport(sk), inet_ehash_secret);
  return __inet_hash_connect(death_row, sk, port_offset, __inet_check_established, __inet_hash_nolisten);
}

}  // namespace zelvo
