// The congestion-control framework (the list of available algorithms, the
// default, and a sock's choice) and Reno: slow start, additive increase and
// halving on loss.
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/kernel.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head tcp_cong_list = {&tcp_cong_list, &tcp_cong_list};
spinlock tcp_cong_list_lock;
bool cwnd_zero_reported;
// The most segments a deferring sender without segmentation offload holds
// back.
constexpr u32 TCP_MAX_DEFERRED_SEGMENTS = 3;

}  // namespace

const congestion_ops* tcp_ca_find(const char* name) {
  congestion_ops* e;
  list_for_each_entry(e, &tcp_cong_list, link) if (!strcmp(e->name, name)) return e;
  return nullptr;
}

int tcp_register_congestion_control(congestion_ops* ca) {
  if (!ca->next_ssthresh || !ca->grow_cwnd) {
    printk(KERN_ERR "TCP: %s does not implement required ops\n", ca->name);
    return -EINVAL;
  }
  spin_lock(&tcp_cong_list_lock);
  int ret = 0;
  if (tcp_ca_find(ca->name)) {
    printk(KERN_NOTICE "TCP: %s already registered\n", ca->name);
    ret = -EEXIST;
  } else {
    list_add_tail(&ca->link, &tcp_cong_list);
    printk(KERN_INFO "TCP: %s registered\n", ca->name);
  }
  spin_unlock(&tcp_cong_list_lock);
  return ret;
}

void tcp_unregister_congestion_control(congestion_ops* ca) {
  spin_lock(&tcp_cong_list_lock);
  list_del(&ca->link);
  spin_unlock(&tcp_cong_list_lock);
}

namespace {

// The names of the algorithms that pass the filter, in list order and
// separated by one space, cut to the buffer.
void list_names(char* buf, size_t maxlen, bool only_allowed) {
  size_t offs = 0;
  buf[0] = '\0';
  congestion_ops* ca;
  list_for_each_entry(ca, &tcp_cong_list, link) {
    if (only_allowed && !(ca->option_bits & TCP_CONG_NON_RESTRICTED)) continue;
    if (offs + 1 >= maxlen) break;
    int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    offs += static_cast<size_t>(n);
  }
  if (offs >= maxlen) buf[maxlen - 1] = '\0';
}

// Calls fn on every name of a space-separated list, which ends at the
// first empty name; false when fn refused one (and stopped the walk).
template <typename Fn>
bool for_each_name(char* text, Fn fn) {
  for (char* p = text; *p;) {
    char* space = strchr(p, ' ');
    if (space) *space = '\0';
    bool go_on = *p == '\0' || fn(p);
    bool empty = *p == '\0';
    if (space) *space = ' ';
    if (!go_on) return false;
    if (!space || empty) break;
    p = space + 1;
  }
  return true;
}

}  // namespace

void tcp_get_available_congestion_control(char* buf, size_t maxlen) { list_names(buf, maxlen, false); }

void tcp_get_allowed_congestion_control(char* buf, size_t maxlen) { list_names(buf, maxlen, true); }

void tcp_get_default_congestion_control(char* name) {
  BUG_ON(list_empty(&tcp_cong_list));
  const congestion_ops* ca = list_first_entry(&tcp_cong_list, congestion_ops, link);
  strlcpy(name, ca->name, sizeof ca->name);
}

// Makes exactly the named algorithms choosable by any user; an unknown
// name changes nothing.
int tcp_set_allowed_congestion_control(char* val) {
  char* text = kstrdup(val, GFP_USER);
  if (!text) return -ENOMEM;
  spin_lock(&tcp_cong_list_lock);
  int ret = 0;
  if (!for_each_name(text, [](const char* name) { return tcp_ca_find(name) != nullptr; })) {
    ret = -ENOENT;
  } else {
    congestion_ops* ca;
    list_for_each_entry(ca, &tcp_cong_list, link) ca->option_bits &= ~TCP_CONG_NON_RESTRICTED;
    for_each_name(text, [](const char* name) {
      auto* found = const_cast<congestion_ops*>(tcp_ca_find(name));
      if (!WARN_ON(!found)) found->option_bits |= TCP_CONG_NON_RESTRICTED;
      return true;
    });
  }
  spin_unlock(&tcp_cong_list_lock);
  kfree(text);
  return ret;
}

namespace {

// Asks the module loader for "tcp_<name>" when the caller may load
// network modules; false when it may not.
bool load_algorithm_module(const char* name) {
  if (!capable(CAP_NET_ADMIN)) return false;
  __request_module(true, "tcp_%s", name);
  return true;
}

}  // namespace

int tcp_set_default_congestion_control(const char* name) {
  spin_lock(&tcp_cong_list_lock);
  congestion_ops* ca = const_cast<congestion_ops*>(tcp_ca_find(name));
  if (!ca) {
    spin_unlock(&tcp_cong_list_lock);
    if (load_algorithm_module(name)) {
      spin_lock(&tcp_cong_list_lock);
      ca = const_cast<congestion_ops*>(tcp_ca_find(name));
      if (!ca) spin_unlock(&tcp_cong_list_lock);
    }
    if (!ca) return -ENOENT;
  }
  // The default is always allowed.
  ca->option_bits |= TCP_CONG_NON_RESTRICTED;
  list_del(&ca->link);
  list_add(&ca->link, &tcp_cong_list);
  spin_unlock(&tcp_cong_list_lock);
  return 0;
}

int tcp_congestion_default() { return tcp_set_default_congestion_control("cubic"); }
late_initcall(tcp_congestion_default);

void tcp_ca_event(sock* sk, u8 event) {
  const congestion_ops* ca = inet_csk(sk)->cong_ops;
  if (ca && ca->on_event) ca->on_event(sk, event);
}

// A sock still on the placeholder takes the first algorithm whose module
// can be held (normally the default).
void tcp_init_congestion_control(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (icsk->cong_ops == &tcp_init_congestion_ops) {
    congestion_ops* ca;
    list_for_each_entry(ca, &tcp_cong_list, link) {
      if (try_module_get(ca->owner)) {
        icsk->cong_ops = ca;
        break;
      }
    }
  }
  if (icsk->cong_ops->setup) icsk->cong_ops->setup(sk);
}

void tcp_cleanup_congestion_control(sock* sk) {
  const congestion_ops* ca = inet_csk(sk)->cong_ops;
  if (ca->teardown) ca->teardown(sk);
  // The placeholder was never taken with a module reference.
  if (ca != &tcp_init_congestion_ops) module_put(ca->owner);
}

int tcp_set_congestion_control(sock* sk, const char* name) {
  inet_connection_sock* icsk = inet_csk(sk);
  const congestion_ops* ca = tcp_ca_find(name);
  if (ca && ca == icsk->cong_ops) return 0;
  if (!ca && load_algorithm_module(name)) ca = tcp_ca_find(name);
  if (!ca) return -ENOENT;
  if (!(ca->option_bits & TCP_CONG_NON_RESTRICTED) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
    return -EPERM;
  if (!try_module_get(ca->owner)) return -EBUSY;
  tcp_cleanup_congestion_control(sk);
  icsk->cong_ops = ca;
  if (sk->sk_state != TCP_CLOSE && ca->setup) ca->setup(sk);
  return 0;
}

// A sender that offloads segmentation may hold back up to a
// tcp_tso_win_divisor-th of cwnd (within one offloaded buffer) to send it
// in one go; any other sender holds back at most three segments.
bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight) {
  const tcp_sock* tp = tcp_sk(sk);
  if (in_flight >= tp->cwnd) return true;
  u32 left = tp->cwnd - in_flight;
  if ((sk->sk_route_caps & NETIF_F_GSO_MASK) && left * static_cast<u32>(sysctl_tcp_tso_win_divisor) < tp->cwnd &&
      left * tp->current_mss < sk->sk_gso_max_size && left < sk->sk_gso_max_segs)
    return true;
  return left <= TCP_MAX_DEFERRED_SEGMENTS;
}

// One segment per acknowledged segment (cwnd doubles per round trip); above
// tcp_max_ssthresh, when set, growth is limited to tcp_max_ssthresh / 2
// segments per round trip.
void tcp_slow_start(tcp_sock* tp) {
  u32 c = tp->cwnd;
  if (!c) {
    if (!cwnd_zero_reported) printk(KERN_ERR "TCP: snd_cwnd is nul, please report this bug.\n");
    cwnd_zero_reported = true;
    c = 1;
  }
  u32 basis = c;
  if (sysctl_tcp_max_ssthresh > 0 && tp->cwnd > static_cast<u32>(sysctl_tcp_max_ssthresh))
    basis = static_cast<u32>(sysctl_tcp_max_ssthresh) >> 1;
  tp->cwnd_count += basis;
  u32 increase = 0;
  while (tp->cwnd_count >= c) {
    tp->cwnd_count -= c;
    increase++;
  }
  u32 cwnd = c + increase;
  tp->cwnd = cwnd < tp->cwnd_limit ? cwnd : tp->cwnd_limit;
}

void tcp_cong_avoid_ai(tcp_sock* tp, u32 w) {
  if (tp->cwnd_count >= w) {
    if (tp->cwnd < tp->cwnd_limit) tp->cwnd++;
    tp->cwnd_count = 0;
  } else {
    tp->cwnd_count++;
  }
}

void tcp_reno_cong_avoid(sock* sk, u32, u32 in_flight) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tcp_is_cwnd_limited(sk, in_flight)) return;
  if (tp->cwnd <= tp->ssthresh) tcp_slow_start(tp);
  else tcp_cong_avoid_ai(tp, tp->cwnd);
}

u32 tcp_reno_ssthresh(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  u32 half = tp->cwnd >> 1;
  return half > 2 ? half : 2;
}

u32 tcp_reno_min_cwnd(sock* sk) { return tcp_sk(sk)->ssthresh / 2; }

congestion_ops tcp_reno = {
    .link = {},
    .option_bits = TCP_CONG_NON_RESTRICTED,
    .setup = nullptr,
    .teardown = nullptr,
    .next_ssthresh = tcp_reno_ssthresh,
    .cwnd_floor = tcp_reno_min_cwnd,
    .grow_cwnd = tcp_reno_cong_avoid,
    .state_changed = nullptr,
    .on_event = nullptr,
    .undo_window = nullptr,
    .on_segments_acked = nullptr,
    .put_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};

congestion_ops tcp_init_congestion_ops = {
    .link = {},
    .option_bits = 0,
    .setup = nullptr,
    .teardown = nullptr,
    .next_ssthresh = tcp_reno_ssthresh,
    .cwnd_floor = tcp_reno_min_cwnd,
    .grow_cwnd = tcp_reno_cong_avoid,
    .state_changed = nullptr,
    .on_event = nullptr,
    .undo_window = nullptr,
    .on_segments_acked = nullptr,
    .put_info = nullptr,
    .name = "",
    .owner = nullptr,
};

}  // namespace zelvo
