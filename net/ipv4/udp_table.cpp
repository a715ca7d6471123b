// UDP's port tables: binding a sock to a given or automatic port, unbinding,
// moving it when its bound address changes, and finding the sock a datagram
// is for. Every sock sits on two chains: one by local port, one by a hash of
// local address and port. A port that many socks share (many addresses, or
// many connected socks on one server port) makes a long port chain; then
// the shorter address chain is searched instead.
#include <zelvo/bug.h>
#include <zelvo/jhash.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/udp.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

namespace zelvo {

extern u32 inet_ehash_secret;

namespace {

// Above this many socks a port chain gives way to an address chain.
constexpr int LONG_CHAIN = 10;

using addr_conflict_fn = bool (*)(const sock* sk, const sock* sk2);

udp_table* table_of(const sock* sk) { return sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_table : &udp_table_v4; }
udp_hash_slot* port_slot(const udp_table* t, u16 port) { return &t->hash[port & t->mask]; }
udp_hash_slot* addr_slot(const udp_table* t, u32 hash) { return &t->hash2[hash & t->mask]; }

void set_portaddr_hash(sock* sk, u16 hash) { sk->skc_hash = (sk->skc_hash & 0xFFFF) | (static_cast<u32>(hash) << 16); }
void set_port_hash(sock* sk, u16 port) { sk->skc_hash = (sk->skc_hash & 0xFFFF0000u) | port; }

kuid_t owner_uid(const sock* sk) { return sock_i_uid(const_cast<sock*>(sk)); }

// Whether sk2, already bound, keeps sk off the port: unless both allow
// reuse, both share the port under one owner, or they are bound to two
// different devices, their addresses decide.
bool socks_clash(const sock* sk, const sock* sk2, addr_conflict_fn addr_conflict) {
  if (sk2 == sk) return false;
  if (sk->sk_reuse && sk2->sk_reuse) return false;
  if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if) return false;
  if (sk->sk_reuseport && sk2->sk_reuseport && uid_eq(owner_uid(sk), owner_uid(sk2))) return false;
  return addr_conflict(sk, sk2);
}

bool port_chain_clashes(const udp_hash_slot* slot, const sock* sk, u16 port, addr_conflict_fn addr_conflict) {
  sock* sk2;
  hlist_for_each_entry(sk2, &slot->head, sk_node) {
    if (udp_port_hash(sk2) == port && socks_clash(sk, sk2, addr_conflict)) return true;
  }
  return false;
}

bool addr_chain_clashes(udp_hash_slot* slot, const sock* sk, u16 port, addr_conflict_fn addr_conflict) {
  spin_lock(&slot->lock);
  bool clash = false;
  sock* sk2;
  hlist_for_each_entry(sk2, &slot->head, sk_bind_node) {
    if (udp_port_hash(sk2) == port && socks_clash(sk, sk2, addr_conflict)) {
      clash = true;
      break;
    }
  }
  spin_unlock(&slot->lock);
  return clash;
}

// Under the port slot's lock: whether port is taken for sk. A long chain is
// checked through the address chains of sk's address and of the wildcard,
// which hold every sock that can clash with a specific address. A wildcard
// sock clashes with every address, so it always walks the port chain.
bool port_taken(const udp_table* t, udp_hash_slot* slot, const sock* sk, u16 port, addr_conflict_fn addr_conflict,
                u32 wildcard_hash) {
  if (slot->count <= LONG_CHAIN || !sk->skc_rcv_saddr) return port_chain_clashes(slot, sk, port, addr_conflict);
  udp_hash_slot* own = addr_slot(t, udp_portaddr_hash(sk) ^ port);
  if (slot->count < own->count) return port_chain_clashes(slot, sk, port, addr_conflict);
  if (addr_chain_clashes(own, sk, port, addr_conflict)) return true;
  udp_hash_slot* wild = addr_slot(t, wildcard_hash);
  return wild != own && addr_chain_clashes(wild, sk, port, addr_conflict);
}

// Under the port slot's lock: sk takes port and joins both chains.
void take_port(udp_table* t, udp_hash_slot* slot, sock* sk, u16 port) {
  inet_num(sk) = port;
  set_port_hash(sk, port);
  set_portaddr_hash(sk, static_cast<u16>(udp_portaddr_hash(sk) ^ port));
  if (!hlist_unhashed(&sk->sk_node)) return;
  sock_hold(sk);
  hlist_add_head(&sk->sk_node, &slot->head);
  slot->count++;
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
  udp_hash_slot* slot2 = addr_slot(t, udp_portaddr_hash(sk));
  spin_lock(&slot2->lock);
  hlist_add_head(&sk->sk_bind_node, &slot2->head);
  slot2->count++;
  spin_unlock(&slot2->lock);
}

// Under the slot's lock: the ports of the slot that clash with sk, one bit
// per port (a port's bit is the port shifted right by the table's log, as
// every port of the slot has the same low bits).
void mark_clashing_ports(const udp_table* t, const udp_hash_slot* slot, const sock* sk, addr_conflict_fn addr_conflict,
                         u32 map[8]) {
  memset(map, 0, 8 * sizeof(u32));
  sock* sk2;
  hlist_for_each_entry(sk2, &slot->head, sk_node) {
    if (!socks_clash(sk, sk2, addr_conflict)) continue;
    u32 bit = static_cast<u32>(udp_port_hash(sk2)) >> t->log;
    map[bit / 32] |= 1u << (bit % 32);
  }
}

// An automatic port: each slot is searched whole under one lock, its ports
// visited in an order that an odd random step spreads over the range.
int bind_automatic_port(udp_table* t, sock* sk, addr_conflict_fn addr_conflict) {
  int low, high;
  inet_get_local_port_range(&low, &high);
  const u32 remaining = static_cast<u32>(high - low + 1);
  const u32 rand = prandom_u32();
  auto first = static_cast<u16>(low + static_cast<u32>((static_cast<u64>(rand) * remaining) >> 32));
  const auto step = static_cast<u16>((rand | 1) * (t->mask + 1));
  u32 map[8];
  for (u32 n = 0; n <= t->mask; ++n, ++first) {
    udp_hash_slot* slot = port_slot(t, first);
    spin_lock_bh(&slot->lock);
    mark_clashing_ports(t, slot, sk, addr_conflict, map);
    u16 port = first;
    do {
      u32 bit = static_cast<u32>(port) >> t->log;
      if (port >= low && port <= high && !(map[bit / 32] & (1u << (bit % 32))) && !port_reserved(port)) {
        take_port(t, slot, sk, port);
        spin_unlock_bh(&slot->lock);
        return 0;
      }
      port = static_cast<u16>(port + step);
    } while (port != first);
    spin_unlock_bh(&slot->lock);
  }
  return 1;
}

}  // namespace

u32 udp4_portaddr_hash(u32 addr, u16 port) {
  u32 a = addr + JHASH_INITVAL, b = JHASH_INITVAL, c = 0;
  jhash_final(a, b, c);
  return c ^ port;
}

bool ipv4_rcv_saddr_equal(const sock* sk, const sock* sk2) {
  if (sk->skc_rcv_saddr && sk2->skc_rcv_saddr) return sk->skc_rcv_saddr == sk2->skc_rcv_saddr;
  return true;
}

// A reused sock object is cleared except for the forward links of both
// chains: a lock-free lookup that was walking a chain through the object
// when it was freed still finds its way to the end of that chain.
void sk_prot_clear_portaddr_nulls(sock* sk, int size) {
  hlist_node* node_next = sk->sk_node.next;
  hlist_node* portaddr_next = sk->sk_bind_node.next;
  memset(sk, 0, static_cast<u32>(size));
  sk->sk_node.next = node_next;
  sk->sk_bind_node.next = portaddr_next;
}

int udp_lib_get_port(sock* sk, u16 port, bool (*addr_conflict)(const sock*, const sock*), u32 wildcard_hash) {
  udp_table* t = table_of(sk);
  if (!port) return bind_automatic_port(t, sk, addr_conflict);
  udp_hash_slot* slot = port_slot(t, port);
  spin_lock_bh(&slot->lock);
  bool taken = port_taken(t, slot, sk, port, addr_conflict, wildcard_hash);
  if (!taken) take_port(t, slot, sk, port);
  spin_unlock_bh(&slot->lock);
  return taken ? 1 : 0;
}

int udp_v4_get_port(sock* sk, u16 port) {
  set_portaddr_hash(sk, static_cast<u16>(udp4_portaddr_hash(sk->skc_rcv_saddr, 0)));
  return udp_lib_get_port(sk, port, ipv4_rcv_saddr_equal, udp4_portaddr_hash(0, port));
}

void udp_lib_unhash(sock* sk) {
  if (hlist_unhashed(&sk->sk_node)) return;
  udp_table* t = table_of(sk);
  udp_hash_slot* slot = port_slot(t, udp_port_hash(sk));
  spin_lock_bh(&slot->lock);
  bool was_linked = !hlist_unhashed(&sk->sk_node);
  if (was_linked) {
    hlist_del_init(&sk->sk_node);
    slot->count--;
    inet_num(sk) = 0;
    inet_sk(sk)->inet_sport = 0;
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    udp_hash_slot* slot2 = addr_slot(t, udp_portaddr_hash(sk));
    spin_lock(&slot2->lock);
    hlist_del_init(&sk->sk_bind_node);
    slot2->count--;
    spin_unlock(&slot2->lock);
  }
  spin_unlock_bh(&slot->lock);
  if (was_linked) sock_put(sk);
}

void udp_lib_rehash(sock* sk, u16 new_hash) {
  if (hlist_unhashed(&sk->sk_node)) return;
  udp_table* t = table_of(sk);
  udp_hash_slot* slot = port_slot(t, udp_port_hash(sk));
  spin_lock_bh(&slot->lock);
  udp_hash_slot* old_slot2 = addr_slot(t, udp_portaddr_hash(sk));
  udp_hash_slot* new_slot2 = addr_slot(t, new_hash);
  set_portaddr_hash(sk, new_hash);
  if (old_slot2 != new_slot2 && !hlist_unhashed(&sk->sk_bind_node)) {
    spin_lock(&old_slot2->lock);
    hlist_del_init(&sk->sk_bind_node);
    old_slot2->count--;
    spin_unlock(&old_slot2->lock);
    spin_lock(&new_slot2->lock);
    hlist_add_head(&sk->sk_bind_node, &new_slot2->head);
    new_slot2->count++;
    spin_unlock(&new_slot2->lock);
  }
  spin_unlock_bh(&slot->lock);
}

void udp_v4_rehash(sock* sk) {
  udp_lib_rehash(sk, static_cast<u16>(udp4_portaddr_hash(sk->skc_rcv_saddr, inet_num(sk))));
}

void udp_lib_hash(sock*) { BUG(); }

namespace {

// How well a sock fits a datagram, -1 when it cannot take it: every field
// the sock fixed must match, and each such match weighs 4.
int field_score(u32 fixed, u32 seen) {
  if (!fixed) return 0;
  return fixed == seen ? 4 : -1;
}

int score_fields(const sock* sk, u32 saddr, u16 sport, int dif) {
  const int parts[] = {field_score(sk->skc_daddr, saddr), field_score(sk->skc_dport, sport),
                       field_score(static_cast<u32>(sk->sk_bound_dev_if), static_cast<u32>(dif))};
  int total = 2;
  for (int part : parts) {
    if (part < 0) return -1;
    total += part;
  }
  return total;
}

int score_on_port_chain(const sock* sk, u16 hnum, u32 saddr, u16 sport, u32 daddr, int dif) {
  if (udp_port_hash(sk) != hnum) return -1;
  int addr = field_score(sk->skc_rcv_saddr, daddr);
  if (addr < 0) return -1;
  int rest = score_fields(sk, saddr, sport, dif);
  return rest < 0 ? -1 : rest + addr;
}

int score_on_addr_chain(const sock* sk, u16 hnum, u32 saddr, u16 sport, u32 bound, int dif) {
  if (sk->skc_rcv_saddr != bound || udp_port_hash(sk) != hnum) return -1;
  return score_fields(sk, saddr, sport, dif);
}

// The best sock met so far; among equally good socks that share the port
// one is picked by a hash of the flow, so each flow keeps its sock.
struct best_sock {
  sock* sk = nullptr;
  int score = 0;
  int matches = 0;
  u32 hash = 0;

  void offer(sock* cand, int cand_score, u32 saddr, u16 sport, u32 daddr, u16 hnum) {
    if (cand_score > score) {
      sk = cand;
      score = cand_score;
      if (cand->sk_reuseport) {
        hash = jhash_3words(daddr, saddr, (static_cast<u32>(hnum) << 16) + be16_to_cpu(sport), inet_ehash_secret);
        matches = 1;
      }
    } else if (cand_score == score && sk && sk->sk_reuseport) {
      ++matches;
      if (((static_cast<u64>(hash) * static_cast<u32>(matches)) >> 32) == 0) sk = cand;
      hash = hash * 1664525u + 1013904223u;
    }
  }
};

sock* search_port_chain(udp_hash_slot* slot, u16 hnum, u32 saddr, u16 sport, u32 daddr, int dif) {
  best_sock best;
  spin_lock_bh(&slot->lock);
  sock* sk;
  hlist_for_each_entry(sk, &slot->head, sk_node) {
    best.offer(sk, score_on_port_chain(sk, hnum, saddr, sport, daddr, dif), saddr, sport, daddr, hnum);
  }
  if (best.sk) sock_hold(best.sk);
  spin_unlock_bh(&slot->lock);
  return best.sk;
}

sock* udp4_lib_lookup2(udp_hash_slot* slot2, u16 hnum, u32 saddr, u16 sport, u32 daddr, u32 bound, int dif) {
  best_sock best;
  spin_lock_bh(&slot2->lock);
  sock* sk;
  hlist_for_each_entry(sk, &slot2->head, sk_bind_node) {
    best.offer(sk, score_on_addr_chain(sk, hnum, saddr, sport, bound, dif), saddr, sport, daddr, hnum);
  }
  if (best.sk) sock_hold(best.sk);
  spin_unlock_bh(&slot2->lock);
  return best.sk;
}

}  // namespace

sock* __udp4_lib_lookup(net*, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* t) {
  const u16 hnum = be16_to_cpu(dport);
  udp_hash_slot* slot = port_slot(t, hnum);
  if (slot->count > LONG_CHAIN) {
    // A socket bound to the destination address fits better than any bound
    // to the wildcard, so its chain is searched first.
    udp_hash_slot* slot2 = addr_slot(t, udp4_portaddr_hash(daddr, hnum));
    if (slot2->count <= slot->count) {
      if (sock* sk = udp4_lib_lookup2(slot2, hnum, saddr, sport, daddr, daddr, dif)) return sk;
      udp_hash_slot* wild = addr_slot(t, udp4_portaddr_hash(0, hnum));
      if (wild->count <= slot->count) return udp4_lib_lookup2(wild, hnum, saddr, sport, daddr, 0, dif);
    }
  }
  return search_port_chain(slot, hnum, saddr, sport, daddr, dif);
}

sock* udp4_lib_lookup(net* n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
  return __udp4_lib_lookup(n, saddr, sport, daddr, dport, dif, &udp_table_v4);
}

}  // namespace zelvo
