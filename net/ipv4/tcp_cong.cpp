// The congestion-control framework (the list of available algorithms, the
// default, and a sock's choice) and Reno: slow start, additive increase and
// halving on loss.
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head tcp_cong_list = {&tcp_cong_list, &tcp_cong_list};
spinlock tcp_cong_list_lock;

}  // namespace

const tcp_congestion_ops* tcp_ca_find(const char* name) {
  tcp_congestion_ops* e;
  list_for_each_entry(e, &tcp_cong_list, list) if (!strcmp(e->name, name)) return e;
  return nullptr;
}

int tcp_register_congestion_control(tcp_congestion_ops* ca) {
  if (!ca->ssthresh || !ca->cong_avoid) return -EINVAL;
  spin_lock(&tcp_cong_list_lock);
  int ret = 0;
  if (tcp_ca_find(ca->name)) ret = -EEXIST;
  else list_add_tail(&ca->list, &tcp_cong_list);
  spin_unlock(&tcp_cong_list_lock);
  return ret;
}

int tcp_set_default_congestion_control(const char* name) {
  tcp_congestion_ops* ca = const_cast<tcp_congestion_ops*>(tcp_ca_find(name));
  if (!ca) return -ENOENT;
  spin_lock(&tcp_cong_list_lock);
  list_del(&ca->list);
  list_add(&ca->list, &tcp_cong_list);
  spin_unlock(&tcp_cong_list_lock);
  return 0;
}

void tcp_init_congestion_control(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (!list_empty(&tcp_cong_list) && icsk->icsk_ca_ops == &tcp_reno && sk->sk_state == TCP_CLOSE)
    icsk->icsk_ca_ops = list_first_entry(&tcp_cong_list, tcp_congestion_ops, list);
  if (icsk->icsk_ca_ops->init) icsk->icsk_ca_ops->init(sk);
}

int tcp_set_congestion_control(sock* sk, const char* name) {
  const tcp_congestion_ops* ca = tcp_ca_find(name);
  if (!ca) return -ENOENT;
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->icsk_ca_ops = ca;
  if (sk->sk_state != TCP_CLOSE && ca->init) ca->init(sk);
  return 0;
}

void tcp_slow_start(tcp_sock* tp) {
  if (tp->cwnd < tp->cwnd_limit) tp->cwnd++;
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
  // Only a window that is used grows.
  if (in_flight + 1 < tp->cwnd && !tcp_send_head(sk)) return;
  if (tp->cwnd <= tp->ssthresh) tcp_slow_start(tp);
  else tcp_cong_avoid_ai(tp, tp->cwnd);
}

u32 tcp_reno_ssthresh(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  u32 half = tp->cwnd >> 1;
  return half > 2 ? half : 2;
}

tcp_congestion_ops tcp_reno = {
    .list = {},
    .init = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .pkts_acked = nullptr,
    .name = "reno",
};

}  // namespace zelvo
