// The TCP metrics cache: per remote address, what earlier connections
// learned about the path (RTT, its variance, slow-start threshold, window,
// reordering) and the client's Fast Open state. Connections read it when
// they become established and write it when they close; user space reads
// and flushes it through the generic netlink family "tcp_metrics".
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/genetlink.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/nlattr.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

int sysctl_tcp_no_metrics_save;
u32 tcp_metrics_hash_slots;

namespace {

constexpr u32 TCP_METRICS_TIMEOUT = 60 * 60 * 1000;  // jiffies before an entry is refilled from its route
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
constexpr u16 AF_INET6_FAMILY = 10;

// Route metric slots (the value of slot k is at index k - 1) and the bit
// each cached metric has in the route's lock word.
enum : int { RTAX_LOCK = 1, RTAX_RTT = 4, RTAX_RTTVAR = 5, RTAX_SSTHRESH = 6, RTAX_CWND = 7, RTAX_REORDERING = 9,
             RTAX_RTO_MIN = 13 };
constexpr int route_slot[TCP_METRIC_MAX] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND, RTAX_REORDERING};

u32 route_metric(const dst_entry* dst, int slot) { return dst_metrics_ptr(dst)[slot - 1]; }
bool route_locked(const dst_entry* dst, int slot) { return route_metric(dst, RTAX_LOCK) & (1u << slot); }

struct tcp_metrics_table {
  tcp_metrics_entry** hash;
  u32 hash_log;
  bool vmalloced;
};

int tcp_metrics_net_id;
spinlock tcp_metrics_lock;
seqlock_t fastopen_seqlock;

tcp_metrics_table* table_of(net* n) { return static_cast<tcp_metrics_table*>(net_generic_ptr(n, tcp_metrics_net_id)); }

u32 addr_hash(const tcp_metrics_addr& a, u32 log) {
  u32 h = a.family == AF_INET ? a.a[0] : a.a[0] ^ a.a[1] ^ a.a[2] ^ a.a[3];
  return (h * 0x9E370001u) >> (32 - log);
}

bool addr_same(const tcp_metrics_addr& x, const tcp_metrics_addr& y) {
  if (x.family != y.family) return false;
  return !memcmp(x.a, y.a, x.family == AF_INET ? 4 : 16);
}

bool metric_locked(const tcp_metrics_entry* tm, int i) { return tm->locked & (1u << i); }

void fill_from_route(tcp_metrics_entry* tm, const dst_entry* dst) {
  tm->stamp = jiffies;
  u32 locked = 0;
  for (int i = 0; i < TCP_METRIC_MAX; ++i) {
    if (dst && route_locked(dst, route_slot[i])) locked |= 1u << i;
    tm->values[i] = dst ? route_metric(dst, route_slot[i]) : 0;
  }
  tm->locked = locked;
  tm->ts_value = 0;
  tm->ts_stamp = 0;
  tm->fo_mss = 0;
  tm->fo_syn_losses = 0;
  tm->fo_cookie.len = 0;
}

// The entry found, refilled from the route when it is an hour old.
tcp_metrics_entry* fresh(tcp_metrics_entry* tm, const dst_entry* dst) {
  if (tm && static_cast<s32>(jiffies - (tm->stamp + TCP_METRICS_TIMEOUT)) > 0) fill_from_route(tm, dst);
  return tm;
}

tcp_metrics_entry* lookup(tcp_metrics_table* t, const tcp_metrics_addr& a, u32 hash, int* depth) {
  int d = 0;
  tcp_metrics_entry* tm = rcu_dereference(t->hash[hash]);
  for (; tm; tm = rcu_dereference(tm->next), ++d)
    if (addr_same(tm->peer_addr, a)) break;
  if (depth) *depth = d;
  return tm;
}

// A new entry for the address, or the oldest of a long chain taken over.
tcp_metrics_entry* create_entry(tcp_metrics_table* t, const tcp_metrics_addr& a, u32 hash, const dst_entry* dst) {
  spin_lock_bh(&tcp_metrics_lock);
  int depth;
  tcp_metrics_entry* tm = lookup(t, a, hash, &depth);
  if (tm) {
    fresh(tm, dst);
  } else if (depth > TCP_METRICS_RECLAIM_DEPTH) {
    tm = t->hash[hash];
    for (tcp_metrics_entry* e = tm->next; e; e = e->next)
      if (static_cast<s32>(e->stamp - tm->stamp) < 0) tm = e;
    tm->peer_addr = a;
    fill_from_route(tm, dst);
  } else {
    tm = static_cast<tcp_metrics_entry*>(kmalloc(sizeof(tcp_metrics_entry), GFP_ATOMIC));
    if (tm) {
      tm->peer_addr = a;
      tm->fo_last_loss = 0;
      fill_from_route(tm, dst);
      tm->next = t->hash[hash];
      rcu_assign_pointer(t->hash[hash], tm);
    }
  }
  spin_unlock_bh(&tcp_metrics_lock);
  return tm;
}

bool sock_addr(sock* sk, tcp_metrics_addr* a) {
  if (sk->sk_family != AF_INET) return false;
  *a = {};
  a->family = AF_INET;
  a->a[0] = inet_daddr(sk);
  return true;
}

// The socket's entry (looked up, or made when create is set); under RCU.
tcp_metrics_entry* tcp_get_metrics(sock* sk, const dst_entry* dst, bool create) {
  tcp_metrics_addr a;
  if (!sock_addr(sk, &a)) return nullptr;
  tcp_metrics_table* t = table_of(sock_net(sk));
  u32 hash = addr_hash(a, t->hash_log);
  tcp_metrics_entry* tm = fresh(lookup(t, a, hash, nullptr), dst);
  if (!tm && create) tm = create_entry(t, a, hash, dst);
  return tm;
}

// The cache keeps a peer timestamp's age against the wall clock in
// seconds; socks keep theirs against the timestamp clock.
u32 cache_stamp(s32 sock_stamp) { return get_seconds() - static_cast<u32>(tcp_ts_seconds() - sock_stamp); }
s32 sock_stamp(u32 cache_stamp) { return tcp_ts_seconds() - static_cast<s32>(get_seconds() - cache_stamp); }
constexpr u32 TCP_PAWS_MSL = 60;  // seconds a remembered timestamp stays authoritative

// Stores a peer timestamp unless the entry holds a newer one that is
// still authoritative; whether it was stored.
bool remember(tcp_metrics_entry* tm, u32 ts, s32 stamp) {
  u32 when = cache_stamp(stamp);
  if (static_cast<s32>(tm->ts_value - ts) <= 0 ||
      (static_cast<s32>(get_seconds() - tm->ts_stamp) > static_cast<s32>(TCP_PAWS_MSL) &&
       static_cast<s32>(tm->ts_stamp - when) <= 0)) {
    tm->ts_value = ts;
    tm->ts_stamp = when;
    return true;
  }
  return false;
}

void tcp_init_rto(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  u32 rto = (tp->smoothed_rtt >> 3) + tp->rtt_variance;
  inet_csk(sk)->icsk_rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

void confirm_host_route(dst_entry* dst) {
  if (dst->flags & DST_HOST) dst->pending_confirm = 1;
}

}  // namespace

void tcp_update_metrics(sock* sk) {
  dst_entry* dst = sk->sk_dst_cache;
  if (sysctl_tcp_no_metrics_save || !dst) return;
  tcp_sock* tp = tcp_sk(sk);
  confirm_host_route(dst);
  rcu_read_lock();
  if (inet_csk(sk)->icsk_backoff || !tp->smoothed_rtt) {
    // The RTT measured is not to be trusted: the stored one is forgotten.
    tcp_metrics_entry* tm = tcp_get_metrics(sk, dst, false);
    if (tm && !metric_locked(tm, TCP_METRIC_RTT)) tm->values[TCP_METRIC_RTT] = 0;
    rcu_read_unlock();
    return;
  }
  tcp_metrics_entry* tm = tcp_get_metrics(sk, dst, true);
  if (!tm) {
    rcu_read_unlock();
    return;
  }
  u32* v = tm->values;
  s32 m = static_cast<s32>(v[TCP_METRIC_RTT] - tp->smoothed_rtt);
  // Larger RTTs are taken at once, smaller ones decay towards the sample.
  if (!metric_locked(tm, TCP_METRIC_RTT))
    v[TCP_METRIC_RTT] = m <= 0 ? tp->smoothed_rtt : v[TCP_METRIC_RTT] - static_cast<u32>(m >> 3);
  if (!metric_locked(tm, TCP_METRIC_RTTVAR)) {
    u32 d = static_cast<u32>(m < 0 ? -m : m) >> 1;
    if (d < tp->rtt_deviation) d = tp->rtt_deviation;
    u32 var = v[TCP_METRIC_RTTVAR];
    v[TCP_METRIC_RTTVAR] = d >= var ? d : var - ((var - d) >> 2);
  }
  bool ssthresh_free = !metric_locked(tm, TCP_METRIC_SSTHRESH), cwnd_free = !metric_locked(tm, TCP_METRIC_CWND);
  if (tp->ssthresh >= TCP_INFINITE_SSTHRESH) {
    // Still in the initial slow start.
    u32 half = tp->cwnd >> 1;
    if (ssthresh_free && v[TCP_METRIC_SSTHRESH] && half > v[TCP_METRIC_SSTHRESH]) v[TCP_METRIC_SSTHRESH] = half;
    if (cwnd_free && tp->cwnd > v[TCP_METRIC_CWND]) v[TCP_METRIC_CWND] = tp->cwnd;
  } else if (tp->cwnd > tp->ssthresh && inet_csk(sk)->ca_state == CA_OPEN) {
    // Congestion avoidance: the window is about right.
    if (ssthresh_free) v[TCP_METRIC_SSTHRESH] = (tp->cwnd >> 1) > tp->ssthresh ? tp->cwnd >> 1 : tp->ssthresh;
    if (cwnd_free) v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->cwnd) >> 1;
  } else {
    // The window was cut: only the threshold is a fair guess.
    if (cwnd_free) v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->ssthresh) >> 1;
    if (ssthresh_free && v[TCP_METRIC_SSTHRESH] && tp->ssthresh > v[TCP_METRIC_SSTHRESH])
      v[TCP_METRIC_SSTHRESH] = tp->ssthresh;
    if (!metric_locked(tm, TCP_METRIC_REORDERING) && v[TCP_METRIC_REORDERING] < tp->reorder_degree &&
        tp->reorder_degree != static_cast<u32>(sysctl_tcp_reordering))
      v[TCP_METRIC_REORDERING] = tp->reorder_degree;
  }
  tm->stamp = jiffies;
  rcu_read_unlock();
}

void tcp_init_metrics(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  dst_entry* dst = sk->sk_dst_cache;
  u32 rtt = 0;
  if (dst) {
    confirm_host_route(dst);
    rcu_read_lock();
    if (tcp_metrics_entry* tm = tcp_get_metrics(sk, dst, true)) {
      const u32* v = tm->values;
      if (metric_locked(tm, TCP_METRIC_CWND)) tp->cwnd_limit = v[TCP_METRIC_CWND];
      if (v[TCP_METRIC_SSTHRESH]) {
        tp->ssthresh = v[TCP_METRIC_SSTHRESH];
        if (tp->ssthresh > tp->cwnd_limit) tp->ssthresh = tp->cwnd_limit;
      } else {
        tp->ssthresh = TCP_INFINITE_SSTHRESH;
      }
      // No entry records reordering 0: that is "nothing learned".
      if (v[TCP_METRIC_REORDERING] && v[TCP_METRIC_REORDERING] != tp->reorder_degree)
        tp->reorder_degree = static_cast<u8>(v[TCP_METRIC_REORDERING] < 127 ? v[TCP_METRIC_REORDERING] : 127);
      rtt = v[TCP_METRIC_RTT];
      if (rtt && tp->smoothed_rtt) {
        // A larger RTT learned before is trusted over the handshake's sample.
        if (rtt > tp->smoothed_rtt) {
          tp->smoothed_rtt = rtt;
          tp->rtt_period_seq = tp->send_next;
        }
        u32 var = v[TCP_METRIC_RTTVAR];
        if (var > tp->rtt_deviation) {
          u32 rto_min = route_locked(dst, RTAX_RTO_MIN) ? route_metric(dst, RTAX_RTO_MIN) : TCP_RTO_MIN;
          tp->rtt_deviation = var;
          tp->rtt_deviation_max = tp->rtt_variance = var > rto_min ? var : rto_min;
        }
        tcp_init_rto(sk);
      }
    }
    rcu_read_unlock();
  }
  if (!tp->smoothed_rtt) {
    // No RTT from the handshake: the conservative 3 s until one is measured.
    tp->rtt_deviation = tp->rtt_deviation_max = tp->rtt_variance = 3000;
    inet_csk(sk)->icsk_rto = 3000;
  }
  tp->cwnd = tp->retrans_total > 1 ? 1 : tcp_init_cwnd(tp, dst);
  tp->cwnd_stamp = jiffies;
}

// ---- Fast Open state of a client ------------------------------------------------------

void tcp_fastopen_cache_get(sock* sk, u16* mss, tcp_fastopen_cookie* cookie, int* syn_loss, u32* last_syn_loss) {
  rcu_read_lock();
  if (tcp_metrics_entry* tm = tcp_get_metrics(sk, sk->sk_dst_cache, false)) {
    u32 seq;
    do {
      seq = read_seqbegin(&fastopen_seqlock);
      if (tm->fo_mss) *mss = tm->fo_mss;
      *cookie = tm->fo_cookie;
      *syn_loss = tm->fo_syn_losses;
      *last_syn_loss = *syn_loss ? tm->fo_last_loss : 0;
    } while (read_seqretry(&fastopen_seqlock, seq));
  }
  rcu_read_unlock();
}

void tcp_fastopen_cache_set(sock* sk, u16 mss, const tcp_fastopen_cookie* cookie, bool syn_lost) {
  rcu_read_lock();
  if (tcp_metrics_entry* tm = tcp_get_metrics(sk, sk->sk_dst_cache, true)) {
    local_bh_disable();
    write_seqlock(&fastopen_seqlock);
    tm->fo_mss = mss;
    if (cookie && cookie->len > 0) tm->fo_cookie = *cookie;
    if (syn_lost) {
      tm->fo_syn_losses = static_cast<u16>((tm->fo_syn_losses + 1) & 0x3ff);
      tm->fo_last_loss = jiffies;
    } else {
      tm->fo_syn_losses = 0;
    }
    write_sequnlock(&fastopen_seqlock);
    local_bh_enable();
  }
  rcu_read_unlock();
}

tcp_metrics_entry* tcp_metrics_find(net* n, u32 daddr) {
  tcp_metrics_addr a{};
  a.family = AF_INET;
  a.a[0] = daddr;
  tcp_metrics_table* t = table_of(n);
  return lookup(t, a, addr_hash(a, t->hash_log), nullptr);
}

// ---- The generic netlink family ---------------------------------------------------------

namespace {

enum : int {
  TCP_METRICS_ATTR_ADDR_IPV4 = 1,
  TCP_METRICS_ATTR_ADDR_IPV6,
  TCP_METRICS_ATTR_AGE,
  TCP_METRICS_ATTR_TW_TSVAL,
  TCP_METRICS_ATTR_TW_TS_STAMP,
  TCP_METRICS_ATTR_VALS,
  TCP_METRICS_ATTR_FOPEN_MSS,
  TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
  TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
  TCP_METRICS_ATTR_FOPEN_COOKIE,
  TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_FOPEN_COOKIE,
};
enum : u8 { TCP_METRICS_CMD_GET = 1, TCP_METRICS_CMD_DEL = 2 };

const nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    {NLA_U32, 0},
    {NLA_BINARY, 16},
};

genl_family tcp_metrics_nl_family = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = true,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops_list = {},
    .family_list = {},
    .mcast_groups = {},
};

int fill_info(sk_buff* msg, const tcp_metrics_entry* tm) {
  if (tm->peer_addr.family == AF_INET) {
    if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV4, 4, tm->peer_addr.a) < 0) return -EMSGSIZE;
  } else if (tm->peer_addr.family == AF_INET6_FAMILY) {
    if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->peer_addr.a) < 0) return -EMSGSIZE;
  } else {
    return -EAFNOSUPPORT;
  }
  if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, static_cast<u64>(jiffies - tm->stamp)) < 0) return -EMSGSIZE;
  if (tm->ts_stamp) {
    if (nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->ts_value) < 0 ||
        nla_put_u32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, get_seconds() - tm->ts_stamp) < 0)
      return -EMSGSIZE;
  }
  nlattr* nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
  if (!nest) return -EMSGSIZE;
  int n = 0;
  for (int i = 0; i < TCP_METRIC_MAX; ++i) {
    if (!tm->values[i]) continue;
    if (nla_put_u32(msg, i + 1, tm->values[i]) < 0) return -EMSGSIZE;
    n++;
  }
  if (n) nla_nest_end(msg, nest);
  else nla_nest_cancel(msg, nest);

  u16 mss, losses;
  u32 last_loss;
  tcp_fastopen_cookie cookie;
  u32 seq;
  do {
    seq = read_seqbegin(&fastopen_seqlock);
    mss = tm->fo_mss;
    losses = tm->fo_syn_losses;
    last_loss = tm->fo_last_loss;
    cookie = tm->fo_cookie;
  } while (read_seqretry(&fastopen_seqlock, seq));
  if (mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, mss) < 0) return -EMSGSIZE;
  if (losses && (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, losses) < 0 ||
                 nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, static_cast<u64>(jiffies - last_loss)) < 0))
    return -EMSGSIZE;
  if (cookie.len > 0 && nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, cookie.len, cookie.val) < 0) return -EMSGSIZE;
  return 0;
}

int dump_info(sk_buff* skb, netlink_callback* cb, const tcp_metrics_entry* tm) {
  void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                          TCP_METRICS_CMD_GET);
  if (!hdr) return -EMSGSIZE;
  nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
  int err = fill_info(skb, tm);
  if (err < 0) {
    nlmsg_cancel(skb, nlh);
    return err;
  }
  return nlmsg_end(skb, nlh);
}

int nl_dump(sk_buff* skb, netlink_callback* cb) {
  tcp_metrics_table* t = table_of(sock_net(skb->sk));
  u32 max_rows = 1u << t->hash_log;
  u32 row = static_cast<u32>(cb->args[0]);
  int s_col = cb->args[1], col = s_col;
  for (; row < max_rows; ++row, s_col = 0) {
    rcu_read_lock();
    col = 0;
    for (tcp_metrics_entry* tm = rcu_dereference(t->hash[row]); tm; tm = rcu_dereference(tm->next), ++col) {
      if (col < s_col) continue;
      if (dump_info(skb, cb, tm) < 0) {
        rcu_read_unlock();
        goto done;
      }
    }
    rcu_read_unlock();
  }
done:
  cb->args[0] = static_cast<s32>(row);
  cb->args[1] = col;
  return static_cast<int>(skb->len);
}

// The address of a request: 0, or a negative error.
int parse_nl_addr(genl_info* info, tcp_metrics_addr* a, bool* found) {
  *a = {};
  *found = true;
  if (nlattr* nla = info->attrs[TCP_METRICS_ATTR_ADDR_IPV4]) {
    a->family = AF_INET;
    a->a[0] = nla_get_u32(nla);
    return 0;
  }
  if (nlattr* nla = info->attrs[TCP_METRICS_ATTR_ADDR_IPV6]) {
    if (nla_len(nla) != 16) return -EINVAL;
    a->family = AF_INET6_FAMILY;
    memcpy(a->a, nla_data(nla), 16);
    return 0;
  }
  *found = false;
  return -EAFNOSUPPORT;
}

int nl_cmd_get(sk_buff* skb, genl_info* info) {
  tcp_metrics_addr a;
  bool found;
  int ret = parse_nl_addr(info, &a, &found);
  if (ret < 0) return ret;
  sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void* reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0, TCP_METRICS_CMD_GET);
  if (!reply) {
    kfree_skb(msg);
    return -EMSGSIZE;
  }
  nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(reply) - GENL_HDRLEN - NLMSG_HDRLEN);
  tcp_metrics_table* t = table_of(sock_net(skb->sk));
  ret = -ESRCH;
  rcu_read_lock();
  if (tcp_metrics_entry* tm = lookup(t, a, addr_hash(a, t->hash_log), nullptr)) ret = fill_info(msg, tm);
  rcu_read_unlock();
  if (ret < 0) {
    kfree_skb(msg);
    return ret;
  }
  nlmsg_end(msg, nlh);
  return nlmsg_unicast(sock_net(skb->sk)->genl_sock, msg, info->snd_portid);
}

void entry_free_rcu(rcu_head* head) { kfree(container_of(head, tcp_metrics_entry, rcu)); }

void flush_all(tcp_metrics_table* t) {
  u32 rows = 1u << t->hash_log;
  for (u32 row = 0; row < rows; ++row) {
    spin_lock_bh(&tcp_metrics_lock);
    tcp_metrics_entry* tm = t->hash[row];
    if (tm) rcu_assign_pointer(t->hash[row], static_cast<tcp_metrics_entry*>(nullptr));
    spin_unlock_bh(&tcp_metrics_lock);
    while (tm) {
      tcp_metrics_entry* next = tm->next;
      call_rcu(&tm->rcu, entry_free_rcu);
      tm = next;
    }
  }
}

int nl_cmd_del(sk_buff* skb, genl_info* info) {
  tcp_metrics_addr a;
  bool found;
  int ret = parse_nl_addr(info, &a, &found);
  tcp_metrics_table* t = table_of(sock_net(skb->sk));
  if (!found) {
    flush_all(t);
    return 0;
  }
  if (ret < 0) return ret;
  u32 hash = addr_hash(a, t->hash_log);
  spin_lock_bh(&tcp_metrics_lock);
  tcp_metrics_entry** pp = &t->hash[hash];
  tcp_metrics_entry* tm = *pp;
  for (; tm; pp = &tm->next, tm = *pp) {
    if (addr_same(tm->peer_addr, a)) {
      rcu_assign_pointer(*pp, tm->next);
      break;
    }
  }
  spin_unlock_bh(&tcp_metrics_lock);
  if (!tm) return -ESRCH;
  call_rcu(&tm->rcu, entry_free_rcu);
  return 0;
}

}  // namespace

void tcp_metrics_flush(net* n) { flush_all(table_of(n)); }

namespace {

genl_ops tcp_metrics_nl_ops[] = {
    {TCP_METRICS_CMD_GET, 0, GENL_ADMIN_PERM, tcp_metrics_nl_policy, nl_cmd_get, nl_dump, nullptr, {}},
    {TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM, tcp_metrics_nl_policy, nl_cmd_del, nullptr, nullptr, {}},
};

// ---- Per namespace and start-up ------------------------------------------------------------

int tcp_net_metrics_init(net* n) {
  tcp_metrics_table* t = table_of(n);
  u32 slots = tcp_metrics_hash_slots;
  if (!slots) slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
  u32 log = 0;
  while ((1u << log) < slots && log < 31) ++log;
  size_t size = sizeof(tcp_metrics_entry*) << log;
  t->vmalloced = false;
  t->hash = static_cast<tcp_metrics_entry**>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
  if (!t->hash) {
    t->hash = static_cast<tcp_metrics_entry**>(vzalloc(size));
    t->vmalloced = true;
  }
  if (!t->hash) return -ENOMEM;
  t->hash_log = log;
  return 0;
}

void tcp_net_metrics_exit(net* n) {
  tcp_metrics_table* t = table_of(n);
  for (u32 row = 0; row < (1u << t->hash_log); ++row) {
    for (tcp_metrics_entry* tm = t->hash[row]; tm;) {
      tcp_metrics_entry* next = tm->next;
      kfree(tm);
      tm = next;
    }
  }
  if (t->vmalloced) vfree(t->hash);
  else kfree(t->hash);
  t->hash = nullptr;
}

pernet_operations tcp_net_metrics_ops = {
    .list = {},
    .init = tcp_net_metrics_init,
    .exit = tcp_net_metrics_exit,
    .exit_batch = nullptr,
    .id = &tcp_metrics_net_id,
    .size = sizeof(tcp_metrics_table),
};

int set_tcpmhash_entries(char* str) {
  if (!str) return 0;
  unsigned long v;
  if (_kstrtoul(str, 0, &v) == 0) tcp_metrics_hash_slots = static_cast<u32>(v);
  return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

}  // namespace

int tcp_metrics_init() {
  if (tcp_metrics_net_id) return 0;  // once
  spin_lock_init(&tcp_metrics_lock);
  seqlock_init(&fastopen_seqlock);
  int ret = register_pernet_subsys(&tcp_net_metrics_ops);
  if (ret < 0) return ret;
  ret = genl_register_family_with_ops(&tcp_metrics_nl_family, tcp_metrics_nl_ops,
                                      sizeof tcp_metrics_nl_ops / sizeof tcp_metrics_nl_ops[0]);
  if (ret < 0) unregister_pernet_subsys(&tcp_net_metrics_ops);
  return ret;
}

bool tcp_remember_stamp(sock* sk) {
  dst_entry* dst = sk->sk_dst_cache;
  if (!dst) return false;
  rcu_read_lock();
  tcp_metrics_entry* tm = tcp_get_metrics(sk, dst, true);
  const tcp_sock* tp = tcp_sk(sk);
  bool stored = tm && remember(tm, tp->rx_opt.peer_ts_recent, tp->rx_opt.peer_ts_stamp);
  rcu_read_unlock();
  return stored;
}

bool tcp_tw_remember_stamp(tw_sock* tw) {
  rcu_read_lock();
  tcp_metrics_entry* tm = tcp_metrics_find(tw->sk_net, tw->skc_daddr);
  bool stored = tm && remember(tm, tcp_twsk(tw)->tw_peer_ts, tcp_twsk(tw)->tw_peer_ts_stamp);
  rcu_read_unlock();
  return stored;
}

void tcp_fetch_timewait_stamp(sock* sk, dst_entry* dst) {
  rcu_read_lock();
  tcp_metrics_entry* tm = tcp_get_metrics(sk, dst, true);
  if (tm && tm->ts_stamp && get_seconds() - tm->ts_stamp <= TCP_PAWS_MSL) {
    tcp_sock* tp = tcp_sk(sk);
    tp->rx_opt.peer_ts_stamp = sock_stamp(tm->ts_stamp);
    tp->rx_opt.peer_ts_recent = tm->ts_value;
  }
  rcu_read_unlock();
}

bool tcp_peer_is_proven(sock* listener, u32 raddr, u32 tsval, dst_entry* dst, bool paws) {
  if (!dst) return false;
  rcu_read_lock();
  tcp_metrics_entry* tm = fresh(tcp_metrics_find(sock_net(listener), raddr), dst);
  bool proven;
  if (paws) {
    proven = !(tm && tm->ts_stamp && get_seconds() - tm->ts_stamp < TCP_PAWS_MSL &&
               static_cast<s32>(tm->ts_value - tsval) > 1);
  } else {
    proven = tm && tm->values[TCP_METRIC_RTT] && tm->ts_stamp;
  }
  rcu_read_unlock();
  return proven;
}

}  // namespace zelvo
