// Network devices: the device record and its operation tables, lookup,
// registration with its notifier chain, state changes, the receive and
// transmit paths and the interface ioctls.
#pragma once

#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <zelvo/cpumask.h>
#include <zelvo/device.h>
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/ethtool.h>
#include <zelvo/list.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct notifier_block;
struct Qdisc;
struct rtnl_link_kind;
struct ethtool_cmd;
struct ethtool_drvinfo;
struct ifreq;
struct ifmap;
struct napi_struct;
struct iw_handler_def;
struct attribute_group;
struct wireless_dev;
struct cpu_rmap;
struct neigh_parms;
struct neighbour;
struct ifla_vf_info;

inline constexpr int IFNAMSIZ = 16;
inline constexpr int IFALIASZ = 256;
inline constexpr int MAX_ADDR_LEN = 32;

// Kinds of entries of a device's address lists.
enum : u8 {
  NETDEV_HW_ADDR_T_LAN = 1,  // the device's own addresses
  NETDEV_HW_ADDR_T_UNICAST = 4,
  NETDEV_HW_ADDR_T_MULTICAST = 5,
};

// One hardware address of a list, counted by its users: at most one of
// them global (the interface ioctls, exclusive adds), and one more while
// the entry is passed down to a lower device (synced).
struct netdev_hw_addr {
  list_head list;
  u8 addr[MAX_ADDR_LEN];
  u8 type;
  bool global_use;
  int synced;
  int refcount;
  rcu_head rcu;
};

struct netdev_hw_addr_list {
  list_head list;
  int count;
};

// Interface flags.
enum : u32 {
  IFF_UP = 0x1,
  IFF_BROADCAST = 0x2,
  IFF_DEBUG = 0x4,
  IFF_LOOPBACK = 0x8,
  IFF_POINTOPOINT = 0x10,
  IFF_NOTRAILERS = 0x20,
  IFF_RUNNING = 0x40,
  IFF_NOARP = 0x80,
  IFF_PROMISC = 0x100,
  IFF_ALLMULTI = 0x200,
  IFF_MASTER = 0x400,
  IFF_SLAVE = 0x800,
  IFF_MULTICAST = 0x1000,
  IFF_PORTSEL = 0x2000,
  IFF_AUTOMEDIA = 0x4000,
  IFF_DYNAMIC = 0x8000,
  IFF_LOWER_UP = 0x10000,
  IFF_DORMANT = 0x20000,
  IFF_ECHO = 0x40000,
};
inline constexpr u32 IFF_VOLATILE = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER |
                                    IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT;

// Private flags.
inline constexpr u32 IFF_802_1Q_VLAN = 0x1;
inline constexpr u32 IFF_XMIT_DST_RELEASE = 0x400;
inline constexpr u32 IFF_UNICAST_FLT = 0x20000;  // the driver filters unicast addresses itself
inline constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x100000;

// Hardware types.
inline constexpr u16 ARPHRD_ETHER = 1;
inline constexpr u16 ARPHRD_LOOPBACK = 772;
inline constexpr u16 ARPHRD_NETLINK = 824;
inline constexpr u16 ARPHRD_NONE = 0xFFFE;

// Operational states.
enum : u8 {
  IF_OPER_UNKNOWN = 0,
  IF_OPER_NOTPRESENT,
  IF_OPER_DOWN,
  IF_OPER_LOWERLAYERDOWN,
  IF_OPER_TESTING,
  IF_OPER_DORMANT,
  IF_OPER_UP,
};
enum : u8 { IF_LINK_MODE_DEFAULT = 0, IF_LINK_MODE_DORMANT = 1 };
// How a device got its hardware address (addr_assign_type).
enum : u8 { NET_ADDR_PERM = 0, NET_ADDR_RANDOM = 1, NET_ADDR_STOLEN = 2, NET_ADDR_SET = 3 };

// Device state bits (net_device::state).
enum : int {
  __LINK_STATE_START = 0,
  __LINK_STATE_PRESENT = 1,
  __LINK_STATE_NOCARRIER = 2,
  __LINK_STATE_LINKWATCH_PENDING = 3,
  __LINK_STATE_DORMANT = 4,
};

// Transmit-queue state bits.
enum : int { __QUEUE_STATE_DRV_XOFF = 0, __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2 };

// Registration states.
enum : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
  NETREG_RELEASED,
  NETREG_DUMMY,
};

// Results of a driver's transmit.
enum : int { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10, NETDEV_TX_LOCKED = 0x20 };
inline constexpr int NET_RX_SUCCESS = 0;
inline constexpr int NET_RX_DROP = 1;
inline constexpr int NET_XMIT_SUCCESS = 0;
inline constexpr int NET_XMIT_DROP = 1;
inline constexpr int NET_XMIT_CN = 2;
inline constexpr int NET_XMIT_MASK = 0x0f;  // the qdisc result without private bits

// Feature bits.
inline constexpr u64 NETIF_F_SG = 1ull << 0;
inline constexpr u64 NETIF_F_IP_CSUM = 1ull << 1;
inline constexpr u64 NETIF_F_NO_CSUM = 1ull << 2;
inline constexpr u64 NETIF_F_HW_CSUM = 1ull << 3;
inline constexpr u64 NETIF_F_HIGHDMA = 1ull << 5;
inline constexpr u64 NETIF_F_FRAGLIST = 1ull << 6;
inline constexpr u64 NETIF_F_IPV6_CSUM = 1ull << 4;
inline constexpr u64 NETIF_F_HW_VLAN_TX = 1ull << 7;
inline constexpr u64 NETIF_F_HW_VLAN_FILTER = 1ull << 9;
inline constexpr u64 NETIF_F_VLAN_CHALLENGED = 1ull << 10;
inline constexpr u64 NETIF_F_GSO = 1ull << 11;  // segmentation in software before the driver
inline constexpr u64 NETIF_F_LLTX = 1ull << 12;
inline constexpr u64 NETIF_F_NETNS_LOCAL = 1ull << 13;
inline constexpr u64 NETIF_F_GRO = 1ull << 14;
inline constexpr u64 NETIF_F_LRO = 1ull << 15;
inline constexpr u64 NETIF_F_TSO = 1ull << 16;
inline constexpr u64 NETIF_F_UFO = 1ull << 17;
inline constexpr u64 NETIF_F_GSO_ROBUST = 1ull << 18;
inline constexpr u64 NETIF_F_TSO_ECN = 1ull << 19;
inline constexpr u64 NETIF_F_TSO6 = 1ull << 20;
inline constexpr u64 NETIF_F_FSO = 1ull << 21;
inline constexpr u64 NETIF_F_FCOE_CRC = 1ull << 24;
inline constexpr u64 NETIF_F_NTUPLE = 1ull << 27;  // n-tuple filters steer flows to queues
inline constexpr u64 NETIF_F_NOCACHE_COPY = 1ull << 30;
inline constexpr u64 NETIF_F_GSO_MASK = 0xFFull << 16;
inline constexpr u64 NETIF_F_LOOPBACK = 1ull << 31;
inline constexpr u64 NETIF_F_RXCSUM = 1ull << 32;
inline constexpr u64 NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN;
// The segmentation kinds software segmentation can do.
inline constexpr u64 NETIF_F_GSO_SOFTWARE = NETIF_F_ALL_TSO | NETIF_F_UFO;

// Network-device notifier events.
enum : u32 {
  NETDEV_UP = 1,
  NETDEV_DOWN,
  NETDEV_REBOOT,
  NETDEV_CHANGE,
  NETDEV_REGISTER,
  NETDEV_UNREGISTER,
  NETDEV_CHANGEMTU,
  NETDEV_CHANGEADDR,
  NETDEV_GOING_DOWN,
  NETDEV_CHANGENAME,
  NETDEV_FEAT_CHANGE,
  NETDEV_BONDING_FAILOVER,
  NETDEV_PRE_UP,
  NETDEV_PRE_TYPE_CHANGE,
  NETDEV_POST_TYPE_CHANGE,
  NETDEV_POST_INIT,
  NETDEV_UNREGISTER_FINAL,
  NETDEV_RELEASE,
  NETDEV_NOTIFY_PEERS,
  NETDEV_JOIN,
};

// The 23 counters of a device as a driver keeps them in words.
struct net_device_stats {
  u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions;
  u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
  u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
  u32 rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4);

// The 23 counters of a device.
struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions;
  u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
  u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
  u64 rx_compressed, tx_compressed;
};
static_assert(sizeof(rtnl_link_stats64) == 23 * 8);

// Receive packet steering of one receive queue: the CPUs its packets are
// spread over by flow hash (RCU-replaced as a whole).
struct rps_map {
  u32 len;
  rcu_head rcu;
  u16 cpus[];
};
inline constexpr u32 RPS_MAP_SIZE(u32 cpus) { return static_cast<u32>(sizeof(rps_map) + cpus * sizeof(u16)); }

// A receive queue's flow table: for each flow (by hash), the CPU its
// packets were last steered to and that CPU's input-queue tail after the
// flow's last packet, so that a flow moves only once none of its packets
// can still wait on the old CPU.
inline constexpr u16 RPS_NO_CPU = 0xFFFF;
inline constexpr u16 RPS_NO_FILTER = 0xFFFF;
struct rps_dev_flow {
  u16 cpu;
  u16 filter;
  u32 last_qtail;
};
struct rps_dev_flow_table {
  u32 mask;
  rcu_head rcu;
  rps_dev_flow flows[];
};
inline constexpr unsigned long RPS_DEV_FLOW_TABLE_SIZE(unsigned long entries) {
  return sizeof(rps_dev_flow_table) + entries * sizeof(rps_dev_flow);
}

// The CPU on which a socket of each flow last consumed data (written by
// the socket layer), sized by net.core.rps_sock_flow_entries.
struct rps_sock_flow_table {
  u32 mask;
  u16 ents[];
};
inline constexpr unsigned long RPS_SOCK_FLOW_TABLE_SIZE(unsigned long entries) {
  return sizeof(rps_sock_flow_table) + entries * sizeof(u16);
}
extern struct rps_sock_flow_table* rps_sock_flow_table;
// Records that the flow of hash is being read on this CPU.
void rps_record_sock_flow(u32 hash);
// Forgets where the flow of hash was read: its packets are no longer steered.
void rps_reset_sock_flow(u32 hash);

struct netdev_rx_queue {
  struct rps_map* rps_map;
  struct rps_dev_flow_table* rps_flow_table;
  kobject kobj;  // queues/rx-<n> in sysfs
  net_device* dev;
};

// Transmit queues a CPU sends on (XPS): the queue indices in use first.
struct xps_map {
  u32 len;
  u32 alloc_len;
  u16 queues[];
};
// The device's maps, one per possible CPU (null: none).
struct xps_dev_maps {
  xps_map* cpu_map[NR_CPUS];
};

struct netdev_queue {
  net_device* dev;
  Qdisc* qdisc;
  Qdisc* qdisc_sleeping;
  u32 state;
  spinlock _xmit_lock;
  int xmit_lock_owner;
  u32 trans_start;
  u64 tx_packets, tx_bytes, tx_dropped;
  kobject kobj;                // queues/tx-<n> in sysfs
  unsigned long trans_timeout;  // transmit watchdog time-outs of this queue
  struct dql dql;              // byte queue limits
};

struct ndmsg;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;

struct net_device_ops {
  int (*ndo_init)(net_device* dev);
  void (*ndo_uninit)(net_device* dev);
  int (*ndo_open)(net_device* dev);
  int (*ndo_stop)(net_device* dev);
  int (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
  u16 (*ndo_select_queue)(net_device* dev, sk_buff* skb);
  void (*ndo_change_rx_flags)(net_device* dev, int flags);
  void (*ndo_set_rx_mode)(net_device* dev);
  int (*ndo_set_mac_address)(net_device* dev, void* addr);
  int (*ndo_validate_addr)(net_device* dev);
  int (*ndo_do_ioctl)(net_device* dev, ifreq* ifr, int cmd);
  int (*ndo_set_config)(net_device* dev, ifmap* map);
  int (*ndo_change_mtu)(net_device* dev, int new_mtu);
  // Adjusts a neighbour parameter set made for the device; non-zero refuses it.
  int (*ndo_neigh_setup)(net_device* dev, neigh_parms* parms);
  void (*ndo_tx_timeout)(net_device* dev);
  rtnl_link_stats64* (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage);
  // Counters in words, for a driver without ndo_get_stats64.
  net_device_stats* (*ndo_get_stats)(net_device* dev);
  // VLAN filter entries; required of a device offering NETIF_F_HW_VLAN_FILTER.
  int (*ndo_vlan_id_add)(net_device* dev, u16 vid);
  int (*ndo_vlan_id_kill)(net_device* dev, u16 vid);
  // Virtual functions: configured through the link messages of routing
  // netlink; null: the device has none to configure.
  int (*ndo_vf_mac_set)(net_device* dev, int vf, u8* mac);
  int (*ndo_vf_vlan_set)(net_device* dev, int vf, u16 vlan, u8 qos);
  int (*ndo_vf_rate_set)(net_device* dev, int vf, int rate);
  int (*ndo_vf_spoof_check_set)(net_device* dev, int vf, bool setting);
  int (*ndo_vf_config_get)(net_device* dev, int vf, ifla_vf_info* info);
  // Port profiles; vf -1 is the device's own port. port[] is indexed by
  // the IFLA_PORT_* types.
  int (*ndo_vf_port_set)(net_device* dev, int vf, nlattr* port[]);
  int (*ndo_vf_port_get)(net_device* dev, int vf, sk_buff* skb);
  // Sets up num_tc traffic classes in the hardware.
  int (*ndo_tc_setup)(net_device* dev, u8 num_tc);
  // Accelerated flow steering: a filter sending the flow to the receive
  // queue; its id, or a negative error.
  int (*ndo_rx_flow_steer)(net_device* dev, const sk_buff* skb, u16 rxq_index, u32 flow_id);
  int (*ndo_add_slave)(net_device* dev, net_device* slave_dev);
  int (*ndo_del_slave)(net_device* dev, net_device* slave_dev);
  // Adjusts the features the core is about to use; null: none.
  u64 (*ndo_fix_features)(net_device* dev, u64 features);
  // Applies new features: negative error, 0 (the core stores them) or
  // positive (the driver stored them itself).
  int (*ndo_set_features)(net_device* dev, u64 features);
  // A neighbour entry on the device is made (negative refuses it) or freed.
  int (*ndo_neigh_construct)(neighbour* n);
  void (*ndo_neigh_destroy)(neighbour* n);
  // Forwarding-database entries and bridge-port settings (family 7 of
  // routing netlink); null: not supported.
  int (*ndo_fdb_add)(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 flags);
  int (*ndo_fdb_del)(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr);
  int (*ndo_fdb_dump)(sk_buff* skb, netlink_callback* cb, net_device* dev, int idx);
  int (*ndo_bridge_setlink)(net_device* dev, nlmsghdr* nlh);
  int (*ndo_bridge_getlink)(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask);
  int (*ndo_bridge_dellink)(net_device* dev, nlmsghdr* nlh);
  int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
};
// A device whose master is a bridge.
inline constexpr u32 IFF_BRIDGE_PORT = 0x4000;
// The default forwarding-database dump: the device's unicast then
// multicast addresses as permanent entries; returns the new index.
int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, int idx);
// The default bridge-link message of a device, with the given mode.
int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode);

// Driver information as ethtool reports it.
struct ethtool_drvinfo {
  u32 cmd;
  char driver[32];
  char version[32];
  char fw_version[32];
  char bus_info[32];
  char reserved1[32];
  char reserved2[12];
  u32 n_priv_flags;
  u32 n_stats;
  u32 testinfo_len;
  u32 eedump_len;
  u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);


struct neighbour;

// A neighbour's ready-made link-layer header: hh_len bytes at the end of
// hh_data, so that the header ends where the network header starts.
inline constexpr u32 HH_DATA_MOD = 16;
struct hh_cache {
  u16 hh_len;
  alignas(8) u8 hh_data[HH_DATA_MOD];
};

struct header_ops {
  int (*create)(sk_buff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, u32 len);
  int (*parse)(const sk_buff* skb, u8* haddr);
  // Completes a header create could not finish (no destination yet): 0
  // when it can go, non-zero when the packet waits or was dropped.
  int (*rebuild)(sk_buff* skb);
  // Fills hh with the header to the neighbour for protocol type (host
  // order): 0, or -1 when such headers cannot be cached.
  int (*cache)(const neighbour* neigh, hh_cache* hh, u16 type);
  // Puts the neighbour's new address into a cached header.
  void (*cache_update)(hh_cache* hh, const net_device* dev, const u8* haddr);
};

// What a device's receive handler did with a packet: took it, changed
// its device for another round of delivery, left it only for handlers
// bound to its device, or passed it on as usual.
enum rx_handler_result {
  RX_HANDLER_CONSUMED,
  RX_HANDLER_ANOTHER,
  RX_HANDLER_EXACT,
  RX_HANDLER_PASS,
};
using rx_handler_result_t = rx_handler_result;
using rx_handler_func_t = rx_handler_result_t (*)(sk_buff** pskb);

inline constexpr int TC_MAX_QUEUE = 16;
inline constexpr int TC_BITMASK = 15;

// The transmit queues of one traffic class.
struct netdev_tc_txq {
  u16 count;
  u16 offset;
};

struct net_device {
  char name[IFNAMSIZ];
  hlist_node name_hlist;
  char* ifalias;
  unsigned long mem_end;
  unsigned long mem_start;
  unsigned long base_addr;
  int irq;
  u32 state;
  list_head dev_list;
  list_head napi_list;
  list_head unreg_list;
  u64 features;
  u64 hw_features;
  u64 vlan_features;  // what the device can do for VLAN-tagged packets
  u64 wanted_features;
  int ifindex;
  int iflink;
  rtnl_link_stats64 stats;
  atomic_t rx_dropped;
  const net_device_ops* netdev_ops;
  const ethtool_ops* ethtool_ops;
  const header_ops* header_ops;
  u32 flags;
  u32 priv_flags;
  u32 gflags;
  u8 operstate;
  u8 link_mode;
  u8 if_port;
  u8 dma;
  u32 mtu;
  u16 type;
  u16 hard_header_len;
  u16 needed_headroom;
  u16 needed_tailroom;
  u8 perm_addr[MAX_ADDR_LEN];
  u8 addr_assign_type;
  u8 addr_len;
  u32 promiscuity;
  u32 allmulti;
  // The device is promiscuous for the secondary unicast addresses it
  // cannot filter (one promiscuity reference held).
  bool uc_promisc;
  // The current hardware address: the bytes of the first entry of dev_addrs.
  u8* dev_addr;
  // The unicast and multicast lists are under addr_list_lock; the
  // device's own addresses change only under RTNL.
  spinlock addr_list_lock;
  netdev_hw_addr_list uc;
  netdev_hw_addr_list mc;
  netdev_hw_addr_list dev_addrs;
  u8 broadcast[MAX_ADDR_LEN];
  netdev_queue* _tx;
  u32 num_tx_queues;
  u32 real_num_tx_queues;
  u32 num_rx_queues;
  u32 real_num_rx_queues;
  netdev_rx_queue* _rx;
  // For accelerated steering: which receive queue's interrupt is nearest
  // each CPU (set by a driver whose hardware steers flows), or null.
  cpu_rmap* rx_cpu_rmap;
  xps_dev_maps* xps_maps;
  kset* queues_kset;
  // The hook of a device stacked on this one (RCU-protected), and its data.
  rx_handler_func_t rx_handler;
  void* rx_handler_data;
  Qdisc* qdisc;
  u32 tx_queue_len;
  spinlock tx_global_lock;
  u32 trans_start;  // last transmit tick of the device as a whole
  int watchdog_timeo;
  timer_list watchdog_timer;
  // References, counted per CPU so that taking one never bounces a shared
  // line between the CPUs; the device's count is their sum.
  int* pcpu_refcnt;
  // Wi-Fi devices: the driver's wireless-extension handlers, and the
  // wireless core's record of the device.
  const iw_handler_def* wireless_handlers;
  wireless_dev* ieee80211_ptr;
  // The attribute groups of the device's sysfs directory, null-terminated;
  // a driver may put a group of its own in the first slot.
  const attribute_group* sysfs_groups[4];
  list_head todo_list;
  hlist_node index_hlist;
  list_head link_watch_list;
  u8 reg_state;
  bool dismantle;
  u16 rtnl_link_state;
  void (*destructor)(net_device* dev);
  net* nd_net;
  device dev;
  const rtnl_link_kind* rtnl_link_ops;
  u32 group;
  net_device* master;  // the master link's device, kept by the upper links
  list_head upper_dev_list;
  u32 gso_max_size;
  u16 gso_max_segs;
  // Traffic classes: num_tc classes (0: none), each a range of transmit
  // queues; a packet's priority picks its class through prio_tc_map.
  u8 num_tc;
  netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
  u8 prio_tc_map[TC_BITMASK + 1];
  void* priv;
  void* ip_ptr;  // the IPv4 state (in_device), or null
};

inline void* netdev_priv(const net_device* dev) { return dev->priv; }

// Traffic classes. The setters refuse a class at or above the count in
// use, and a count above TC_MAX_QUEUE, with -EINVAL.
inline u8 netdev_get_num_tc(const net_device* dev) { return dev->num_tc; }
int netdev_set_num_tc(net_device* dev, u8 num_tc);
void netdev_reset_tc(net_device* dev);
int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset);
inline u8 netdev_get_prio_tc_map(const net_device* dev, u32 prio) { return dev->prio_tc_map[prio & TC_BITMASK]; }
int netdev_set_prio_tc_map(net_device* dev, u8 prio, u8 tc);
// After the real transmit queue count changed to txq: classes whose queues
// are no longer all in use are dropped (the whole set when class 0 is hit,
// else priority by priority back to class 0), with a warning.
void netif_setup_tc(net_device* dev, u32 txq);
inline net* dev_net(const net_device* dev) { return dev->nd_net; }
inline netdev_queue* netdev_get_tx_queue(const net_device* dev, u32 index) { return &dev->_tx[index]; }
// Headroom a packet needs for the device's link-layer header, rounded up
// to 16 bytes so that the IPv4 header after it stays aligned.
inline u32 ll_reserved_space(const net_device* dev) {
  return (dev->hard_header_len + dev->needed_headroom + 15u) & ~15u;
}
inline net_device* to_net_dev(device* d) { return container_of(d, net_device, dev); }

// ---- Allocation and lookup --------------------------------------------------------

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, void (*setup)(net_device*), u32 txqs, u32 rxqs);
inline net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*)) {
  return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}
void free_netdev(net_device* dev);
void ether_setup(net_device* dev);
net_device* alloc_etherdev_mqs(int sizeof_priv, u32 txqs, u32 rxqs);
inline net_device* alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

// The device of the namespace (null: the initial one) with the index or
// name, with a reference taken (dropped with dev_put); null when none.
net_device* dev_get_by_index(net* n, int ifindex);
net_device* dev_get_by_name(net* n, const char* name);
// The same without a reference; the caller holds the routing lock.
net_device* __dev_get_by_index(net* n, int ifindex);
net_device* __dev_get_by_name(net* n, const char* name);
// The same for a reader under the RCU read lock.
net_device* dev_get_by_index_rcu(net* n, int ifindex);
net_device* dev_get_by_name_rcu(net* n, const char* name);
// The device of the hardware type with the address (addr_len bytes of
// ha), under the RCU read lock; null when none.
net_device* dev_getbyhwaddr_rcu(net* n, u16 type, const u8* ha);
// The first device of the hardware type: under the routing lock, or with a
// reference taken.
net_device* __dev_getfirstbyhwtype(net* n, u16 type);
net_device* dev_getfirstbyhwtype(net* n, u16 type);
// The first device whose flags agree with if_flags on mask (RCU read lock).
net_device* dev_get_by_flags_rcu(net* n, u16 if_flags, u16 mask);
// Take and drop a reference: the calling CPU's count, with interrupts off
// so that an interrupt on this CPU cannot interleave its own change.
inline void dev_hold(net_device* dev) {
  u32 flags = arch_local_irq_save();
  ++*this_cpu_ptr(dev->pcpu_refcnt);
  arch_local_irq_restore(flags);
}
void dev_put(net_device* dev);
// Copies the name of the device with the index; 0 or -ENODEV.
int netdev_get_name(net* n, char* name, int ifindex);
bool dev_valid_name(const char* name);
int dev_alloc_name(net_device* dev, const char* name);
// The unit a "%d" template gives in namespace n, written as a name to
// buf; a name without "%" is taken as it is (0) unless in use (-ENFILE).
int __dev_alloc_name(net* n, const char* name, char* buf);
// A registration's or rename's name: -EINVAL when invalid, -EEXIST when
// taken; a "%d" template gets its unit.
int dev_get_valid_name(net* n, net_device* dev, const char* name);

// Resources given on the command line for a device of fixed hardware:
// copies them (interrupt, I/O base, memory range) into dev and returns 1
// when an entry names it, else 0.
int netdev_boot_setup_check(net_device* dev);
// 1 when prefix<unit> is registered already, else the I/O base given for
// that name on the command line, or 0.
unsigned long netdev_boot_base(const char* prefix, int unit);

// ---- Messages -------------------------------------------------------------------------

// A message about the device, after its parent's driver and name (when it
// has a parent) and its own name.
int netdev_printk(const char* level, const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int netdev_emerg(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_alert(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_crit(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_err(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_warn(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_notice(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int netdev_info(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The name of the driver of the device's parent, or "".
const char* netdev_drivername(const net_device* dev);

// ---- Upper devices -------------------------------------------------------------------

// A link from a device to a device stacked on it (its master first).
struct netdev_upper {
  net_device* dev;
  bool master;
  list_head list;
  list_head search_list;  // the loop check's walk
};
// Stacks dev below upper (RTNL held): 0, -EBUSY when that would make a
// loop (or dev already has a master, for a master link), -EEXIST when
// linked already, -ENOMEM. The link holds a reference on upper.
// Links upper above dev (a master link goes first in the list): -EBUSY
// for a loop or a second master, -EEXIST when linked already.
int __netdev_upper_dev_link(net_device* dev, net_device* upper, bool master);
int netdev_upper_dev_link(net_device* dev, net_device* upper);
int netdev_master_upper_dev_link(net_device* dev, net_device* master);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper);
bool netdev_has_upper_dev(net_device* dev, net_device* upper);
bool netdev_has_any_upper_dev(net_device* dev);
net_device* netdev_master_upper_dev_get(net_device* dev);
net_device* netdev_master_upper_dev_get_rcu(net_device* dev);

// ---- Registration and notifiers ---------------------------------------------------

int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
int call_netdevice_notifiers(u32 val, net_device* dev);
int register_netdevice(net_device* dev);
int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_head* head);
void unregister_netdevice_many(list_head* head);
inline void unregister_netdevice(net_device* dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdev(net_device* dev);
// Finishes the unregistrations queued under the routing lock.
void netdev_run_todo();
// Ticks to wait for the last references of an unregistered device before
// complaining (the first after 1000 ticks, then every 10 s).
extern u32 netdev_wait_allrefs_warning_ticks;

// Moves a registered device into namespace n, renamed by pat when its
// name is taken there (RTNL held): 0, or -EINVAL for a device that is
// bound to its namespace or not registered.
int dev_change_net_namespace(net_device* dev, net* n, const char* pat);

// ---- State changes -----------------------------------------------------------------

int dev_open(net_device* dev);
int dev_close(net_device* dev);
// Closes together the devices on head (linked by unreg_list) that are up,
// announcing each; the list keeps all of them. 0.
int dev_close_many(list_head* head);
u32 dev_get_flags(const net_device* dev);
int __dev_change_flags(net_device* dev, u32 flags);
int dev_change_flags(net_device* dev, u32 flags);
void __dev_notify_flags(net_device* dev, u32 old_flags);
int dev_set_mtu(net_device* dev, int new_mtu);
int dev_change_name(net_device* dev, const char* newname);
// Odd while a device is being renamed: readers of names copy again when
// it moved during their copy.
extern seqcount_t devnet_rename_seq;
int dev_set_alias(net_device* dev, const char* alias, size_t len);
void dev_set_group(net_device* dev, int new_group);
// Every slot empty: what a device gets when its driver set no ethtool ops.
extern const ethtool_ops default_ethtool_ops;
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops);
// The device's ingress queue; this system has no ingress queueing, so
// none is created and the result is null.
netdev_queue* dev_ingress_queue_create(net_device* dev);
int dev_set_mac_address(net_device* dev, const u8* sa_data, u16 sa_family);
int dev_change_carrier(net_device* dev, bool new_carrier);
int dev_set_promiscuity(net_device* dev, int inc);
// Brings the driver's receive filter up to date with the flags and address
// lists. Called without the address-list lock: the driver's rx-mode hook
// reads the lists through accessors that take it.
void __dev_set_rx_mode(net_device* dev);
void dev_set_rx_mode(net_device* dev);
int dev_set_allmulti(net_device* dev, int inc);
// Link-layer multicast and unicast addresses, counted by their users; 0,
// -ENOMEM, or -ENOENT for an address not on the list.
int dev_mc_add(net_device* dev, const u8* addr);
int dev_mc_del(net_device* dev, const u8* addr);
int dev_uc_add(net_device* dev, const u8* addr);
int dev_uc_del(net_device* dev, const u8* addr);
// One global user per entry (the interface ioctls); a global delete
// without a global add is -ENOENT.
int dev_mc_add_global(net_device* dev, const u8* addr);
int dev_mc_del_global(net_device* dev, const u8* addr);
// Adds an address that must not be listed yet (-EEXIST), as its global user.
int dev_uc_add_excl(net_device* dev, const u8* addr);
int dev_mc_add_excl(net_device* dev, const u8* addr);
// A stacked device mirrors its lists onto the lower device to: entries not
// yet passed down are added there, entries only the sync still holds are
// taken back. -EINVAL when the address lengths differ.
int dev_uc_sync(net_device* to, net_device* from);
int dev_mc_sync(net_device* to, net_device* from);
// Takes back from to everything the sync passed down.
void dev_uc_unsync(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
// Address list primitives; the caller holds whatever lock protects the
// lists. Add-multiple undoes its own additions when one fails; sync and
// unsync pass entries from an upper device's list to a lower device's.
void __hw_addr_init(netdev_hw_addr_list* list);
int __hw_addr_add_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len, u8 addr_type);
void __hw_addr_del_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len, u8 addr_type);
int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
void __hw_addr_flush(netdev_hw_addr_list* list);
// Drops every unicast (multicast) entry of a device leaving the system.
void dev_uc_flush(net_device* dev);
void dev_mc_flush(net_device* dev);
void dev_uc_init(net_device* dev);
void dev_mc_init(net_device* dev);
// The device's own addresses (RTNL held). The list starts with one zero
// address, which dev_addr points at; adds and deletes announce
// NETDEV_CHANGEADDR. The current address with a single user cannot be
// deleted (-ENOENT).
int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
int dev_addr_add(net_device* dev, const u8* addr, u8 addr_type);
int dev_addr_del(net_device* dev, const u8* addr, u8 addr_type);
// Adds (deletes) the own addresses of from_dev to (from) those of to_dev,
// as addr_type (0: each entry's own type); -EINVAL when the address
// lengths differ.
int dev_addr_add_multiple(net_device* to_dev, net_device* from_dev, u8 addr_type);
int dev_addr_del_multiple(net_device* to_dev, net_device* from_dev, u8 addr_type);
// The users of a multicast (unicast) address of the device (0: not listed).
int dev_mc_count_of(net_device* dev, const u8* addr);
int dev_uc_count_of(net_device* dev, const u8* addr);
// The device's multicast addresses, the first max of them copied to out
// (addr_len bytes each); returns how many there are.
int netdev_mc_addrs(net_device* dev, u8* out, int max);
int netdev_uc_addrs(net_device* dev, u8* out, int max);
void netdev_state_change(net_device* dev);
void netdev_features_change(net_device* dev);
// Recomputes the features in use from the changeable and wanted ones
// (RTNL held): 0 unchanged, 1 changed, -1 refused by the driver.
int __netdev_update_features(net_device* dev);
// The same, announcing a change on the notifier chain.
void netdev_update_features(net_device* dev);
// The features of a device that aggregates others (a bridge, a bond) after
// adding one lower device's features to all, as far as mask allows.
u64 netdev_increment_features(u64 all, u64 one, u64 mask);
// Switches large receive offload off: a forwarding device must pass
// packets on as they arrived.
void dev_disable_lro(net_device* dev);
// Sets up a device record that is never registered, only carries NAPI
// contexts for a driver; 0.
int init_dummy_netdev(net_device* dev);
// References held on the device.
int netdev_refcnt_read(const net_device* dev);
// The same, announcing even when nothing changed.
void netdev_change_features(net_device* dev);
void netdev_notify_peers(net_device* dev);
rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage);
// Widens a driver's word counters into stats64, counter by counter.
void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats);
// The latest transmit tick of the device's queues and its own (stored as
// its own).
u32 dev_trans_start(net_device* dev);

inline bool netif_running(const net_device* dev) { return (dev->state >> __LINK_STATE_START) & 1; }
inline bool netif_device_present(const net_device* dev) { return (dev->state >> __LINK_STATE_PRESENT) & 1; }
inline bool netif_carrier_ok(const net_device* dev) { return !((dev->state >> __LINK_STATE_NOCARRIER) & 1); }
inline bool netif_dormant(const net_device* dev) { return (dev->state >> __LINK_STATE_DORMANT) & 1; }
inline bool netif_oper_up(const net_device* dev) {
  return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void netif_dormant_on(net_device* dev);
void netif_dormant_off(net_device* dev);
// Copies dormancy and carrier of lower to the stacked dev (no RTNL needed).
void netif_stacked_transfer_operstate(const net_device* lower, net_device* dev);
// Link watching: recomputes the operational state of a changed device.
void linkwatch_fire_event(net_device* dev);
void linkwatch_run_queue();
void linkwatch_forget_dev(net_device* dev);
u8 default_operstate(const net_device* dev);

// ---- Transmit and receive -------------------------------------------------------------

int dev_queue_xmit(sk_buff* skb);
// The transmit queue of a packet about to be sent (stored as its queue
// mapping): the driver's choice, or the socket's remembered queue, the
// sending CPU's XPS map, or a hash.
netdev_queue* netdev_pick_tx(net_device* dev, sk_buff* skb);
u16 __netdev_pick_tx(net_device* dev, sk_buff* skb);
// A queue below count from the packet's receive queue or its flow hash.
u16 __skb_tx_hash(const net_device* dev, const sk_buff* skb, u32 count);
// Lets the CPUs of mask send on transmit queue index (and only those);
// 0 or -ENOMEM with the maps unchanged.
int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index);
// Removes queues index and up from every CPU's map.
void netif_reset_xps_queues_gt(net_device* dev, u16 index);
// The queues in use, between 1 and the allocated count: 0, -EINVAL, or
// the error of adding the queues' sysfs directories.
int netif_set_real_num_tx_queues(net_device* dev, u32 txq);
int netif_set_real_num_rx_queues(net_device* dev, u32 rxq);
// Receive queues a multi-queue driver should use by default.
int netif_get_num_default_rss_queues();
// Passes a packet sent on one device in as received by dev (a pair of
// software devices): 0 queued, 1 dropped (dev down or the packet too long).
int dev_forward_skb(net_device* dev, sk_buff* skb);
// The last step before the driver: inserts a VLAN tag, segments and
// checksums in software what the device cannot, then calls the driver.
// A packet with segments chained (from an earlier busy return) goes on
// with its remaining segments. Returns the driver's result.
int dev_hard_start_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq);
// Shows a packet about to be transmitted to the all-protocol taps bound to
// its device or to none (not to the socket that sent it), as outgoing.
void dev_queue_xmit_nit(sk_buff* skb, net_device* dev);
void netif_tx_start_all_queues(net_device* dev);
void netif_tx_stop_all_queues(net_device* dev);
// The device's hardware left or came back: detaching a running device
// stops its queues, attaching wakes them and starts the watchdog.
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
// Arms the transmit watchdog of a driver that has a time-out handler (a
// time-out of 0 or less becomes 5 seconds), at a whole second.
void __netdev_watchdog_up(net_device* dev);
void netif_tx_wake_queue(netdev_queue* txq);
inline void netif_tx_stop_queue(netdev_queue* txq) { txq->state |= 1u << __QUEUE_STATE_DRV_XOFF; }
inline bool netif_tx_queue_stopped(const netdev_queue* txq) { return (txq->state >> __QUEUE_STATE_DRV_XOFF) & 1; }
// Stopped by the driver or the stack; frozen while the watchdog or a
// device-wide lock holds every queue.
inline bool netif_xmit_stopped(const netdev_queue* txq) {
  return txq->state & ((1u << __QUEUE_STATE_DRV_XOFF) | (1u << __QUEUE_STATE_STACK_XOFF));
}
inline bool netif_xmit_frozen_or_stopped(const netdev_queue* txq) {
  return netif_xmit_stopped(txq) || ((txq->state >> __QUEUE_STATE_FROZEN) & 1);
}
// A queue's transmit lock records its owner, so that a transmit coming
// back into the queue on the same CPU is seen as the loop it is. Devices
// with tx-lockless take no lock.
inline void __netif_tx_lock(netdev_queue* txq, int cpu) {
  spin_lock(&txq->_xmit_lock);
  txq->xmit_lock_owner = cpu;
}
inline void __netif_tx_unlock(netdev_queue* txq) {
  txq->xmit_lock_owner = -1;
  spin_unlock(&txq->_xmit_lock);
}
inline void hard_tx_lock(const net_device* dev, netdev_queue* txq, int cpu) {
  if (!(dev->features & NETIF_F_LLTX)) __netif_tx_lock(txq, cpu);
}
inline void hard_tx_unlock(const net_device* dev, netdev_queue* txq) {
  if (!(dev->features & NETIF_F_LLTX)) __netif_tx_unlock(txq);
}
inline void netif_stop_queue(net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_wake_queue(net_device* dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_start_queue(net_device* dev) {
  netdev_get_tx_queue(dev, 0)->state &= ~(1u << __QUEUE_STATE_DRV_XOFF);
}
inline bool netif_queue_stopped(const net_device* dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
// Queues a received packet on this CPU's backlog; NET_RX_SUCCESS or NET_RX_DROP.
int netif_rx(sk_buff* skb);
// Steering is active while any map is installed.
extern atomic_t rps_needed;
// The CPU whose backlog should take the packet, or -1 for this one.
// The CPU whose backlog should take the packet, or -1 for this one; when
// the flow table decided, *rflowp gets the flow entry whose last tail the
// enqueue updates.
int get_rps_cpu(net_device* dev, sk_buff* skb, rps_dev_flow** rflowp);
// Whether a driver may remove the hardware filter filter_id of flow_id on
// receive queue rxq_index.
bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id);
int netif_rx_ni(sk_buff* skb);
// Receives a copy of an outgoing packet back on this host.
int dev_loopback_xmit(sk_buff* skb);
// Hands a received packet to the protocol handlers.
int netif_receive_skb(sk_buff* skb);
// Reports a device whose receive checksum proved wrong.
void netdev_rx_csum_fault(net_device* dev);
// Drops a packet's user from interrupt context; the last one leaves the
// packet to this CPU's transmit softirq to free.
void dev_kfree_skb_irq(sk_buff* skb);
// The same where the context is not known: frees at once when it may.
void dev_kfree_skb_any(sk_buff* skb);
// Runs the receive softirq's work for this CPU (also called by tests).
void net_rx_action_run();
void net_tx_action_run();

// Protocol handlers of received packets.
struct packet_type {
  u16 type;  // network order; ETH_P_ALL for taps
  net_device* dev;
  int (*func)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
  // Whether the tap belongs to the sending sock, so that its own frames are
  // not looped back to it; null: it belongs to the sock af_packet_priv names.
  bool (*match)(packet_type* pt, struct sock* sk);
  void* af_packet_priv;
  list_head list;
};
void dev_add_pack(packet_type* pt);
void __dev_remove_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
// Waits until no receiver can still see what was unpublished (quickly
// while the routing lock is held).
void synchronize_net();
// Installs the receive handler of a device stacked on dev (RTNL held):
// 0, or -EBUSY when dev already has one.
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t rx_handler, void* rx_handler_data);
// Removes it and waits until no receiver still runs it (RTNL held).
void netdev_rx_handler_unregister(net_device* dev);

// NAPI: a driver's receive poll, scheduled from its interrupt and run by
// the receive softirq with a budget, until the driver completes it.
// NPSVC keeps napi_complete from completing the context while it is set.
enum : u32 { NAPI_STATE_SCHED = 0, NAPI_STATE_DISABLE = 1, NAPI_STATE_NPSVC = 2 };
struct napi_struct {
  list_head poll_list;
  u32 state;
  int weight;
  int (*poll)(napi_struct* napi, int budget);
  net_device* dev;
  list_head dev_list;
  u32 gro_count;         // packets held for merging, at most MAX_GRO_SKBS
  sk_buff* gro_list;     // held packets, newest first
  sk_buff* skb;          // buffer kept for fragment receive (napi_get_frags)
};
// The per-CPU receive state.
struct softnet_data {
  skb_queue input_pkt_queue;  // filled by any CPU under its lock
  skb_queue process_queue;    // the owner's: fed from input_pkt_queue
  u32 processed;
  u32 time_squeeze;
  u32 cpu_collision;
  u32 received_rps;
  u32 dropped;
  // Packets ever dequeued from and enqueued on the backlog.
  u32 input_queue_head;
  u32 input_queue_tail;
  skb_queue completion_queue;
  list_head poll_list;  // NAPI contexts scheduled on this CPU
  Qdisc* output_queue;  // qdiscs scheduled for the transmit softirq
  Qdisc** output_queue_tailp;
  // Other CPUs whose backlogs this CPU gave work: woken when its receive
  // softirq ends.
  softnet_data* rps_ipi_list;
  softnet_data* rps_ipi_next;
  int cpu;
  call_single_data csd;  // wakes this CPU for packets steered to its backlog
  napi_struct backlog;   // polled by process_backlog
};
softnet_data* softnet_data_of(int cpu);
// Runs the qdiscs scheduled on this CPU (the transmit softirq's second half).
void qdisc_run_output_queue(softnet_data* sd);

void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight);
void netif_napi_del(napi_struct* napi);
// Claims the context for scheduling: false when it is disabled or already scheduled.
bool napi_schedule_prep(napi_struct* n);
void __napi_schedule(napi_struct* n);
inline void napi_schedule(napi_struct* n) {
  if (napi_schedule_prep(n)) __napi_schedule(n);
}
void napi_complete(napi_struct* n);
void napi_enable(napi_struct* n);
// Waits (sleeping) until no poll runs, and keeps the context from being scheduled.
void napi_disable(napi_struct* n);
// Completes a context whose poll ran out of work: it leaves the poll list
// (interrupts off, no packets held for merging).
void __napi_complete(napi_struct* n);

// Core settings of the device layer (net.core sysctls).
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int weight_p;
extern int netdev_budget;
extern int dev_weight_tx_bias;

// ---- Interface ioctls and ethtool -------------------------------------------------------

s32 dev_ioctl(net* n, u32 cmd, u32 arg);
int dev_ethtool(net* n, ifreq* ifr);

// ---- Views ---------------------------------------------------------------------------------

int netdev_register_kobject(net_device* dev);
void netdev_unregister_kobject(net_device* dev);
int netdev_kobject_init();
int dev_proc_init();
// /proc/net/dev_mcast of each namespace: the multicast entries of its devices.
struct pernet_operations;
extern pernet_operations dev_mc_net_ops;

// Start-up of the device layer.
int net_dev_init();
// 1 until net_dev_init has run; devices register only after it.
extern int dev_boot_phase;

// The device list of a namespace in order of registration.
#define for_each_netdev(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)

}  // namespace zelvo
