// The socket side of IPv4 multicast: each socket's group memberships,
// which make the device join the group (one user per membership), their
// source filters (merged into the device's interface filter), the check
// that lets a group's datagrams reach a socket, and the leaving of every
// group when the socket is released.
#include <asm/uaccess.h>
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

sock_source_list* source_list_alloc(sock* sk, u32 capacity) {
  auto* psl = static_cast<sock_source_list*>(sock_kmalloc(sk, IP_SFLSIZE(capacity), GFP_KERNEL));
  if (!psl) return nullptr;
  psl->sl_max = capacity;
  psl->sl_count = 0;
  return psl;
}

// Readers walk source lists without locks: the old one goes after a grace
// period.
void source_list_free(sock* sk, sock_source_list* psl) {
  atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
  call_rcu(&psl->rcu, [](rcu_head* head) { kfree(container_of(head, sock_source_list, rcu)); });
}

// Takes the membership's user with its sources out of the device's filter.
int ip_mc_leave_src(sock* sk, sock_mc_membership* iml, in_device* in_dev) {
  sock_source_list* psl = iml->sources;
  const u32 group = iml->multi.imr_multiaddr;
  if (!psl) return ip_mc_del_src(in_dev, group, iml->filter_mode, 0, nullptr, 0);
  int err = ip_mc_del_src(in_dev, group, iml->filter_mode, static_cast<int>(psl->sl_count), psl->sl_addr, 0);
  __atomic_store_n(&iml->sources, nullptr, __ATOMIC_RELEASE);
  source_list_free(sk, psl);
  return err;
}

sock_mc_membership* find_membership(sock* sk, u32 group, int ifindex) {
  for (sock_mc_membership* i = inet_sk(sk)->mc_list; i; i = i->next)
    if (i->multi.imr_multiaddr == group && i->multi.imr_ifindex == ifindex) return i;
  return nullptr;
}

bool source_listed(const sock_source_list* psl, u32 addr, u32* index) {
  for (u32 i = 0; i < psl->sl_count; ++i) {
    if (psl->sl_addr[i] != addr) continue;
    if (index) *index = i;
    return true;
  }
  return false;
}

// Removes one source of the membership's filter; the last source of an
// INCLUDE filter is the group's leave, which the caller does (returns 1).
int source_remove(sock_mc_membership* pmc, in_device* in_dev, u32 omode, u32 addr) {
  sock_source_list* psl = pmc->sources;
  u32 i;
  if (!psl || !source_listed(psl, addr, &i)) return -EADDRNOTAVAIL;
  if (psl->sl_count == 1 && omode == MCAST_INCLUDE) return 1;
  ip_mc_del_src(in_dev, pmc->multi.imr_multiaddr, omode, 1, &addr, 1);
  for (u32 j = i + 1; j < psl->sl_count; ++j) psl->sl_addr[j - 1] = psl->sl_addr[j];
  psl->sl_count--;
  return 0;
}

int source_add(sock* sk, sock_mc_membership* pmc, in_device* in_dev, u32 omode, u32 addr) {
  sock_source_list* psl = pmc->sources;
  if (psl && psl->sl_count >= static_cast<u32>(sysctl_igmp_max_msf)) return -ENOBUFS;
  if (!psl || psl->sl_count == psl->sl_max) {
    constexpr u32 GROW = 10;
    sock_source_list* newpsl = source_list_alloc(sk, (psl ? psl->sl_max : 0) + GROW);
    if (!newpsl) return -ENOBUFS;
    if (psl) {
      memcpy(newpsl->sl_addr, psl->sl_addr, 4 * psl->sl_count);
      newpsl->sl_count = psl->sl_count;
      source_list_free(sk, psl);
    }
    __atomic_store_n(&pmc->sources, newpsl, __ATOMIC_RELEASE);
    psl = newpsl;
  }
  if (source_listed(psl, addr, nullptr)) return -EADDRNOTAVAIL;
  psl->sl_addr[psl->sl_count] = addr;
  __atomic_store_n(&psl->sl_count, psl->sl_count + 1, __ATOMIC_RELEASE);
  ip_mc_add_src(in_dev, pmc->multi.imr_multiaddr, omode, 1, &addr, 1);
  return 0;
}

// Where a filter's answer goes: its size first, then the head, then the
// sources at their offset.
int write_answer(u32 optval, u32 optlen, u32 size, const void* head, u32 head_len) {
  if (put_user(static_cast<int>(size), optlen) || copy_to_user(optval, head, head_len)) return -EFAULT;
  return 0;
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
    ip_mc_leave_src(sk, iml, in_dev);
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
    in_device* in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
    ip_mc_leave_src(sk, iml, in_dev);
    if (in_dev) ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
    membership_free(sk, iml);
  }
  rtnl_unlock();
}

int ip_mc_source(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex) {
  const u32 group = mreqs->imr_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  ip_mreqn imr{group, mreqs->imr_interface, ifindex};
  rtnl_lock();
  int err = -ENODEV;
  in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
  sock_mc_membership* pmc = in_dev ? find_membership(sk, group, imr.imr_ifindex) : nullptr;
  if (in_dev) err = pmc ? 0 : -EINVAL;
  if (!err && pmc->sources && pmc->filter_mode != static_cast<u32>(omode)) err = -EINVAL;
  if (!err && pmc->filter_mode != static_cast<u32>(omode)) {
    // A membership without sources switches its user to the other mode.
    ip_mc_add_src(in_dev, group, static_cast<u32>(omode), 0, nullptr, 0);
    ip_mc_del_src(in_dev, group, pmc->filter_mode, 0, nullptr, 0);
    pmc->filter_mode = static_cast<u32>(omode);
  }
  bool leave = false;
  if (!err) {
    if (add) err = source_add(sk, pmc, in_dev, static_cast<u32>(omode), mreqs->imr_sourceaddr);
    else err = source_remove(pmc, in_dev, static_cast<u32>(omode), mreqs->imr_sourceaddr);
    leave = err == 1;
  }
  rtnl_unlock();
  if (leave) return ip_mc_leave_group(sk, &imr);
  return err;
}

int ip_mc_msfilter(sock* sk, ip_msfilter* msf, int ifindex) {
  const u32 group = msf->imsf_multiaddr, mode = msf->imsf_fmode;
  if (!ipv4_is_multicast(group) || (mode != MCAST_INCLUDE && mode != MCAST_EXCLUDE)) return -EINVAL;
  ip_mreqn imr{group, msf->imsf_interface, ifindex};
  const u32* sources = reinterpret_cast<const u32*>(msf + 1);
  const u32 n = msf->imsf_numsrc;
  rtnl_lock();
  in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
  if (!in_dev) {
    rtnl_unlock();
    return -ENODEV;
  }
  if (mode == MCAST_INCLUDE && !n) {
    // An empty INCLUDE filter receives nothing: the group is left.
    rtnl_unlock();
    return ip_mc_leave_group(sk, &imr);
  }
  sock_mc_membership* pmc = find_membership(sk, group, imr.imr_ifindex);
  int err = pmc ? 0 : -EINVAL;
  sock_source_list* newpsl = nullptr;
  if (!err && n) {
    newpsl = source_list_alloc(sk, n);
    if (!newpsl) err = -ENOBUFS;
    if (newpsl) {
      memcpy(newpsl->sl_addr, sources, 4 * n);
      newpsl->sl_count = n;
    }
  }
  if (!err) err = ip_mc_add_src(in_dev, group, mode, static_cast<int>(n), newpsl ? newpsl->sl_addr : nullptr, 0);
  if (err && newpsl) sock_kfree_s(sk, newpsl, IP_SFLSIZE(newpsl->sl_max));
  if (!err) {
    if (sock_source_list* psl = pmc->sources) {
      ip_mc_del_src(in_dev, group, pmc->filter_mode, static_cast<int>(psl->sl_count), psl->sl_addr, 0);
      source_list_free(sk, psl);
    } else {
      ip_mc_del_src(in_dev, group, pmc->filter_mode, 0, nullptr, 0);
    }
    __atomic_store_n(&pmc->sources, newpsl, __ATOMIC_RELEASE);
    pmc->filter_mode = mode;
  }
  rtnl_unlock();
  return err;
}

int ip_mc_msfget(sock* sk, ip_msfilter* msf, u32 optval, u32 optlen) {
  const u32 group = msf->imsf_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  ip_mreqn imr{group, msf->imsf_interface, 0};
  rtnl_lock();
  in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
  if (!in_dev) {
    rtnl_unlock();
    return -ENODEV;
  }
  sock_mc_membership* pmc = find_membership(sk, group, imr.imr_ifindex);
  if (!pmc) {
    rtnl_unlock();
    return -EADDRNOTAVAIL;
  }
  msf->imsf_fmode = pmc->filter_mode;
  sock_source_list* psl = pmc->sources;
  const u32 count = psl ? psl->sl_count : 0;
  const u32 copied = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
  msf->imsf_numsrc = count;
  // Copied under the lock that keeps the list from being replaced.
  int err = write_answer(optval, optlen, IP_MSFILTER_SIZE(copied), msf, sizeof *msf);
  if (!err && copied && copy_to_user(optval + sizeof *msf, psl->sl_addr, 4 * copied)) err = -EFAULT;
  rtnl_unlock();
  return err;
}

int ip_mc_gsfget(sock* sk, int ifindex, u32 group, u32 numsrc, u32 optval, u32 optlen) {
  if (!ipv4_is_multicast(group)) return -EINVAL;
  rtnl_lock();
  sock_mc_membership* pmc = find_membership(sk, group, ifindex);
  if (!pmc) {
    rtnl_unlock();
    return -EADDRNOTAVAIL;
  }
  const u32 mode = pmc->filter_mode;
  sock_source_list* psl = pmc->sources;
  const u32 count = psl ? psl->sl_count : 0;
  const u32 copied = count < numsrc ? count : numsrc;
  int err = 0;
  if (put_user(static_cast<int>(GROUP_FILTER_SIZE(copied)), optlen) || put_user(mode, optval + GF_FMODE_OFF) ||
      put_user(count, optval + GF_NUMSRC_OFF))
    err = -EFAULT;
  for (u32 i = 0; i < copied && !err; ++i) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = psl->sl_addr[i];
    u8 storage[SOCKADDR_STORAGE_SIZE] = {};
    memcpy(storage, &sin, sizeof sin);
    if (copy_to_user(optval + GROUP_FILTER_SIZE(i), storage, sizeof storage)) err = -EFAULT;
  }
  rtnl_unlock();
  return err;
}

int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32 rmt_addr, int dif) {
  if (!ipv4_is_multicast(loc_addr)) return 1;
  inet_sock* inet = inet_sk(sk);
  for (sock_mc_membership* iml = __atomic_load_n(&inet->mc_list, __ATOMIC_ACQUIRE); iml; iml = iml->next) {
    if (iml->multi.imr_multiaddr != loc_addr || iml->multi.imr_ifindex != dif) continue;
    const bool include = iml->filter_mode == MCAST_INCLUDE;
    sock_source_list* psl = __atomic_load_n(&iml->sources, __ATOMIC_ACQUIRE);
    if (!psl) return !include;
    return source_listed(psl, rmt_addr, nullptr) == include;
  }
  return inet->mc_all;
}

}  // namespace zelvo
