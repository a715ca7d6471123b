// The IPv4 socket family: the protocol switch, socket creation, the
// family's socket operations (bind, connect, naming, shutdown, ioctl
// routing, send and receive), and the start-up of IPv4.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/panic.h>
#include <zelvo/sockios.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

namespace zelvo {

int sysctl_ip_nonlocal_bind;
int sysctl_ip_dynaddr;
int sysctl_ip_early_demux = 1;
int sysctl_ip_no_pmtu_disc;
u32 inet_ehash_secret;
u32 ipv6_hash_secret;
u8* sysctl_local_reserved_ports;
int inet_proc_init();

namespace {

list_head inetsw[SOCK_MAX];
spinlock inetsw_lock;

void build_ehash_secret() {
  u32 rnd;
  do {
    get_random_bytes(&rnd, sizeof rnd);
  } while (!rnd);
  u32 expected = 0;
  if (__atomic_compare_exchange_n(&inet_ehash_secret, &expected, rnd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    get_random_bytes(&ipv6_hash_secret, sizeof ipv6_hash_secret);
}

inet_protosw* find_protosw(int type, int* protocol, int* err) {
  *err = -ESOCKTNOSUPPORT;
  inet_protosw* answer;
  list_for_each_entry(answer, &inetsw[type], list) {
    if (*protocol == answer->protocol) {
      if (*protocol != IPPROTO_IP) return answer;
    } else {
      if (*protocol == IPPROTO_IP) {
        *protocol = answer->protocol;
        return answer;
      }
      if (answer->protocol == IPPROTO_IP) return answer;
    }
    *err = -EPROTONOSUPPORT;
  }
  return nullptr;
}

int inet_create(net* n, socket* sock, int protocol, int kern) {
  if (protocol < 0 || protocol >= IPPROTO_MAX) return -EINVAL;
  if (!inet_ehash_secret && sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) build_ehash_secret();
  sock->state = SS_UNCONNECTED;
  int err;
  inet_protosw* answer = find_protosw(sock->type, &protocol, &err);
  if (!answer) {
    request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
    answer = find_protosw(sock->type, &protocol, &err);
  }
  if (!answer) {
    request_module("net-pf-%d-proto-%d", AF_INET, protocol);
    answer = find_protosw(sock->type, &protocol, &err);
  }
  if (!answer) return err;
  if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW)) return -EPERM;
  sock->ops = answer->ops;
  proto* prot = answer->prot;
  struct sock* sk = sk_alloc(n, AF_INET, GFP_KERNEL, prot);
  if (!sk) return -ENOBUFS;
  sk->sk_no_check = answer->no_check;
  if (answer->flags & INET_PROTOSW_REUSE) sk->sk_reuse = 1;
  inet_sock* inet = inet_sk(sk);
  inet->is_icsk = (answer->flags & INET_PROTOSW_ICSK) != 0;
  inet->nodefrag = 0;
  if (sock->type == SOCK_RAW) {
    inet_num(sk) = static_cast<u16>(protocol);
    if (protocol == IPPROTO_RAW) inet->hdrincl = 1;
  }
  inet->pmtudisc = sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
  inet->inet_id = 0;
  sock_init_data(sock, sk);
  sk->sk_destruct = inet_sock_destruct;
  sk->sk_protocol = static_cast<u8>(protocol);
  sk->sk_backlog_rcv = prot->backlog_rcv;
  inet->uc_ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_all = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;
  if (inet_num(sk)) {
    inet->inet_sport = cpu_to_be16(inet_num(sk));
    prot->hash(sk);
  }
  if (prot->init) {
    err = prot->init(sk);
    if (err) {
      sk_common_release(sk);
      sock->sk = nullptr;
      return err;
    }
  }
  return 0;
}

const family_ops inet_family_ops = {.family = AF_INET, .create = inet_create};

int inet_autobind(sock* sk) {
  lock_sock(sk);
  inet_sock* inet = inet_sk(sk);
  if (!inet_num(sk)) {
    if (sk->sk_prot->get_port(sk, 0)) {
      release_sock(sk);
      return -EAGAIN;
    }
    inet->inet_sport = cpu_to_be16(inet_num(sk));
  }
  release_sock(sk);
  return 0;
}

}  // namespace

ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
  struct sock* sk = sock->sk;
  if (!inet_num(sk) && !sk->sk_prot->no_autobind && inet_autobind(sk)) return -EAGAIN;
  if (sk->sk_prot->sendpage) return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
  return sock_no_sendpage(sock, pg, offset, size, flags);
}

int sock_common_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  return sock->sk->sk_prot->setsockopt(sock->sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  return sock->sk->sk_prot->getsockopt(sock->sk, level, optname, optval, optlen);
}

void inet_register_protosw(inet_protosw* p) {
  spin_lock_bh(&inetsw_lock);
  if (p->type >= SOCK_MAX) {
    spin_unlock_bh(&inetsw_lock);
    printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
    return;
  }
  list_head* last_perm = &inetsw[p->type];
  inet_protosw* answer;
  list_for_each_entry(answer, &inetsw[p->type], list) {
    if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
    if (answer->protocol == p->protocol) {
      spin_unlock_bh(&inetsw_lock);
      printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n", p->protocol);
      return;
    }
    last_perm = &answer->list;
  }
  list_add(&p->list, last_perm);
  spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(inet_protosw* p) {
  if (p->flags & INET_PROTOSW_PERMANENT) {
    printk(KERN_ERR "IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
    return;
  }
  spin_lock_bh(&inetsw_lock);
  list_del(&p->list);
  spin_unlock_bh(&inetsw_lock);
  synchronize_rcu();
}

int inet_protosw_list(int type, u16* protocols, int max) {
  int count = 0;
  inet_protosw* p;
  list_for_each_entry(p, &inetsw[type], list) {
    if (count < max) protocols[count] = p->protocol;
    ++count;
  }
  return count;
}

void inet_sock_destruct(sock* sk) {
  __skb_queue_purge(&sk->receive_queue);
  __skb_queue_purge(&sk->sk_error_queue);
  if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
    printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, static_cast<void*>(sk));
    return;
  }
  if (!sock_flag(sk, SOCK_DEAD)) {
    printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", static_cast<void*>(sk));
    return;
  }
  WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
  // The pages the sock was charged ahead of its queues go back.
  sk_mem_reclaim(sk);
  kfree(inet_sk(sk)->inet_opt);
  inet_sk(sk)->inet_opt = nullptr;
  dst_release(sk->sk_dst_cache);
  sk->sk_dst_cache = nullptr;
  dst_release(sk->rx_route);
  sk->rx_route = nullptr;
}

int inet_release(socket* sock) {
  struct sock* sk = sock->sk;
  if (sk) {
    s32 timeout = 0;
    if (sock_flag(sk, SOCK_LINGER)) timeout = static_cast<s32>(sk->linger_time);
    // Group memberships go first: leaving takes the routing lock.
    ip_mc_drop_socket(sk);
    sock->sk = nullptr;
    sk->sk_prot->close(sk, timeout);
  }
  return 0;
}

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len) {
  auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
  struct sock* sk = sock->sk;
  inet_sock* inet = inet_sk(sk);
  if (sk->sk_prot->bind) return sk->sk_prot->bind(sk, uaddr, addr_len);
  if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
  if (addr->sin_family != AF_INET && (addr->sin_family != AF_UNSPEC || addr->sin_addr != INADDR_ANY))
    return -EAFNOSUPPORT;
  u32 chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr);
  if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && addr->sin_addr != INADDR_ANY &&
      chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
    return -EADDRNOTAVAIL;
  u16 snum = be16_to_cpu(addr->sin_port);
  if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE)) return -EACCES;
  lock_sock(sk);
  int err = -EINVAL;
  if (sk->sk_state == TCP_CLOSE && !inet_num(sk)) {
    inet_rcv_saddr(sk) = inet->inet_saddr = addr->sin_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST) inet->inet_saddr = 0;
    if (sk->sk_prot->get_port(sk, snum)) {
      inet->inet_saddr = inet_rcv_saddr(sk) = 0;
      err = -EADDRINUSE;
    } else {
      if (inet_rcv_saddr(sk)) sk->user_locks |= SOCK_BINDADDR_LOCK;
      if (snum) sk->user_locks |= SOCK_BINDPORT_LOCK;
      inet->inet_sport = cpu_to_be16(inet_num(sk));
      inet_daddr(sk) = 0;
      inet_dport(sk) = 0;
      sk->sk_tx_queue_mapping = -1;
      sk_dst_reset(sk);
      err = 0;
    }
  }
  release_sock(sk);
  return err;
}

int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int) {
  struct sock* sk = sock->sk;
  if (addr_len < static_cast<int>(sizeof(uaddr->sa_family))) return -EINVAL;
  if (uaddr->sa_family == AF_UNSPEC) return sk->sk_prot->disconnect(sk, 0);
  if (!inet_num(sk) && inet_autobind(sk)) return -EAGAIN;
  return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
  struct sock* sk = sock->sk;
  inet_sock* inet = inet_sk(sk);
  auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
  sin->sin_family = AF_INET;
  if (peer) {
    if (!inet_dport(sk) || ((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT)) && peer == 1))
      return -ENOTCONN;
    sin->sin_port = inet_dport(sk);
    sin->sin_addr = inet_daddr(sk);
  } else {
    u32 addr = inet_rcv_saddr(sk);
    if (!addr) addr = inet->inet_saddr;
    sin->sin_port = inet->inet_sport;
    sin->sin_addr = addr;
  }
  memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
  *uaddr_len = sizeof(*sin);
  return 0;
}

int inet_ioctl(socket* sock, u32 cmd, u32 arg) {
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  switch (cmd) {
    case SIOCGSTAMP:
      return sock_get_timestamp(sk, arg);
    case SIOCGSTAMPNS:
      return sock_get_timestampns(sk, arg);
    case 0x890B:  // SIOCADDRT
    case 0x890C:  // SIOCDELRT
      return ip_rt_ioctl(n, cmd, arg);
    case 0x890D:  // SIOCRTMSG
      return -EINVAL;
    case 0x8914:
    case 0x8915:
    case 0x8916:
    case 0x8917:
    case 0x8918:
    case 0x8919:
    case 0x891A:
    case 0x891B:
    case 0x891C:
    case 0x8934:
    case 0x8935:
      return devinet_ioctl(n, cmd, arg);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
      return arp_ioctl(n, cmd, arg);
    default:
      return sk->sk_prot->ioctl ? sk->sk_prot->ioctl(sk, static_cast<int>(cmd), arg) : -ENOIOCTLCMD;
  }
}

int inet_shutdown(socket* sock, int how) {
  struct sock* sk = sock->sk;
  how++;
  if ((how & ~SHUTDOWN_MASK) || !how) return -EINVAL;
  lock_sock(sk);
  if (sock->state == SS_CONNECTING) {
    if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
      sock->state = SS_DISCONNECTING;
    else
      sock->state = SS_CONNECTED;
  }
  int err = 0;
  switch (sk->sk_state) {
    case TCP_CLOSE:
      err = -ENOTCONN;
      [[fallthrough]];
    default:
      sk->sk_shutdown |= static_cast<u32>(how);
      if (sk->sk_prot->shutdown) sk->sk_prot->shutdown(sk, how);
      break;
    case TCP_LISTEN:
      if (!(how & RCV_SHUTDOWN)) break;
      [[fallthrough]];
    case TCP_SYN_SENT:
      err = sk->sk_prot->disconnect(sk, 0x80);
      sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
      break;
  }
  sk->state_change(sk);
  release_sock(sk);
  return err;
}

int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size) {
  struct sock* sk = sock->sk;
  if (!inet_num(sk) && !sk->sk_prot->no_autobind && inet_autobind(sk)) return -EAGAIN;
  return sk->sk_prot->sendmsg(iocb, sk, m, size);
}

int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags) {
  sock_rps_record_flow(sock->sk);
  return sock_common_recvmsg(iocb, sock, m, size, flags);
}

const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

const socket_ops inet_sockraw_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

int inet_ctl_sock_create(sock** sk, u16 family, u16 type, u8 protocol, net* n) {
  socket* sock;
  int rc = sock_create_kern(family, type, protocol, &sock);
  if (rc == 0) {
    *sk = sock->sk;
    (*sk)->sk_allocation = GFP_ATOMIC;
    (*sk)->sk_net = n;
    if ((*sk)->sk_prot->unhash) (*sk)->sk_prot->unhash(*sk);
  }
  return rc;
}

namespace {

const inet_protocol icmp_protocol = {.handler = icmp_rcv, .err_handler = icmp_err, .no_policy = 1, .netns_ok = 1};
const inet_protocol udp_protocol = {.handler = udp_rcv, .err_handler = udp_err, .no_policy = 1, .netns_ok = 1};
const inet_protocol tcp_protocol = {.early_demux = tcp_v4_early_demux,
                                    .handler = tcp_v4_rcv, .err_handler = tcp_v4_err, .no_policy = 1, .netns_ok = 1};
const inet_protocol igmp_protocol = {.handler = igmp_rcv, .err_handler = nullptr, .no_policy = 0, .netns_ok = 1};

inet_protosw inetsw_array[] = {
    {.type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops, .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops, .flags = INET_PROTOSW_PERMANENT},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_dgram_ops, .flags = INET_PROTOSW_REUSE},
    {.type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops, .flags = INET_PROTOSW_REUSE},
};

}  // namespace

int inet_init() {
  static bool done;
  if (done) return 0;
  done = true;
  sysctl_local_reserved_ports = static_cast<u8*>(kzalloc(65536 / 8, GFP_KERNEL));
  if (!sysctl_local_reserved_ports) return -EINVAL;
  proto* protos[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};
  for (size_t i = 0; i < sizeof protos / sizeof protos[0]; ++i) {
    int rc = proto_register(protos[i], 1);
    if (rc) {
      while (i--) proto_unregister(protos[i]);
      kfree(sysctl_local_reserved_ports);
      return rc;
    }
  }
  sock_register(&inet_family_ops);
  if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
  if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", "inet_init");
  if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", "inet_init");
  if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", "inet_init");
  for (auto& head : inetsw) INIT_LIST_HEAD(&head);
  for (auto& entry : inetsw_array) inet_register_protosw(&entry);
  arp_init();
  ip_rt_init();
  tcp_v4_init();
  tcp_init();
  udp_init();
  udplite4_register();
  ping_init();
  if (icmp_init() < 0) panic("Failed to create the ICMP control socket.\n");
  inet_proc_init();
  tcp4_proc_init();
  igmp_mc_proc_init();
  ipfrag_init();
  dev_add_pack(&ip_packet_type);
  return 0;
}
fs_initcall(inet_init);

}  // namespace zelvo
