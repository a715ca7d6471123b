// IGMP, the host side of IPv4 multicast group management: the groups each
// device has joined (with their report timers), the reports and leave
// messages that announce them, the queries that ask for them, and the
// socket memberships that make a device join a group.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct in_device;
struct sk_buff;
struct sock;

// A group joined on a device.
struct mc_group {
  in_device* in_dev;
  u32 group;  // network order
  u32 filter_mode;
  u32 mode_counts[2];  // EXCLUDE users, INCLUDE users
  mc_group* next;
  timer_list timer;
  int users;
  atomic_t refcount;
  spinlock lock;
  u8 timer_running;
  u8 reporter;
  u8 unsolicited_left;
  u8 loaded;
  u8 gs_query;
  u8 change_count;
  rcu_head rcu;
};

inline constexpr u32 MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;

// IGMP message types.
enum : u8 {
  IGMP_HOST_MEMBERSHIP_QUERY = 0x11,
  IGMP_HOST_MEMBERSHIP_REPORT = 0x12,
  IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16,
  IGMP_HOST_LEAVE_MESSAGE = 0x17,
  IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22,
};
// IGMPv3 group record types.
enum : u8 {
  IGMPV3_MODE_IS_INCLUDE = 1,
  IGMPV3_MODE_IS_EXCLUDE = 2,
  IGMPV3_CHANGE_TO_INCLUDE = 3,
  IGMPV3_CHANGE_TO_EXCLUDE = 4,
  IGMPV3_ALLOW_NEW_SOURCES = 5,
  IGMPV3_BLOCK_OLD_SOURCES = 6,
};

inline constexpr u32 IGMP_ALL_HOSTS = 0x010000E0u;    // 224.0.0.1, network order
inline constexpr u32 IGMP_ALL_ROUTER = 0x020000E0u;   // 224.0.0.2
inline constexpr u32 IGMPV3_ALL_MCR = 0x160000E0u;    // 224.0.0.22

// Socket options of group membership, and their request (ip_mreqn).
enum : int { IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_MULTICAST_ALL = 49 };
struct ip_mreqn {
  u32 imr_multiaddr;
  u32 imr_address;
  s32 imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// A socket's membership of one group.
struct sock_mc_membership {
  sock_mc_membership* next;
  ip_mreqn multi;
  u32 filter_mode;
  void* sources;  // no source filters are kept
  rcu_head rcu;
};

extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

// Joins and leaves one group on a device for one user (RTNL held).
void ip_mc_inc_group(in_device* in_dev, u32 group);
void ip_mc_dec_group(in_device* in_dev, u32 group);
// The device hooks of the address code (RTNL held).
void ip_mc_init_dev(in_device* in_dev);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
void ip_mc_rejoin_groups(in_device* in_dev);
// Whether the device has joined the group and takes the source's traffic.
int ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32 src_addr, u16 proto);
int igmp_rcv(sk_buff* skb);
int igmp_mc_proc_init();

// The socket side.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
// 1 when a multicast datagram to loc_addr may be delivered to the socket.
int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32 rmt_addr, int dif);

}  // namespace zelvo
