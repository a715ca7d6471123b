// Network namespaces. This build has one, the initial namespace.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct proc_dir_entry;

struct net {
  list_head list;
  proc_dir_entry* proc_net;       // its /proc/net directory node
  proc_dir_entry* proc_net_stat;  // and that node's "stat" subdirectory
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

}  // namespace zelvo
