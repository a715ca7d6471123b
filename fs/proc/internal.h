// What the files of the proc file system share among themselves.
#pragma once

#include <zelvo/proc_fs.h>

namespace zelvo {

// Guards every next and subdir link of the tree.
extern spinlock proc_subdir_lock;

// One open file of a node whose operations have a release, so that removal
// can release files that are still open.
struct proc_opener {
  inode* ino;
  file* f;
  int (*release)(inode*, file*);
  list_head lh;
};

extern const file_operations proc_reg_file_ops;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
extern const file_operations proc_file_operations;
extern const inode_operations proc_file_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const file_operations proc_root_operations;
extern const inode_operations proc_root_inode_operations;
extern const dentry_operations proc_dentry_operations;
extern fs_type proc_fs_type;

inline proc_dir_entry* pde_get(proc_dir_entry* de) {
  atomic_inc(&de->count);
  return de;
}

// Whether the node has been run down by a remover.
inline bool pde_is_gone(const proc_dir_entry* de) { return de->proc_fops == nullptr; }

// Counts a call into the node's operations; false when it is being removed.
bool use_pde(proc_dir_entry* de);
void unuse_pde(proc_dir_entry* de);

void proc_init_inodecache();
inode* proc_alloc_inode(super_block* sb);
void proc_destroy_inode(inode* i);
void proc_evict_inode(inode* i);
extern const super_operations proc_sops;
void proc_tty_init();

// The fixed files, each created by its initcall.
int proc_cmdline_init();
int proc_version_init();
int proc_uptime_init();
int proc_softirqs_init();
int proc_meminfo_init();
int proc_consoles_init();
int proc_cpuinfo_init();
int proc_interrupts_init();
int proc_devices_init();
int proc_loadavg_init();
int proc_stat_init();
int proc_kmsg_init();
int proc_page_init();

// The "self" link and the "net" link with the network-namespace hooks,
// made by the root's set-up.
void proc_self_init();
void proc_net_init();

// The flag word of a page frame in /proc/kpageflags (the no-page bit alone
// for none).
u64 stable_page_flags(page* pg);

}  // namespace zelvo
