// The route of a connected IPv4 sock looked up again once the cached one
// went stale; a connection still opening from an address the host no
// longer has may move to the address its route now gives (ip_dynaddr, for
// links whose address changes on every dial).
#include <zelvo/err.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// The sock's flow to daddr from saddr, in its cached flow.
ipv4_route* route_sock_flow(sock* sk, u32 daddr, u32 saddr) {
  inet_sock* inet = inet_sk(sk);
  u8 flags = inet->transparent || inet->hdrincl ? FLOWI_FLAG_ANYSRC : 0;
  flow_key* fl4 = &inet->cork_fl;
  flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                     static_cast<u8>(sk->sk_protocol), flags, daddr, saddr, inet_dport(sk), inet->inet_sport);
  return ip_route_output_flow(sock_net(sk), fl4, sk);
}

int reselect_saddr(sock* sk, u32 daddr) {
  inet_sock* inet = inet_sk(sk);
  u32 old = inet->inet_saddr;
  ipv4_route* rt = route_sock_flow(sk, daddr, 0);
  if (IS_ERR(rt)) {
    sk->err_soft = static_cast<int>(-PTR_ERR(rt));
    return static_cast<int>(PTR_ERR(rt));
  }
  sk_setup_caps(sk, &rt->dst);
  u32 now = inet->cork_fl.saddr;
  if (now == old) return 0;
  if (sysctl_ip_dynaddr > 1)
    printk(KERN_INFO "IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old, &now);
  inet->inet_saddr = now;
  inet_rcv_saddr(sk) = now;
  // The connection hashes by its addresses: it moves to the new bucket.
  sk->sk_prot->unhash(sk);
  sk->sk_prot->hash(sk);
  return 0;
}

}  // namespace

int inet_sk_rebuild_header(sock* sk) {
  if (__sk_dst_check(sk, 0)) return 0;
  inet_sock* inet = inet_sk(sk);
  const ip_options_rcu* opt = inet->inet_opt;
  u32 daddr = opt && opt->opt.srr ? opt->opt.faddr : inet_daddr(sk);
  ipv4_route* rt = route_sock_flow(sk, daddr, inet->inet_saddr);
  if (!IS_ERR(rt)) {
    sk_setup_caps(sk, &rt->dst);
    return 0;
  }
  int err = static_cast<int>(PTR_ERR(rt));
  sk->sk_route_caps = 0;
  if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk->user_locks & SOCK_BINDADDR_LOCK)) {
    sk->err_soft = -err;
    return err;
  }
  return reselect_saddr(sk, daddr);
}

}  // namespace zelvo
