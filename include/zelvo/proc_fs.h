// The process file system, as other subsystems see it: the tree of
// /proc nodes that owners extend with their own files and directories.
#pragma once

#include <asm/atomic.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct pid_ns;
struct pid;
struct completion;
struct ctl_table;
struct ctl_table_header;
struct net;
struct nsproxy;
struct seq_operations;

// The older style of /proc file: the owner fills a page on each read.
using legacy_read_t = int (*)(char* page, char** start, s64 off, int count, int* eof, void* data);
using legacy_write_t = int (*)(file* f, u32 buf, unsigned long count, void* data);

struct proc_dir_entry {
  u32 low_ino;
  u16 mode;
  u32 nlink;
  kuid_t uid;
  kgid_t gid;
  s64 size;
  const inode_operations* proc_iops;
  // Emptied first on removal: an empty pointer in a registered node means
  // the node is going away.
  const file_operations* proc_fops;
  proc_dir_entry* next;
  proc_dir_entry* parent;
  proc_dir_entry* subdir;
  void* data;
  legacy_read_t legacy_read;
  legacy_write_t legacy_write;
  atomic_t count;
  int pde_users;  // calls running inside proc_fops
  completion* pde_unload_completion;
  list_head pde_openers;
  spinlock pde_unload_lock;
  u8 namelen;
  char* name;  // stored in the same block, right behind the node
};

struct proc_inode {
  pid* pid;
  int fd;
  void* op;
  proc_dir_entry* pde;
  ctl_table_header* sysctl;
  ctl_table* sysctl_entry;
  void* ns;
  const void* ns_ops;
  inode vfs_inode;
};

inline proc_inode* PROC_I(const inode* i) {
  return reinterpret_cast<proc_inode*>(reinterpret_cast<uintptr_t>(i) - __builtin_offsetof(proc_inode, vfs_inode));
}
inline proc_dir_entry* PDE(const inode* i) { return PROC_I(i)->pde; }
inline void* PDE_DATA(const inode* i) { return PROC_I(i)->pde->data; }

inline constexpr u32 PROC_SUPER_MAGIC = 0x9FA0;
inline constexpr u32 PROC_ROOT_INO = 1;

extern proc_dir_entry proc_root;

proc_dir_entry* create_proc_entry(const char* name, u16 mode, proc_dir_entry* parent);
proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent, const file_operations* fops,
                                 void* data);
inline proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent, const file_operations* fops) {
  return proc_create_data(name, mode, parent, fops, nullptr);
}
proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_net_mkdir(net* ns, const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
void pde_put(proc_dir_entry* pde);

inode* proc_get_inode(super_block* sb, proc_dir_entry* de);
dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d);
dentry* proc_lookup(inode* dir, dentry* d, u32 flags);
int proc_readdir_de(proc_dir_entry* de, file* f, void* dirent, filldir_t filldir);
int proc_readdir(file* f, void* dirent, filldir_t filldir);

int proc_alloc_inum(u32* inum);
void proc_free_inum(u32 inum);

// A /proc file whose whole text one function writes into a buffer (the
// length written, at most size - 1), and which an optional store parses
// (the written count or a negative error).
struct proc_text_ops {
  int (*show)(char* buf, int size);
  ssize_t (*store)(u32 buffer, size_t count);  // the writer's own buffer
};
proc_dir_entry* proc_create_text(const char* name, u16 mode, const proc_text_ops* ops);

// Boot-time set-up of the /proc root, once from the start-up sequence.
void proc_root_init();

// Prepares the internal /proc mount of a pid namespace whose init is being
// created; 0 or a negative error. pid_ns_release_proc drops it again.
int pid_ns_prepare_proc(pid_ns* ns);
void pid_ns_release_proc(pid_ns* ns);

struct seq_file;
struct sigset_t;
// Writes the heading and the 128-signal set as 32 hexadecimal digits,
// highest signals first, then a newline.
void render_sigset_t(seq_file* m, const char* header, const sigset_t* set);

// ---- Namespace links of /proc/<pid>/ns -----------------------------------------------

struct nameidata;

// The operations of one namespace kind.
struct proc_ns_operations {
  const char* name;
  int type;  // its clone flag
  void* (*get)(task_struct* task);  // the task's namespace with a reference, or null
  void (*put)(void* ns);
  int (*install)(nsproxy* nsproxy, void* ns);  // for the set-namespace call
  u32 (*inum)(void* ns);
};
extern const proc_ns_operations mntns_operations;

// The open namespace file of descriptor fd: -EBADF when none, -EINVAL (the
// file released) when it is not a namespace file.
file* proc_ns_fget(u32 fd);
bool proc_ns_inode(inode* ino);

// ---- Files of /proc/net ---------------------------------------------------------------

// Private data of /proc/net sequential files starts with this header: the
// namespace whose directory the file was opened in.
struct seq_net_private {
  net* net;
};
int seq_open_net(inode* ino, file* f, const seq_operations* ops, int size);
net* seq_file_net(seq_file* seq);
int single_open_net(inode* ino, file* f, int (*show)(seq_file*, void*));
int seq_release_net(inode* ino, file* f);
int single_release_net(inode* ino, file* f);

struct task_struct;
// Drops the cached /proc directories of a task that is being released.
void proc_flush_task(task_struct* task);

}  // namespace zelvo
