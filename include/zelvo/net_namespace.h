// Network namespaces. This build has one, the initial namespace, which
// holds the device list and hashes, the kernel netlink sockets of the
// services and the namespace's core settings.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct proc_dir_entry;
struct net_device;
struct sock;
struct ctl_table_header;

inline constexpr u32 NETDEV_HASHBITS = 8;
inline constexpr u32 NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

struct netns_core {
  ctl_table_header* sysctl_hdr;
  int sysctl_somaxconn;
};

struct net {
  list_head list;
  proc_dir_entry* proc_net;       // its /proc/net directory node
  proc_dir_entry* proc_net_stat;  // and that node's "stat" subdirectory
  list_head dev_base_head;
  hlist_head dev_name_head[NETDEV_HASHENTRIES];
  hlist_head dev_index_head[NETDEV_HASHENTRIES];
  u32 dev_base_seq;  // changes whenever the device list changes
  int ifindex;       // the last index handed out
  net_device* loopback_dev;
  sock* rtnl;       // routing netlink's kernel socket
  sock* genl_sock;  // generic netlink's
  netns_core core;
};

extern net init_net;

// Operations run for every network namespace as it comes and goes.
struct pernet_operations {
  list_head list;
  int (*init)(net* n);
  void (*exit)(net* n);
  void (*exit_batch)(list_head* net_exit_list);
  int* id;
  size_t size;
};

// Runs init for every existing namespace and keeps the record for later
// ones; 0 or init's error (the record is then not kept).
int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
inline int register_pernet_device(pernet_operations* ops) { return register_pernet_subsys(ops); }

// The namespace record's set-up, once at start-up (tests may call it again).
int net_ns_init();
// The sysctl root of the network settings.
int net_sysctl_init();
ctl_table_header* register_net_sysctl(net* n, const char* path, struct ctl_table* table);

}  // namespace zelvo
