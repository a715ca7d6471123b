// One-off replies without a sock of their own (TCP resets, and ACKs for
// packets no connection takes): each CPU keeps one reply sock that builds
// the packet through the datagram path, so that the reply gets the
// received packet's options echoed, its route and its identification like
// any other packet.
#include <zelvo/bottom_half.h>
#include <zelvo/config.h>
#include <zelvo/interrupt.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/smp.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The reply socks, one per CPU, used with softirqs off on their CPU.
inet_sock unicast_sock[NR_CPUS];
bool unicast_sock_ready[NR_CPUS];

// A reply sock never goes away: it holds a reference and a unit of write
// memory of its own, so sending and freeing packets never frees it.
void unicast_sock_init(inet_sock* inet) {
  sock* sk = &inet->sk;
  sock_init_data(nullptr, sk);
  sk->sk_family = AF_INET;
  sk->sk_allocation = GFP_ATOMIC;
  atomic_set(&sk->sk_wmem_alloc, 1);
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  inet->uc_ttl = -1;
  inet->pmtudisc = IP_PMTUDISC_WANT;
  inet->tos = 0;
}

inet_sock* this_cpu_unicast_sock() {
  int cpu = smp_processor_id();
  if (!unicast_sock_ready[cpu]) {
    unicast_sock_init(&unicast_sock[cpu]);
    unicast_sock_ready[cpu] = true;
  }
  return &unicast_sock[cpu];
}

// Sends the reply's data from the CPU's reply sock over rt (whose
// reference stays the caller's).
void send_from_reply_sock(net* n, sk_buff* skb, const ip_reply_arg* arg, unsigned int len, ip_send_params* ipc,
                          ipv4_route* rt, flow_key* fl4) {
  inet_sock* inet = this_cpu_unicast_sock();
  sock* sk = &inet->sk;
  sk->sk_net = n;
  inet->tos = arg->tos;
  sk->sk_priority = skb->priority;
  sk->sk_protocol = ip_hdr(skb)->protocol;
  sk->sk_bound_dev_if = arg->bound_dev_if;
  sk->sndbuf = sysctl_wmem_default;
  // The cork takes a reference of its own and hands it to the packet.
  ipv4_route* cork_rt = reinterpret_cast<ipv4_route*>(dst_clone(&rt->dst));
  int err = ip_append_data(sk, fl4, ip_reply_glue_bits, const_cast<ip_reply_arg*>(arg), static_cast<int>(len), 0, ipc,
                           &cork_rt, MSG_DONTWAIT);
  if (cork_rt) ip_rt_put(cork_rt);
  sk_buff* reply = skb_peek(&sk->write_queue);
  if (err || !reply) {
    ip_flush_pending_frames(sk);
    return;
  }
  if (arg->csumoffset >= 0) {
    auto* check = reinterpret_cast<u16*>(skb_transport_header(reply)) + arg->csumoffset;
    *check = csum_fold(csum_add(reply->csum, arg->csum));
  }
  reply->ip_summed = CHECKSUM_NONE;
  skb_orphan(reply);
  reply->queue_mapping = skb->queue_mapping;
  ip_push_pending_frames(sk, fl4);
}

}  // namespace

int ip_reply_glue_bits(void* from, char* to, int offset, int len, int odd, sk_buff* skb) {
  auto* arg = static_cast<const ip_reply_arg*>(from);
  u32 csum = csum_partial_copy_nocheck(static_cast<const u8*>(arg->data) + offset, to, len, 0);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

void ip_send_unicast_reply(net* n, sk_buff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned int len) {
  ip_options_rcu replyopts;
  if (ip_options_echo(&replyopts.opt, skb)) return;
  ip_send_params ipc{};
  ipc.addr = daddr;
  if (replyopts.opt.optlen) {
    ipc.opt = &replyopts;
    if (replyopts.opt.srr) daddr = replyopts.opt.faddr;
  }
  // The reply's ports are those of the received transport header, swapped.
  const auto* ports = reinterpret_cast<const u16*>(skb_transport_header(skb));
  flow_key fl4;
  flowi4_init_output(&fl4, arg->bound_dev_if, 0, arg->tos & 0x1E, RT_SCOPE_UNIVERSE, ip_hdr(skb)->protocol,
                     (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, ports[0], ports[1]);
  ipv4_route* rt = ip_route_output_key(n, &fl4);
  if (IS_ERR(rt)) return;
  local_bh_disable();
  send_from_reply_sock(n, skb, arg, len, &ipc, rt, &fl4);
  local_bh_enable();
  ip_rt_put(rt);
}

}  // namespace zelvo
