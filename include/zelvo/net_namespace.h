// Network namespaces. This build has one, the initial namespace, which
// holds the device list and hashes, the kernel netlink sockets of the
// services and the namespace's core settings.
#pragma once

#include <asm/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sysctl.h>
#include <zelvo/types.h>

namespace zelvo {

struct proc_dir_entry;
struct net_device;
struct sock;
struct ctl_table_header;
struct user_namespace;
struct ipv4_devconf;
struct fib_table;

inline constexpr u32 NETDEV_HASHBITS = 8;
inline constexpr u32 NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

struct netns_core {
  ctl_table_header* sysctl_hdr;
  int sysctl_somaxconn;
};

// The namespace's IPv4 state that its set-up creates: the settings for
// all devices and for new ones with their forwarding row, the two route
// tables (slot 0 local, slot 1 main) and the socket answering FIB lookups.
struct netns_ipv4 {
  ipv4_devconf* devconf_all;
  ipv4_devconf* devconf_dflt;
  ctl_table_header* forw_hdr;
  fib_table** fib_table_hash;
  sock* fibnl;
};

// Private blocks of the per-namespace records that asked for one: slot
// id - 1 holds the block of the record with that id.
struct net_generic {
  u32 len;
  rcu_head rcu;
  void* ptr[];
};

struct net {
  atomic_t count;    // users of the namespace
  atomic_t passive;  // references that only keep the record itself
  list_head list;    // in net_namespace_list
  list_head exit_list;  // in the batch handed to exit_batch hooks
  user_namespace* user_ns;  // the owner: the administrators of the namespace are its
  u32 proc_inum;            // the namespace's /proc inode number
  net_generic* gen;
  proc_dir_entry* proc_net;       // its /proc/net directory node
  proc_dir_entry* proc_net_stat;  // and that node's "stat" subdirectory
  list_head dev_base_head;
  // Device hashes by name and by index (NETDEV_HASHENTRIES buckets each),
  // allocated when the device layer starts in the namespace; null before.
  hlist_head* dev_name_head;
  hlist_head* dev_index_head;
  u32 dev_base_seq;  // changes whenever the device list changes
  int ifindex;       // the last index handed out
  net_device* loopback_dev;
  sock* rtnl;       // routing netlink's kernel socket
  sock* genl_sock;  // generic netlink's
  sock* diag_nlsk;  // socket diagnostics'
  netns_core core;
  netns_ipv4 ipv4;
  sysctl_set sysctls;  // its tables under /proc/sys/net
};

extern net init_net;
// Every namespace (here only init_net); changed under RTNL.
extern list_head net_namespace_list;
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

// Operations run for every network namespace as it comes and goes.
struct pernet_operations {
  list_head list;
  int (*init)(net* n);
  void (*exit)(net* n);
  void (*exit_batch)(list_head* net_exit_list);
  int* id;
  size_t size;
};

// Runs the record on the namespace: with an id variable and a size, an id
// (from 1) and a zeroed private block of that size first; then init. 0 or
// the error (nothing is then left behind, the id is free again).
// Subsystem records are ordered before every device record, so that a
// namespace set up later has its subsystems before its devices and loses
// its devices first.
int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);

// The namespace record's set-up, once at start-up (tests may call it again).
int net_ns_init();

// The private block of the record with this id.
inline void* net_generic_ptr(const net* n, int id) {
  net_generic* ng = __atomic_load_n(&n->gen, __ATOMIC_ACQUIRE);
  BUG_ON(id <= 0 || static_cast<u32>(id) > ng->len);
  return ng->ptr[id - 1];
}

// The namespace of the task with this pid: -ESRCH when none. By a file
// descriptor: -EINVAL, there are no namespace files.
net* get_net_ns_by_pid(int pid);
net* get_net_ns_by_fd(int fd);
// The sysctl root of the network settings: each namespace registers its
// tables in its own set, which only its tasks see; the administrator of the
// namespace (or user 0) has the owner's access, group 0 the group's.
extern sysctl_root net_sysctl_root;
int net_sysctl_init();
ctl_table_header* register_net_sysctl(net* n, const char* path, struct ctl_table* table);
void unregister_net_sysctl_table(ctl_table_header* header);

}  // namespace zelvo
