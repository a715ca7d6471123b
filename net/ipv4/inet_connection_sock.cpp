// Connection socks: local ports and their conflicts, listening and the
// accept queue, child socks cloned from a listener, the transmit timers,
// and the destruction of a connection sock.
#include <zelvo/errno.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_util.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

int inet_csk_bind_conflict(const sock* sk, const inet_bind_bucket* tb, bool relax) {
  sock* sk2;
  u32 uid = static_cast<u32>(current_cred()->euid.val);
  hlist_for_each_entry(sk2, &tb->owners, sk_bind_node) {
    if (sk2 == sk) continue;
    if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if) continue;
    bool reuse = sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN;
    bool reuseport = sk->sk_reuseport && sk2->sk_reuseport && uid == tb->fastuid;
    if (!reuse && !reuseport) {
      if (!sk2->skc_rcv_saddr || !sk->skc_rcv_saddr || sk2->skc_rcv_saddr == sk->skc_rcv_saddr) return 1;
    } else if (!relax && reuse && sk2->sk_state == TCP_LISTEN) {
      if (!sk2->skc_rcv_saddr || !sk->skc_rcv_saddr || sk2->skc_rcv_saddr == sk->skc_rcv_saddr) return 1;
    }
  }
  return 0;
}

namespace {

inet_bind_bucket* find_bucket(bind_slot* head, u16 port) {
  inet_bind_bucket* tb;
  hlist_for_each_entry(tb, &head->chain, node) if (tb->port == port) return tb;
  return nullptr;
}

}  // namespace

int inet_csk_get_port(sock* sk, u16 snum) {
  inet_hashinfo* h = &tcp_hashinfo;
  u32 uid = static_cast<u32>(current_cred()->euid.val);
  local_bh_disable();
  bind_slot* head = nullptr;
  inet_bind_bucket* tb = nullptr;
  int ret = 1;
  if (!snum) {
    // A free port, or one whose owners all allow this sock beside them.
    int low, high;
    inet_get_local_port_range(&low, &high);
    u32 remaining = static_cast<u32>(high - low + 1);
    u32 rover = static_cast<u32>(low) + prandom_u32() % remaining;
    for (u32 i = 0; i < remaining; ++i, ++rover) {
      if (rover > static_cast<u32>(high)) rover = static_cast<u32>(low);
      u16 port = static_cast<u16>(rover);
      if (port_reserved(port)) continue;
      head = &h->bhash[inet_bhashfn(h, port)];
      spin_lock(&head->lock);
      tb = find_bucket(head, port);
      if (!tb || (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
          !inet_csk_bind_conflict(sk, tb, false)) {
        snum = port;
        goto have_snum;
      }
      spin_unlock(&head->lock);
    }
    local_bh_enable();
    return 1;
  }
  head = &h->bhash[inet_bhashfn(h, snum)];
  spin_lock(&head->lock);
  tb = find_bucket(head, snum);
have_snum:
  if (tb && !hlist_empty(&tb->owners)) {
    bool fast = sk->sk_reuse == SK_FORCE_REUSE || (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
                (tb->fastreuseport > 0 && sk->sk_reuseport && uid == tb->fastuid);
    if (!fast && inet_csk_bind_conflict(sk, tb, true)) goto fail_unlock;
  }
  if (!tb) {
    tb = inet_bind_bucket_create(h->bind_bucket_cachep, sock_net(sk), head, snum);
    if (!tb) goto fail_unlock;
  }
  if (hlist_empty(&tb->owners)) {
    tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
    tb->fastreuseport = sk->sk_reuseport ? 1 : 0;
    tb->fastuid = uid;
  } else {
    if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN)) tb->fastreuse = 0;
    if (tb->fastreuseport && (!sk->sk_reuseport || tb->fastuid != uid)) tb->fastreuseport = 0;
  }
  if (!inet_csk(sk)->bind_bucket) inet_bind_hash(sk, tb, snum);
  ret = 0;
fail_unlock:
  spin_unlock(&head->lock);
  local_bh_enable();
  return ret;
}

// ---- Listening and accepting -------------------------------------------------------

int inet_csk_listen_start(sock* sk, int nr_table_entries) {
  inet_connection_sock* icsk = inet_csk(sk);
  fastopen_queue* fastopenq = icsk->icsk_accept_queue.fastopenq;  // set up before listening
  u8 defer_accept = icsk->icsk_accept_queue.rskq_defer_accept;
  icsk->icsk_accept_queue = request_sock_queue{};
  icsk->icsk_accept_queue.fastopenq = fastopenq;
  icsk->icsk_accept_queue.rskq_defer_accept = defer_accept;
  int err = reqsk_queue_alloc(&icsk->icsk_accept_queue, static_cast<u32>(nr_table_entries));
  if (err) return err;
  sk->max_ack_backlog = 0;
  sk->ack_backlog = 0;
  sk->sk_state = TCP_LISTEN;
  if (!sk->sk_prot->get_port(sk, inet_num(sk))) {
    inet_sk(sk)->inet_sport = cpu_to_be16(inet_num(sk));
    sk_dst_reset(sk);
    sk->sk_prot->hash(sk);
    return 0;
  }
  sk->sk_state = TCP_CLOSE;
  __reqsk_queue_destroy(&icsk->icsk_accept_queue);
  return -EADDRINUSE;
}

void inet_csk_listen_stop(sock* sk) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  inet_csk_delete_keepalive_timer(sk);
  reqsk_queue_destroy(q);
  request_sock* acc = q->accept_head;
  q->accept_head = q->accept_tail = nullptr;
  while (acc) {
    request_sock* next = acc->next_in_chain;
    sock* child = acc->child_sock;
    local_bh_disable();
    spin_lock(&child->sk_lock.slock);
    sock_hold(child);
    sock_orphan(child);
    atomic_inc(&tcp_orphan_count);
    sk->sk_prot->disconnect(child, O_NONBLOCK);
    tcp_done(child);
    spin_unlock(&child->sk_lock.slock);
    local_bh_enable();
    sock_put(child);
    sk->ack_backlog--;
    reqsk_free(acc);
    acc = next;
  }
}

void inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  req->child_sock = child;
  req->next_in_chain = nullptr;
  sk->ack_backlog++;
  if (!q->accept_head) q->accept_head = req;
  else q->accept_tail->next_in_chain = req;
  q->accept_tail = req;
}

namespace {

int inet_csk_wait_for_connect(sock* sk, s32 timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  int err;
  for (;;) {
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    release_sock(sk);
    if (!inet_csk(sk)->icsk_accept_queue.accept_head) timeo = schedule_timeout(timeo);
    lock_sock(sk);
    err = 0;
    if (inet_csk(sk)->icsk_accept_queue.accept_head) break;
    err = -EINVAL;
    if (sk->sk_state != TCP_LISTEN) break;
    err = sock_intr_errno(timeo);
    if (signal_pending(get_current())) break;
    err = -EAGAIN;
    if (!timeo) break;
  }
  finish_wait(sk_sleep(sk), &wait);
  return err;
}

}  // namespace

sock* inet_csk_accept(sock* sk, int flags, int* err) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  lock_sock(sk);
  int error = -EINVAL;
  sock* newsk = nullptr;
  if (sk->sk_state != TCP_LISTEN) goto out;
  if (!q->accept_head) {
    s32 timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    error = -EAGAIN;
    if (!timeo) goto out;
    error = inet_csk_wait_for_connect(sk, timeo);
    if (error) goto out;
  }
  {
    request_sock* req = q->accept_head;
    q->accept_head = req->next_in_chain;
    if (!q->accept_head) q->accept_tail = nullptr;
    sk->ack_backlog--;
    newsk = req->child_sock;
    // A Fast Open child still in its handshake keeps its request, which
    // leaves with that handshake.
    if (fastopen_queue* fq = q->fastopenq) {
      spin_lock_bh(&fq->lock);
      if (tcp_sk(newsk)->fastopen_req_sock == req) {
        req->child_sock = nullptr;
        req = nullptr;
      }
      spin_unlock_bh(&fq->lock);
    }
    if (req) reqsk_free(req);
  }
  release_sock(sk);
  return newsk;
out:
  release_sock(sk);
  *err = error;
  return nullptr;
}

sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority) {
  proto* prot = sk->sk_prot;
  sock* newsk = sk_alloc(sock_net(sk), sk->sk_family, priority, prot);
  if (!newsk) return nullptr;
  // The listener's own IPsec policies get copies for the connection first,
  // while a failure can still free the new sock as a blank one.
  void* policy[2] = {sk->xfrm_policies[0], sk->xfrm_policies[1]};
  if (policy[0] || policy[1]) {
    newsk->xfrm_policies[0] = policy[0];
    newsk->xfrm_policies[1] = policy[1];
    if (__xfrm_sk_clone_policy(newsk)) {
      sk_free(newsk);
      return nullptr;
    }
    policy[0] = newsk->xfrm_policies[0];
    policy[1] = newsk->xfrm_policies[1];
  }
  // The whole record, then what must not be shared.
  memcpy(reinterpret_cast<u8*>(newsk), reinterpret_cast<const u8*>(sk), prot->obj_size);
  newsk->xfrm_policies[0] = policy[0];
  newsk->xfrm_policies[1] = policy[1];
  spin_lock_init(&newsk->sk_lock.slock);
  newsk->sk_lock.owned = 0;
  init_waitqueue_head(&newsk->sk_lock.wq);
  newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
  newsk->sk_backlog.len = 0;
  atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
  atomic_set(&newsk->sk_wmem_alloc, 1);
  atomic_set(&newsk->sk_omem_alloc, 0);
  atomic_set(&newsk->sk_drops, 0);
  newsk->wmem_queued = 0;
  newsk->sk_forward_alloc = 0;
  skb_queue_head_init(&newsk->receive_queue);
  skb_queue_head_init(&newsk->write_queue);
  skb_queue_head_init(&newsk->sk_error_queue);
  newsk->send_head = nullptr;
  newsk->sk_dst_cache = nullptr;
  newsk->rx_route = nullptr;
  inet_sk(newsk)->inet_opt = nullptr;  // the listener's options stay its own
  spin_lock_init(&newsk->sk_dst_lock);
  rwlock_init(&newsk->sk_callback_lock);
  newsk->sk_err = newsk->err_soft = 0;
  newsk->sk_node = hlist_node{};
  newsk->sk_bind_node = hlist_node{};
  newsk->sk_filter = nullptr;
  newsk->sk_peer_pid = nullptr;
  newsk->sk_peer_cred = nullptr;
  newsk->sk_socket = nullptr;
  newsk->sk_wq = nullptr;
  newsk->user_locks = sk->user_locks & ~SOCK_BINDPORT_LOCK;
  newsk->sk_flags &= ~((1u << SOCK_DEAD) | (1u << SOCK_DONE));
  init_timer(&newsk->sk_timer);
  atomic_set(&newsk->sk_refcnt, 1);
  newsk->sk_state = TCP_SYN_RECV;
  inet_connection_sock* icsk = inet_csk(newsk);
  icsk->bind_bucket = nullptr;
  icsk->icsk_accept_queue = request_sock_queue{};
  icsk->icsk_retransmits = 0;
  icsk->icsk_backoff = 0;
  icsk->probes_out = 0;
  icsk->icsk_pending = 0;
  icsk->icsk_ack = icsk_ack_block{};
  inet_daddr(newsk) = req->remote_addr;
  inet_rcv_saddr(newsk) = req->local_addr;
  inet_sk(newsk)->inet_saddr = req->local_addr;
  inet_dport(newsk) = req->remote_port;
  inet_num(newsk) = sk->skc_num;
  inet_sk(newsk)->inet_sport = inet_sk(sk)->inet_sport;
  inet_sk(newsk)->mc_list = nullptr;
  newsk->max_ack_backlog = newsk->ack_backlog = 0;
  spin_lock(&newsk->sk_lock.slock);
  return newsk;
}

ipv4_route* inet_csk_route_req(sock* sk, flow_key* fl4, const request_sock* req) {
  // A SYN that came along a source route is answered back along it.
  const ip_options* opt = req->saved_options ? &req->saved_options->opt : nullptr;
  u32 daddr = opt && opt->srr ? opt->faddr : req->remote_addr;
  flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0,
                     daddr, req->local_addr, req->remote_port, inet_sk(sk)->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt)) return nullptr;
  if (opt && opt->is_strictroute && rt->rt_uses_gateway) {
    ip_rt_put(rt);
    return nullptr;
  }
  return rt;
}

dst_entry* inet_csk_route_child_sock(sock* sk, sock* newsk, const request_sock* req) {
  ipv4_route* rt = inet_csk_route_req(sk, &inet_sk(newsk)->cork_fl, req);
  return rt ? &rt->dst : nullptr;
}

ipv4_route* inet_csk_rebuild_route(sock* sk, flow_key* fl4) {
  inet_sock* inet = inet_sk(sk);
  const ip_options_rcu* opt = inet->inet_opt;
  u32 daddr = opt && opt->opt.srr ? opt->opt.faddr : inet_daddr(sk);
  flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                     static_cast<u8>(sk->sk_protocol), 0, daddr, inet->inet_saddr, inet_dport(sk), inet->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt)) {
    sk->sk_route_caps = 0;
    return nullptr;
  }
  sk_setup_caps(sk, &rt->dst);  // the sock takes the lookup's reference
  return rt;
}

dst_entry* inet_csk_update_pmtu(sock* sk, u32 mtu) {
  dst_entry* dst = __sk_dst_check(sk, 0);
  inet_sock* inet = inet_sk(sk);
  if (!dst) {
    ipv4_route* rt = inet_csk_rebuild_route(sk, &inet->cork_fl);
    if (!rt) return nullptr;
    dst = &rt->dst;
  }
  dst->ops->update_pmtu(dst, sk, nullptr, mtu);
  // A route the new MTU made obsolete is replaced by one that carries it.
  dst = __sk_dst_check(sk, 0);
  if (!dst) {
    ipv4_route* rt = inet_csk_rebuild_route(sk, &inet->cork_fl);
    dst = rt ? &rt->dst : nullptr;
  }
  return dst;
}

// ---- Timers ---------------------------------------------------------------------

void inet_csk_init_xmit_timers(sock* sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
                               void (*keepalive)(unsigned long)) {
  inet_connection_sock* icsk = inet_csk(sk);
  setup_timer(&icsk->retransmit_timer, retransmit, reinterpret_cast<unsigned long>(sk));
  setup_timer(&icsk->delack_timer, delack, reinterpret_cast<unsigned long>(sk));
  setup_timer(&sk->sk_timer, keepalive, reinterpret_cast<unsigned long>(sk));
  icsk->icsk_pending = icsk->icsk_ack.ack_flags = 0;
}

namespace {

void sk_stop_timer(sock* sk, timer_list* t) {
  if (del_timer(t)) __sock_put(sk);
}

void sk_reset_timer(sock* sk, timer_list* t, u32 expires) {
  if (!mod_timer(t, expires)) sock_hold(sk);
}

}  // namespace

void inet_csk_clear_xmit_timers(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->icsk_pending = icsk->icsk_ack.ack_flags = icsk->icsk_ack.quick_acks = icsk->icsk_ack.ack_blocked = 0;
  sk_stop_timer(sk, &icsk->retransmit_timer);
  sk_stop_timer(sk, &icsk->delack_timer);
  sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_xmit_timer(sock* sk, u8 what, u32 when, u32 max_when) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (when > max_when) when = max_when;
  if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
    icsk->icsk_pending = what;
    icsk->timer_expiry = jiffies + when;
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timer_expiry);
  } else if (what == ICSK_TIME_DACK) {
    icsk->icsk_ack.ack_flags |= ICSK_ACK_TIMER;
    icsk->icsk_ack.ack_timer_expiry = jiffies + when;
    sk_reset_timer(sk, &icsk->delack_timer, icsk->icsk_ack.ack_timer_expiry);
  }
}

void inet_csk_clear_xmit_timer(sock* sk, u8 what) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
    icsk->icsk_pending = 0;
    sk_stop_timer(sk, &icsk->retransmit_timer);
  } else if (what == ICSK_TIME_DACK) {
    icsk->icsk_ack.ack_flags = 0;
    icsk->icsk_ack.quick_acks = 0;
    sk_stop_timer(sk, &icsk->delack_timer);
  }
}

void inet_csk_reset_keepalive_timer(sock* sk, u32 len) { sk_reset_timer(sk, &sk->sk_timer, jiffies + len); }
void inet_csk_delete_keepalive_timer(sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_destroy_sock(sock* sk) {
  inet_unhash(sk);
  sk->sk_prot->destroy(sk);
  xfrm_sk_free_policy(sk);
  if (inet_csk(sk)->bind_bucket) inet_put_port(sk);
  atomic_dec_return(&tcp_orphan_count);
  sock_put(sk);
}

void inet_csk_prepare_forced_close(sock* sk) {
  // A child that never got into the tables: destroyed as an orphan.
  spin_unlock(&sk->sk_lock.slock);
  sk->sk_state = TCP_CLOSE;
  sock_set_flag(sk, SOCK_DEAD);
  atomic_inc(&tcp_orphan_count);
  inet_csk_destroy_sock(sk);
}

void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr) {
  auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
  sin->sin_family = AF_INET;
  sin->sin_addr = inet_daddr(sk);
  sin->sin_port = inet_dport(sk);
}

}  // namespace zelvo
