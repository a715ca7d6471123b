// The socket side of IPv4 multicast: each socket's group memberships,
// which make the device join the group (one user per membership), the
// check that lets a group's datagrams reach a socket, and the leaving of
// every group when the socket is released.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// What a membership costs the socket's option memory (32 bytes on the box).
constexpr int MEMBERSHIP_SIZE = sizeof(sock_mc_membership);

// The device a request names: by index, by local address, or the one
// the route to the group leaves through. The index is filled in.
in_device* ip_mc_find_dev(net* n, ip_mreqn* imr) {
  if (imr->imr_ifindex) return inetdev_by_index(n, imr->imr_ifindex);
  net_device* dev = nullptr;
  if (imr->imr_address) {
    dev = __ip_dev_find(n, imr->imr_address, false);
    if (!dev) return nullptr;
  } else {
    flow_key fl4;
    flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, imr->imr_multiaddr, 0, 0, 0);
    ipv4_route* rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt)) return nullptr;
    dev = rt->dst.dev;
    ip_rt_put(rt);
  }
  if (!dev) return nullptr;
  imr->imr_ifindex = dev->ifindex;
  return __in_dev_get_rtnl(dev);
}

void membership_free(sock* sk, sock_mc_membership* iml) {
  atomic_sub(MEMBERSHIP_SIZE, &sk->sk_omem_alloc);
  call_rcu(&iml->rcu, [](rcu_head* head) { kfree(container_of(head, sock_mc_membership, rcu)); });
}

}  // namespace

int ip_mc_join_group(sock* sk, ip_mreqn* imr) {
  if (!ipv4_is_multicast(imr->imr_multiaddr)) return -EINVAL;
  inet_sock* inet = inet_sk(sk);
  rtnl_lock();
  int err = -ENODEV;
  in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
  if (in_dev) {
    err = 0;
    int count = 0;
    for (sock_mc_membership* i = inet->mc_list; i; i = i->next, ++count)
      if (i->multi.imr_multiaddr == imr->imr_multiaddr && i->multi.imr_ifindex == imr->imr_ifindex) err = -EADDRINUSE;
    if (!err && count >= sysctl_igmp_max_memberships) err = -ENOBUFS;
  }
  if (!err) {
    auto* iml = static_cast<sock_mc_membership*>(sock_kmalloc(sk, MEMBERSHIP_SIZE, GFP_KERNEL));
    if (!iml) {
      err = -ENOBUFS;
    } else {
      iml->multi = *imr;
      iml->filter_mode = MCAST_EXCLUDE;
      iml->sources = nullptr;
      iml->next = inet->mc_list;
      __atomic_store_n(&inet->mc_list, iml, __ATOMIC_RELEASE);
      ip_mc_inc_group(in_dev, imr->imr_multiaddr);
    }
  }
  rtnl_unlock();
  return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr) {
  inet_sock* inet = inet_sk(sk);
  rtnl_lock();
  in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
  int err = in_dev ? -EADDRNOTAVAIL : -ENODEV;
  for (sock_mc_membership** pp = &inet->mc_list; *pp; pp = &(*pp)->next) {
    sock_mc_membership* iml = *pp;
    if (iml->multi.imr_multiaddr != imr->imr_multiaddr) continue;
    if (imr->imr_ifindex) {
      if (iml->multi.imr_ifindex != imr->imr_ifindex) continue;
    } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
      continue;
    }
    *pp = iml->next;
    if (in_dev) ip_mc_dec_group(in_dev, imr->imr_multiaddr);
    membership_free(sk, iml);
    err = 0;
    break;
  }
  rtnl_unlock();
  return err;
}

void ip_mc_drop_socket(sock* sk) {
  inet_sock* inet = inet_sk(sk);
  if (!inet->mc_list) return;
  rtnl_lock();
  while (sock_mc_membership* iml = inet->mc_list) {
    inet->mc_list = iml->next;
    if (in_device* in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex))
      ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
    membership_free(sk, iml);
  }
  rtnl_unlock();
}

int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32, int dif) {
  if (!ipv4_is_multicast(loc_addr)) return 1;
  inet_sock* inet = inet_sk(sk);
  for (sock_mc_membership* iml = __atomic_load_n(&inet->mc_list, __ATOMIC_ACQUIRE); iml; iml = iml->next)
    if (iml->multi.imr_multiaddr == loc_addr && iml->multi.imr_ifindex == dif) return 1;
  return inet->mc_all;
}

}  // namespace zelvo
