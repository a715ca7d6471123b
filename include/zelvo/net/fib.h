// The IPv4 forwarding information base: tables of prefixes with their
// route type, scope and next hop, looked up by longest prefix; the local
// table (255) holds this host's addresses, the main table (254) the rest.
#pragma once

#include <asm/atomic.h>
#include <zelvo/config.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct net_device;
struct inet_ifaddr;
struct sk_buff;
struct flow_key;
struct in_device;

inline constexpr int RTM_DELROUTE = 25;
enum : u32 { RT_TABLE_UNSPEC = 0, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255 };
// Chains of a namespace's table hash: the local table, then the main one.
inline constexpr int FIB_TABLE_HASHSZ = 2;
// Route origins.
enum : u8 { RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3, RTPROT_STATIC = 4 };
// Next-hop flags.
inline constexpr u32 RTNH_F_DEAD = 1, RTNH_F_PERVASIVE = 2, RTNH_F_ONLINK = 4;

// What was learned about one destination behind a next hop: a path MTU
// (valid until fnhe_expires) or a gateway from a redirect.
struct ipv4_route;

struct fib_nh_exception {
  fib_nh_exception* fnhe_next;
  u32 fnhe_daddr;  // network order
  u32 fnhe_pmtu;
  u32 fnhe_gw;
  u32 fnhe_expires;
  u32 fnhe_stamp;
  ipv4_route* fnhe_rth;  // the output route kept for this destination, or null
};
inline constexpr u32 FNHE_HASH_SIZE = 2048;
inline constexpr u32 FNHE_RECLAIM_DEPTH = 5;

struct fib_nh {
  fib_nh_exception** nh_exceptions;  // FNHE_HASH_SIZE chains, made with the first
  // Routes through this next hop kept for reuse: an output route per CPU and
  // one input route; they live as long as the record or until replaced.
  ipv4_route* nh_rth_output[NR_CPUS];
  ipv4_route* nh_rth_input;
  net_device* nh_dev;
  u32 nh_flags;
  u8 nh_scope;
  int nh_oif;
  u32 nh_gw;
  // The source address routes through this next hop take, valid while
  // nh_saddr_genid equals dev_addr_genid.
  u32 nh_saddr;
  int nh_saddr_genid;
};

// What routes share: origin, preferred source, priority and the next hop.
// Routes with equal contents share one record: fib_treeref counts the
// routes, fib_clntref the holders (the tables hold one while any route
// does); the record is freed a grace period after the last holder lets go.
struct fib_info {
  hlist_node fib_hash;  // on the chain of its contents' hash
  int fib_treeref;
  atomic_t fib_clntref;
  u8 fib_dead;  // the record has left the tables
  u8 fib_protocol;
  u8 fib_scope;
  u8 fib_type;
  u32 fib_prefsrc;
  u32 fib_priority;
  u32 fib_flags;
  rcu_head rcu;
  fib_nh fib_nh[1];
};

// One route of a prefix. The prefix itself is the leaf's key and the
// leaf_info's length; the alias keeps a network-order copy for dumps.
struct fib_alias {
  list_head fa_list;
  fib_info* fa_info;
  u8 fa_tos;
  u8 fa_type;
  u8 fa_state;  // FA_S_ACCESSED once a lookup considered it
  u8 fa_dst_len;
  u32 fa_dst;  // network order
  rcu_head rcu;
};
inline constexpr u8 FA_S_ACCESSED = 0x01;

struct rt_trie_node;

// A route table: an LC-trie keyed by the host-order destination prefix.
struct fib_table {
  u32 tb_id;
  int tb_default;      // the default route last chosen, -1 at creation
  int tb_num_default;  // routes of prefix length 0
  rt_trie_node* tb_root;
};

struct fib_result {
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  u32 tclassid;
  fib_info* fi;
  fib_table* table;
  list_head* fa_head;
};
inline fib_nh* FIB_RES_NH(const fib_result& res) { return &res.fi->fib_nh[0]; }
inline net_device* FIB_RES_DEV(const fib_result& res) { return FIB_RES_NH(res)->nh_dev; }

// What a route change asks for (from netlink or the route ioctls).
struct fib_config {
  u8 fc_dst_len;
  u8 fc_tos;
  u8 fc_protocol;
  u8 fc_scope;
  u8 fc_type;
  u32 fc_table;
  u32 fc_dst;
  u32 fc_gw;
  int fc_oif;
  u32 fc_flags;
  u32 fc_priority;
  u32 fc_prefsrc;
  u32 fc_nlflags;
  u32 fc_nlportid;
  net* fc_nlinfo_net;
};

// Lookup flag: take no client reference on the result's fib_info.
inline constexpr int FIB_LOOKUP_NOREF = 1;

void fib_trie_init();
fib_table* fib_trie_table(u32 id);
void fib_free_table(fib_table* tb);
fib_table* fib_get_table(net* n, u32 id);
fib_table* fib_new_table(net* n, u32 id);
// Longest-prefix match in a table: 0 with the result, 1 when no usable
// route covers the key, or the error of a matched reject route.
int fib_table_lookup(fib_table* tb, const flow_key* flp, fib_result* res, int fib_flags);
// Looks in the local table, then the main table.
int fib_lookup(net* n, const flow_key* flp, fib_result* res);
int fib_table_insert(fib_table* tb, fib_config* cfg);
int fib_table_delete(fib_table* tb, fib_config* cfg);
// Removes every route whose fib_info is dead; the count.
int fib_table_flush(fib_table* tb);
// Marks the next hops through the device dead, sparing host-scope ones
// when force is 0; the number of routes that became unusable. The tables
// still hold them until fib_table_flush.
int fib_sync_down_dev(net_device* dev, int force);
// Marks the routes whose preferred source is addr dead; their number.
int fib_sync_down_addr(net* n, u32 addr);
// The type of an address as the local table sees it (RTN_LOCAL, ...).
u32 inet_addr_type(net* n, u32 addr);
u32 inet_dev_addr_type(net* n, const net_device* dev, u32 addr);
// Checks a received packet's source: negative when it is martian, else 0
// or 1 when the sender is directly reachable through the device.
int fib_validate_source(sk_buff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev, u32* itag);
// This host's address toward the sender of a received packet: its
// destination when it is for us, else the address of the receiving device.
u32 fib_compute_spec_dst(sk_buff* skb);
// The routes an address brings and takes away.
void fib_add_ifaddr(inet_ifaddr* ifa);
void fib_del_ifaddr(inet_ifaddr* ifa, inet_ifaddr* iprim);
// Raised on every address change and every device coming up, so that a
// source address cached by a next hop can tell it is stale.
extern atomic_t dev_addr_genid;
// The route ioctls (SIOCADDRT, SIOCDELRT).
int ip_rt_ioctl(net* n, u32 cmd, u32 arg);
void ip_fib_init();
// Walks a table's routes in ascending key order, longer prefixes of one
// key first; fn returns nonzero to stop.
void fib_table_walk_fn(fib_table* tb, bool (*fn)(fib_alias* fa, void* arg), void* arg);
template <typename F>
void fib_table_walk(fib_table* tb, F fn) {
  fib_table_walk_fn(tb, [](fib_alias* fa, void* arg) -> bool { return (*static_cast<F*>(arg))(fa); }, &fn);
}
// The live record equal in contents to fi, with a route reference taken
// for the caller; null when there is none.
fib_info* fib_find_info(const fib_info* fi);
// Enters a new record (one route reference) in the contents table: 0, or
// -ENOBUFS when the table cannot be made.
int fib_info_link(fib_info* fi);
// Drops a route's reference; the last takes the record out of the table.
void fib_release_info(fib_info* fi);
// Drops a holder's reference; the last frees the record after a grace period.
void fib_info_put(fib_info* fi);
// Frees a record that never entered the table.
void free_fib_info(fib_info* fi);
// How many records exist.
extern u32 fib_info_cnt;
// Chooses the next hop's source address anew (toward its gateway, within
// its route's scope), caches it with the current address generation and
// returns it.
u32 fib_info_update_nh_saddr(net* n, fib_nh* nh);
// The source address of a route the FIB gave: its preferred source, else
// its next hop's cached one, refreshed when addresses changed since.
u32 fib_result_prefsrc(net* n, const fib_result& res);
// Among several default routes of the result's table, prefers one whose
// gateway answers ARP; may replace the result's record.
void fib_select_default(fib_result* res);
// Lets go of the routes a next hop keeps.
void fib_nh_free_cached_routes(fib_nh* nh);
// Frees a next hop's exceptions with it.
void fib_nh_free_exceptions(fib_nh* nh);
// /proc/net/route, fib_trie and fib_triestat of a namespace.
int fib_proc_init(net* n);
void fib_proc_exit(net* n);
// The namespace's FIB-lookup netlink socket: made with the namespace's
// tables, released before them.
int nl_fib_lookup_init(net* n);
void nl_fib_lookup_exit(net* n);
int fib_trie_proc_init();

}  // namespace zelvo
