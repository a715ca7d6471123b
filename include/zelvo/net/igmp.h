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

// A source of a group's interface filter: how many EXCLUDE and INCLUDE
// filters of the device's users name it, and its IGMPv3 bookkeeping.
struct mc_source {
  mc_source* next;
  u32 addr;  // network order
  u32 counts[2];  // EXCLUDE filters, INCLUDE filters
  u8 gs_response;  // asked for by a group-and-source query
  u8 old_in;  // listed in the interface state before the current change
  u8 change_count;  // ALLOW/BLOCK retransmissions left
};

// A group joined on a device.
struct mc_group {
  in_device* in_dev;
  u32 group;  // network order
  u32 filter_mode;
  u32 mode_counts[2];  // EXCLUDE users, INCLUDE users
  mc_source* sources;  // the interface filter
  mc_source* deleted_sources;  // left the filter, still to be reported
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

// Socket options of group membership and source filters.
enum : int {
  IP_ADD_MEMBERSHIP = 35,
  IP_DROP_MEMBERSHIP = 36,
  IP_UNBLOCK_SOURCE = 37,
  IP_BLOCK_SOURCE = 38,
  IP_ADD_SOURCE_MEMBERSHIP = 39,
  IP_DROP_SOURCE_MEMBERSHIP = 40,
  IP_MSFILTER = 41,
  MCAST_JOIN_GROUP = 42,
  MCAST_BLOCK_SOURCE = 43,
  MCAST_UNBLOCK_SOURCE = 44,
  MCAST_LEAVE_GROUP = 45,
  MCAST_JOIN_SOURCE_GROUP = 46,
  MCAST_LEAVE_SOURCE_GROUP = 47,
  MCAST_MSFILTER = 48,
  IP_MULTICAST_ALL = 49,
};

// A membership request: group, interface address, interface index.
struct ip_mreqn {
  u32 imr_multiaddr;
  u32 imr_address;
  s32 imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// A source request: group, interface address, source.
struct ip_mreq_source {
  u32 imr_multiaddr;
  u32 imr_interface;
  u32 imr_sourceaddr;
};
static_assert(sizeof(ip_mreq_source) == 12);

// The head of an address filter record (ip_msfilter); the sources follow.
struct ip_msfilter {
  u32 imsf_multiaddr;
  u32 imsf_interface;
  u32 imsf_fmode;
  u32 imsf_numsrc;
};
static_assert(sizeof(ip_msfilter) == 16);
inline constexpr u32 IP_MSFILTER_SIZE(u32 n) { return sizeof(ip_msfilter) + 4 * n; }

// The by-index records carry 128-byte socket addresses, 4-byte aligned as
// on the box: group_req (132 bytes), group_source_req (260), group_filter
// (140-byte head, then the sources).
inline constexpr u32 SOCKADDR_STORAGE_SIZE = 128;
inline constexpr u32 GROUP_REQ_SIZE = 4 + SOCKADDR_STORAGE_SIZE;
inline constexpr u32 GROUP_SOURCE_REQ_SIZE = 4 + 2 * SOCKADDR_STORAGE_SIZE;
inline constexpr u32 GROUP_FILTER_HEAD = 4 + SOCKADDR_STORAGE_SIZE + 8;
inline constexpr u32 GROUP_FILTER_SIZE(u32 n) { return GROUP_FILTER_HEAD + SOCKADDR_STORAGE_SIZE * n; }
inline constexpr u32 GF_FMODE_OFF = 4 + SOCKADDR_STORAGE_SIZE, GF_NUMSRC_OFF = GF_FMODE_OFF + 4;

// A membership's own sources, in insertion order (the first sl_count).
struct sock_source_list {
  u32 sl_max;
  u32 sl_count;
  rcu_head rcu;
  u32 sl_addr[];
};
inline int IP_SFLSIZE(u32 count) { return static_cast<int>(sizeof(sock_source_list) + 4 * count); }

// A socket's membership of one group.
struct sock_mc_membership {
  sock_mc_membership* next;
  ip_mreqn multi;
  u32 filter_mode;
  sock_source_list* sources;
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

// The interface filter of a group on a device (delta 0: one user with its
// sources is added or removed; delta 1: sources of a counted user).
int ip_mc_add_src(in_device* in_dev, u32 group, u32 mode, int n, const u32* sources, int delta);
int ip_mc_del_src(in_device* in_dev, u32 group, u32 mode, int n, const u32* sources, int delta);
void ip_mc_clear_src(mc_group* im);
// Schedules IGMPv3 state-change reports on the device.
void igmp_ifc_event(in_device* in_dev);
u8 igmp_robustness(const in_device* in_dev);
int igmp_version(const in_device* in_dev);

// The socket side.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
int ip_mc_source(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex);
// msf: the head and msf->imsf_numsrc sources.
int ip_mc_msfilter(sock* sk, ip_msfilter* msf, int ifindex);
// Answers into the caller's record at optval, the size at optlen.
int ip_mc_msfget(sock* sk, ip_msfilter* msf, u32 optval, u32 optlen);
int ip_mc_gsfget(sock* sk, int ifindex, u32 group, u32 numsrc, u32 optval, u32 optlen);
// 1 when a multicast datagram to loc_addr may be delivered to the socket.
int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32 rmt_addr, int dif);

}  // namespace zelvo
