// Pid namespaces. Only the initial one exists; the operations handle any
// depth all the same.
#pragma once

#include <asm/atomic.h>
#include <zelvo/kref.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct kmem_cache;
struct vfsmount;
struct user_namespace;

inline constexpr u32 PAGE_BITS = 4096 * 8;  // numbers per bitmap page
inline constexpr u32 PIDMAP_ENTRIES = 1;    // pid_max_max / PAGE_BITS

// One page of the number bitmap; the page is allocated on first use.
struct pid_bitmap {
  atomic_t nr_free;  // clear bits
  u32* page;
};

// While this bit of nr_hashed is clear no record can be allocated.
inline constexpr u32 PIDNS_HASH_ADDING = 1u << 31;

struct pid_ns {
  kref kref;
  pid_bitmap pidmap[PIDMAP_ENTRIES];
  s32 last_pid;  // the number most recently handed out
  u32 nr_hashed;  // records in the hash, plus PIDNS_HASH_ADDING
  task_struct* child_reaper;  // adopts the namespace's orphans
  kmem_cache* pid_cachep;     // records of this level
  u32 level;
  pid_ns* parent;
  vfsmount* proc_mnt;
  user_namespace* user_ns;
  // The work item that releases the internal /proc mount when the last
  // record leaves the hash comes with the workqueues; no namespace ends
  // until other namespaces can be created.
  u32 pid_gid;
  int hide_pid;
  int reboot;
  u32 proc_inum;
};

inline constexpr u32 PROC_PID_INIT_INO = 0xEFFFFFFCu;

extern pid_ns init_pid_ns;

inline pid_ns* get_pid_ns(pid_ns* ns) {
  kref_get(&ns->kref);
  return ns;
}

}  // namespace zelvo
