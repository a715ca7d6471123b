// Socket diagnostics for inet sockets: requests of netlink protocol 4 for
// families 2 and 10 are checked here and handed to the back end of their
// IP protocol, which dumps its sockets (or answers for one) as reply
// records with the attributes the request asked for.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/mutex.h>
#include <zelvo/net/inet_diag.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_util.h>
#include <zelvo/nlattr.h>
#include <zelvo/slab.h>
#include <zelvo/sock_diag.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>

#include "inet_diag_internal.h"

namespace zelvo {

namespace {

constexpr int DIAG_PROTOCOLS = 256;
constexpr u16 AF_INET6_FAMILY = 10;
constexpr int ONE_REPLY_SIZE = 272;

const diag_proto_handler** inet_diag_table;
mutex inet_diag_table_mutex;

bool wants(const diag_request* r, int attr) { return r->ext & (1u << (attr - 1)); }

// The handler of a protocol with the table mutex held, or an error (the
// mutex is held then too).
const diag_proto_handler* inet_diag_lock_handler(int proto) {
  if (!inet_diag_table[proto])
    request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET, proto);
  mutex_lock(&inet_diag_table_mutex);
  if (!inet_diag_table[proto]) return static_cast<const diag_proto_handler*>(ERR_PTR(-ENOENT));
  return inet_diag_table[proto];
}

void inet_diag_unlock_handler() { mutex_unlock(&inet_diag_table_mutex); }

u32 ms_until(u32 when) {
  s32 left = static_cast<s32>(when - jiffies);
  return left > 0 ? jiffies_to_msecs(static_cast<u32>(left)) : 0;
}

void sock_owner(sock* sk, diag_reply* r) {
  r->uid = from_kuid_munged(nullptr, sock_i_uid(sk));
  r->inode = static_cast<u32>(sock_i_ino(sk));
}

// What the timers of a connection sock say.
void sock_timer(sock* sk, diag_reply* r) {
  const inet_connection_sock* icsk = inet_csk(sk);
  if (icsk->icsk_pending == ICSK_TIME_RETRANS) {
    r->timer = 1;
    r->retrans = icsk->icsk_retransmits;
    r->expires = ms_until(icsk->timer_expiry);
  } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
    r->timer = 4;
    r->retrans = icsk->probes_out;
    r->expires = ms_until(icsk->timer_expiry);
  } else if (timer_pending(&sk->sk_timer)) {
    r->timer = 2;
    r->retrans = icsk->probes_out;
    r->expires = ms_until(static_cast<u32>(sk->sk_timer.expires));
  }
}

int put_meminfo(sock* sk, sk_buff* skb) {
  const u32 mem[4] = {static_cast<u32>(sk_rmem_alloc_get(sk)), static_cast<u32>(sk->wmem_queued),
                      static_cast<u32>(sk->sk_forward_alloc), static_cast<u32>(sk_wmem_alloc_get(sk))};
  return nla_put(skb, DIAG_ATTR_MEMINFO, sizeof mem, mem);
}

// The attributes of a full socket's reply, in their order.
int put_sock_attrs(sock* sk, sk_buff* skb, const diag_request* r, tcp_info** info) {
  const u8 shutdown = static_cast<u8>(sk->sk_shutdown);
  if (nla_put(skb, DIAG_ATTR_SHUTDOWN, 1, &shutdown)) return -EMSGSIZE;
  if (wants(r, DIAG_ATTR_TOS) && nla_put(skb, DIAG_ATTR_TOS, 1, &inet_sk(sk)->tos)) return -EMSGSIZE;
  if (wants(r, DIAG_ATTR_MEMINFO) && put_meminfo(sk, skb)) return -EMSGSIZE;
  if (wants(r, DIAG_ATTR_SKMEMINFO) && sock_diag_put_meminfo(sk, skb, DIAG_ATTR_SKMEMINFO)) return -EMSGSIZE;
  if (wants(r, DIAG_ATTR_TCP_INFO)) {
    nlattr* a = nla_reserve(skb, DIAG_ATTR_TCP_INFO, sizeof(tcp_info));
    if (!a) return -EMSGSIZE;
    *info = static_cast<tcp_info*>(nla_data(a));
  }
  const congestion_ops* ca = inet_csk(sk)->cong_ops;
  if (wants(r, DIAG_ATTR_CONG) && ca) {
    if (nla_put(skb, DIAG_ATTR_CONG, static_cast<int>(strlen(ca->name) + 1), ca->name)) return -EMSGSIZE;
  }
  return 0;
}

void fill_id(diag_sock_id* id, u16 sport, u16 dport, u32 saddr, u32 daddr, int ifindex, const void* object) {
  id->sport = sport;
  id->dport = dport;
  id->src[0] = saddr;
  id->dst[0] = daddr;
  id->ifindex = static_cast<u32>(ifindex);
  sock_diag_save_cookie(static_cast<const sock*>(object), id->cookie);
}

int inet_sk_diag_fill(sock* sk, sk_buff* skb, const diag_request* req, const diag_proto_handler* handler, u32 portid,
                      u32 seq, u16 flags, const nlmsghdr* unlh) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(diag_reply), flags);
  if (!nlh) return -EMSGSIZE;
  auto* r = static_cast<diag_reply*>(nlmsg_data(nlh));
  *r = {};
  r->family = static_cast<u8>(sk->sk_family);
  r->state = sk->sk_state;
  fill_id(&r->id, inet_sk(sk)->inet_sport, inet_dport(sk), inet_rcv_saddr(sk), inet_daddr(sk), sk->sk_bound_dev_if,
          sk);
  sock_owner(sk, r);
  tcp_info* info = nullptr;
  if (put_sock_attrs(sk, skb, req, &info)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  sock_timer(sk, r);
  handler->get_info(sk, r, info);
  return nlmsg_end(skb, nlh);
}

int inet_twsk_diag_fill(tw_sock* tw, sk_buff* skb, u32 portid, u32 seq, u16 flags, const nlmsghdr* unlh) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(diag_reply), flags);
  if (!nlh) return -EMSGSIZE;
  auto* r = static_cast<diag_reply*>(nlmsg_data(nlh));
  *r = {};
  r->family = static_cast<u8>(tw->sk_family);
  r->state = tw->tw_substate;
  r->timer = 3;
  fill_id(&r->id, tw->tw_sport, tw->skc_dport, tw->skc_rcv_saddr, tw->skc_daddr, tw->sk_bound_dev_if, tw);
  r->expires = ms_until(tw->tw_ttd);
  return nlmsg_end(skb, nlh);
}

diag_entry sock_entry(sock* sk) {
  diag_entry e{};
  e.family = sk->sk_family;
  e.saddr[0] = inet_rcv_saddr(sk);
  e.daddr[0] = inet_daddr(sk);
  e.sport = inet_num(sk);
  e.dport = be16_to_cpu(inet_dport(sk));
  e.userlocks = sk->user_locks;
  return e;
}

bool bc_accepts(const nlattr* bc, const diag_entry& e) { return !bc || inet_diag_bc_run(nla_data(bc), nla_len(bc), e); }

// What one dump call carries along.
struct dump_ctx {
  sk_buff* skb;
  netlink_callback* cb;
  const diag_request* r;
  const nlattr* bc;
  const diag_proto_handler* handler;

  u32 portid() const { return NETLINK_CB(cb->skb).portid; }
  u32 seq() const { return cb->nlh->nlmsg_seq; }
};

int inet_csk_diag_dump(sock* sk, const dump_ctx& c) {
  if (!bc_accepts(c.bc, sock_entry(sk))) return 0;
  return inet_sk_diag_fill(sk, c.skb, c.r, c.handler, c.portid(), c.seq(), NLM_F_MULTI, c.cb->nlh);
}

int inet_diag_fill_req(sock* sk, request_sock* req, const dump_ctx& c) {
  nlmsghdr* nlh = nlmsg_put(c.skb, c.portid(), c.seq(), c.cb->nlh->nlmsg_type, sizeof(diag_reply), NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  auto* r = static_cast<diag_reply*>(nlmsg_data(nlh));
  *r = {};
  r->family = static_cast<u8>(sk->sk_family);
  r->state = TCP_SYN_RECV;
  r->timer = 1;
  r->retrans = req->synack_retrans;
  fill_id(&r->id, inet_sk(sk)->inet_sport, req->remote_port, req->local_addr, req->remote_addr, sk->sk_bound_dev_if, req);
  r->expires = ms_until(req->expires);
  sock_owner(sk, r);
  r->inode = 0;
  return nlmsg_end(c.skb, nlh);
}

// The pending handshakes of a listener, from the saved slot and position
// (args[3] = slot + 1, args[4] = position).
int inet_diag_dump_reqs(sock* sk, const dump_ctx& c) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  int err = 0;
  read_lock(&q->syn_wait_lock);
  listen_sock* lopt = q->listen_opt;
  if (!lopt || !lopt->request_count) goto out;
  {
    diag_entry e = sock_entry(sk);
    u32 j = c.cb->args[3] ? static_cast<u32>(c.cb->args[3] - 1) : 0;
    int s_reqnum = c.cb->args[4];
    for (; j < lopt->nr_table_entries; ++j) {
      int reqnum = 0;
      for (request_sock* req = lopt->syn_table[j]; req; req = req->next_in_chain, ++reqnum) {
        if (reqnum < s_reqnum) continue;
        if (c.r->id.dport != req->remote_port && c.r->id.dport) continue;
        e.saddr[0] = req->local_addr;
        e.daddr[0] = req->remote_addr;
        e.dport = be16_to_cpu(req->remote_port);
        if (!bc_accepts(c.bc, e)) continue;
        err = inet_diag_fill_req(sk, req, c);
        if (err < 0) {
          c.cb->args[3] = static_cast<s32>(j + 1);
          c.cb->args[4] = reqnum;
          goto out;
        }
      }
      s_reqnum = 0;
    }
  }
out:
  read_unlock(&q->syn_wait_lock);
  return err;
}

bool sock_matches(sock* sk, const diag_request* r) {
  if (r->family != AF_UNSPEC && sk->sk_family != r->family) return false;
  if (r->id.sport != inet_sk(sk)->inet_sport && r->id.sport) return false;
  return true;
}

// Phase 0: the listeners and their pending handshakes. False when the
// packet filled up.
bool dump_listeners(inet_hashinfo* h, const dump_ctx& c) {
  netlink_callback* cb = c.cb;
  const diag_request* r = c.r;
  for (int i = cb->args[1]; i < static_cast<int>(INET_LHTABLE_SIZE); ++i) {
    listen_slot* ilb = &h->listening_hash[i];
    int num = 0;
    spin_lock_bh(&ilb->lock);
    sock* sk;
    hlist_for_each_entry(sk, &ilb->head, sk_node) {
      if (num < cb->args[2] || sock_net(sk) != sock_net(NETLINK_CB(cb->skb).sk) || !sock_matches(sk, r)) {
        ++num;
        continue;
      }
      bool full = false;
      if ((r->states & TCPF(TCP_LISTEN)) && !r->id.dport && !cb->args[3] && inet_csk_diag_dump(sk, c) < 0) full = true;
      if (!full && (r->states & TCPF(TCP_SYN_RECV)) && inet_diag_dump_reqs(sk, c) < 0) full = true;
      if (full) {
        spin_unlock_bh(&ilb->lock);
        cb->args[1] = i;
        cb->args[2] = num;
        return false;
      }
      cb->args[3] = cb->args[4] = 0;
      ++num;
    }
    spin_unlock_bh(&ilb->lock);
    cb->args[2] = 0;
  }
  return true;
}

bool tw_matches(tw_sock* tw, const dump_ctx& c) {
  const diag_request* r = c.r;
  if (r->family != AF_UNSPEC && tw->sk_family != r->family) return false;
  if (r->id.sport != tw->tw_sport && r->id.sport) return false;
  if (r->id.dport != tw->skc_dport && r->id.dport) return false;
  diag_entry e{};
  e.family = tw->sk_family;
  e.saddr[0] = tw->skc_rcv_saddr;
  e.daddr[0] = tw->skc_daddr;
  e.sport = tw->skc_num;
  e.dport = be16_to_cpu(tw->skc_dport);
  return bc_accepts(c.bc, e);
}

// One established bucket from position s_num: full socks, then TIME_WAIT
// ones. The position where the packet filled up, or -1 when all fit.
int dump_ehash_bucket(established_slot* head, int s_num, const dump_ctx& c) {
  const diag_request* r = c.r;
  int num = 0;
  sock* sk;
  hlist_for_each_entry(sk, &head->chain, sk_node) {
    if (num < s_num || sock_net(sk) != sock_net(NETLINK_CB(c.cb->skb).sk) || !(r->states & TCPF(sk->sk_state)) ||
        !sock_matches(sk, r) || (r->id.dport != inet_dport(sk) && r->id.dport)) {
      ++num;
      continue;
    }
    if (inet_csk_diag_dump(sk, c) < 0) return num;
    ++num;
  }
  if (!(r->states & TCPF(TCP_TIME_WAIT))) return -1;
  tw_sock* tw;
  hlist_for_each_entry(tw, &head->twchain, tw_node) {
    if (num < s_num || !tw_matches(tw, c)) {
      ++num;
      continue;
    }
    if (inet_twsk_diag_fill(tw, c.skb, c.portid(), c.seq(), NLM_F_MULTI, c.cb->nlh) < 0) return num;
    ++num;
  }
  return -1;
}

// Phase 1: the established table.
void dump_established(inet_hashinfo* h, const dump_ctx& c) {
  netlink_callback* cb = c.cb;
  for (u32 i = static_cast<u32>(cb->args[1]); i <= h->ehash_mask; ++i) {
    established_slot* head = &h->ehash[i];
    spinlock* lock = inet_ehash_lockp(h, i);
    int s_num = i == static_cast<u32>(cb->args[1]) ? cb->args[2] : 0;
    if (hlist_empty(&head->chain) && hlist_empty(&head->twchain)) continue;
    spin_lock_bh(lock);
    int stopped = dump_ehash_bucket(head, s_num, c);
    spin_unlock_bh(lock);
    if (stopped >= 0) {
      cb->args[1] = static_cast<s32>(i);
      cb->args[2] = stopped;
      return;
    }
  }
  cb->args[1] = static_cast<s32>(h->ehash_mask + 1);
  cb->args[2] = 0;
}

int __inet_diag_dump(sk_buff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
  const diag_proto_handler* handler = inet_diag_lock_handler(r->protocol);
  int err = IS_ERR(handler) ? static_cast<int>(PTR_ERR(handler)) : 0;
  if (!err) {
    cb->data = const_cast<diag_proto_handler*>(handler);
    handler->dump(skb, cb, r, bc);
  }
  inet_diag_unlock_handler();
  return err ? err : static_cast<int>(skb->len);
}

int inet_diag_dump(sk_buff* skb, netlink_callback* cb) {
  const int hdrlen = sizeof(diag_request);
  const nlattr* bc = nlmsg_attrlen(cb->nlh, hdrlen) > 0 ? nlmsg_find_attr(cb->nlh, hdrlen, DIAG_REQ_BYTECODE) : nullptr;
  return __inet_diag_dump(skb, cb, static_cast<const diag_request*>(nlmsg_data(cb->nlh)), bc);
}

u8 compat_protocol(u16 type) {
  if (type == TCPDIAG_GETSOCK) return IPPROTO_TCP;
  if (type == DCCPDIAG_GETSOCK) return 33;
  return 0;
}

diag_request from_old(const nlmsghdr* nlh) {
  const auto* old = static_cast<const diag_old_request*>(nlmsg_data(nlh));
  diag_request r{};
  r.family = old->family;
  r.protocol = compat_protocol(nlh->nlmsg_type);
  r.ext = old->ext;
  r.states = old->states;
  r.id = old->id;
  return r;
}

int inet_diag_dump_compat(sk_buff* skb, netlink_callback* cb) {
  const int hdrlen = sizeof(diag_old_request);
  const nlattr* bc = nlmsg_attrlen(cb->nlh, hdrlen) > 0 ? nlmsg_find_attr(cb->nlh, hdrlen, DIAG_REQ_BYTECODE) : nullptr;
  diag_request r = from_old(cb->nlh);
  return __inet_diag_dump(skb, cb, &r, bc);
}

int inet_diag_get_exact(sk_buff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
  const diag_proto_handler* handler = inet_diag_lock_handler(r->protocol);
  int err = IS_ERR(handler) ? static_cast<int>(PTR_ERR(handler)) : handler->dump_one(in_skb, nlh, r);
  inet_diag_unlock_handler();
  return err;
}

// A bytecode attribute after a request of hdrlen bytes, when there are
// attributes at all, must hold a well-formed program.
bool bytecode_ok(const nlmsghdr* nlh, int hdrlen) {
  if (nlmsg_attrlen(nlh, hdrlen) <= 0) return true;
  const nlattr* attr = nlmsg_find_attr(nlh, hdrlen, DIAG_REQ_BYTECODE);
  return attr && nla_len(attr) >= static_cast<int>(sizeof(diag_bc_op)) &&
         inet_diag_bc_audit(nla_data(attr), nla_len(attr)) == 0;
}

int start_dump(sk_buff* skb, nlmsghdr* nlh, int (*dump)(sk_buff*, netlink_callback*)) {
  nl_dump_request c = {.dump = dump, .done = nullptr, .data = nullptr, .module = nullptr, .min_dump_alloc = 0};
  return netlink_dump_start(sock_net(NETLINK_CB(skb).sk)->diag_nlsk, skb, nlh, &c);
}

int inet_diag_handler_dump(sk_buff* skb, nlmsghdr* nlh) {
  const int hdrlen = sizeof(diag_request);
  if (nlmsg_len(nlh) < hdrlen) return -EINVAL;
  if (nlh->nlmsg_flags & NLM_F_DUMP) {
    if (!bytecode_ok(nlh, hdrlen)) return -EINVAL;
    return start_dump(skb, nlh, inet_diag_dump);
  }
  return inet_diag_get_exact(skb, nlh, static_cast<const diag_request*>(nlmsg_data(nlh)));
}

int inet_diag_rcv_msg_compat(sk_buff* skb, nlmsghdr* nlh) {
  const int hdrlen = sizeof(diag_old_request);
  if (nlh->nlmsg_type >= 24 || nlmsg_len(nlh) < hdrlen) return -EINVAL;
  if (nlh->nlmsg_flags & NLM_F_DUMP) {
    if (!bytecode_ok(nlh, hdrlen)) return -EINVAL;
    return start_dump(skb, nlh, inet_diag_dump_compat);
  }
  diag_request r = from_old(nlh);
  return inet_diag_get_exact(skb, nlh, &r);
}

const sock_diag_handler inet_diag_handler = {.family = AF_INET, .dump = inet_diag_handler_dump};
const sock_diag_handler inet6_diag_handler = {.family = AF_INET6_FAMILY, .dump = inet_diag_handler_dump};

}  // namespace

int inet_diag_register(const diag_proto_handler* h) {
  if (h->type >= DIAG_PROTOCOLS) return -EINVAL;
  if (!inet_diag_table) return -ENOENT;
  mutex_lock(&inet_diag_table_mutex);
  int err = -EEXIST;
  if (!inet_diag_table[h->type]) {
    inet_diag_table[h->type] = h;
    err = 0;
  }
  mutex_unlock(&inet_diag_table_mutex);
  return err;
}

void inet_diag_unregister(const diag_proto_handler* h) {
  if (h->type >= DIAG_PROTOCOLS || !inet_diag_table) return;
  mutex_lock(&inet_diag_table_mutex);
  inet_diag_table[h->type] = nullptr;
  mutex_unlock(&inet_diag_table_mutex);
}

int inet_diag_dump_icsk(inet_hashinfo* h, sk_buff* skb, netlink_callback* cb, const diag_request* r,
                        const nlattr* bc) {
  const dump_ctx c = {skb, cb, r, bc, static_cast<const diag_proto_handler*>(cb->data)};
  const u32 listen_states = TCPF(TCP_LISTEN) | TCPF(TCP_SYN_RECV);
  if (cb->args[0] == 0) {
    if ((r->states & listen_states) && !dump_listeners(h, c)) return static_cast<int>(skb->len);
    cb->args[0] = 1;
    cb->args[1] = cb->args[2] = cb->args[3] = cb->args[4] = 0;
  }
  if (r->states & ~listen_states) dump_established(h, c);
  return static_cast<int>(skb->len);
}

int inet_diag_dump_one_icsk(inet_hashinfo* h, sk_buff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
  if (r->family != AF_INET) return -EINVAL;
  net* n = sock_net(NETLINK_CB(in_skb).sk);
  local_bh_disable();
  sock* sk = __inet_lookup(n, h, r->id.dst[0], r->id.dport, r->id.src[0], r->id.sport, static_cast<int>(r->id.ifindex));
  local_bh_enable();
  if (!sk) return -ENOENT;
  const bool tw = sk->sk_state == TCP_TIME_WAIT;
  int err = sock_diag_check_cookie(sk, r->id.cookie);
  sk_buff* rep = err ? nullptr : alloc_skb(ONE_REPLY_SIZE, GFP_KERNEL);
  if (!err && !rep) err = -ENOMEM;
  if (rep) {
    const u32 portid = NETLINK_CB(in_skb).portid;
    err = tw ? inet_twsk_diag_fill(inet_twsk(sk), rep, portid, nlh->nlmsg_seq, 0, nlh)
             : inet_sk_diag_fill(sk, rep, r, inet_diag_table[r->protocol], portid, nlh->nlmsg_seq, 0, nlh);
    if (err < 0) {
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(rep);
    } else {
      err = netlink_unicast(n->diag_nlsk, rep, portid, MSG_DONTWAIT);
      if (err > 0) err = 0;
    }
  }
  if (tw) inet_twsk_put(inet_twsk(sk));
  else sock_put(sk);
  return err;
}

int inet_diag_init() {
  if (inet_diag_table) return 0;
  mutex_init(&inet_diag_table_mutex);
  inet_diag_table = static_cast<const diag_proto_handler**>(kzalloc(DIAG_PROTOCOLS * sizeof(void*), GFP_KERNEL));
  if (!inet_diag_table) return -ENOMEM;
  int err = sock_diag_register(&inet_diag_handler);
  if (!err) {
    err = sock_diag_register(&inet6_diag_handler);
    if (err) sock_diag_unregister(&inet_diag_handler);
  }
  if (err) {
    kfree(inet_diag_table);
    inet_diag_table = nullptr;
    return err;
  }
  sock_diag_register_inet_compat(inet_diag_rcv_msg_compat);
  return 0;
}
device_initcall(inet_diag_init);

void inet_diag_exit() {
  if (!inet_diag_table) return;
  sock_diag_unregister(&inet_diag_handler);
  sock_diag_unregister(&inet6_diag_handler);
  sock_diag_unregister_inet_compat(inet_diag_rcv_msg_compat);
  kfree(inet_diag_table);
  inet_diag_table = nullptr;
}

}  // namespace zelvo
