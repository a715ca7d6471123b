// Directory entries: one cached name of a file under its parent, and the
// cache that finds them by (parent, name).
#pragma once

#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/seqlock.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// A name with its hash: a dentry's own name (NUL-terminated) or a lookup
// component pointing into a path (not terminated).
struct alignas(8) hashed_name {
  u32 hash;
  u32 len;
  const char* name;
};

inline constexpr u32 DNAME_INLINE_LEN = 36;

// Dentry flags.
inline constexpr u32 DCACHE_OP_HASH = 0x1;
inline constexpr u32 DCACHE_OP_COMPARE = 0x2;
inline constexpr u32 DCACHE_OP_REVALIDATE = 0x4;
inline constexpr u32 DCACHE_OP_DELETE = 0x8;
inline constexpr u32 DCACHE_OP_PRUNE = 0x10;
inline constexpr u32 DCACHE_DISCONNECTED = 0x20;
inline constexpr u32 DCACHE_REFERENCED = 0x40;
inline constexpr u32 DCACHE_RCUACCESS = 0x80;
inline constexpr u32 DCACHE_CANT_MOUNT = 0x100;
inline constexpr u32 DCACHE_GENOCIDE = 0x200;
inline constexpr u32 DCACHE_SHRINK_LIST = 0x400;
inline constexpr u32 DCACHE_OP_WEAK_REVALIDATE = 0x800;
inline constexpr u32 DCACHE_NFSFS_RENAMED = 0x1000;
inline constexpr u32 DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000;
inline constexpr u32 DCACHE_MOUNTED = 0x10000;
inline constexpr u32 DCACHE_NEED_AUTOMOUNT = 0x20000;
inline constexpr u32 DCACHE_MANAGE_TRANSIT = 0x40000;
inline constexpr u32 DCACHE_DENTRY_KILLED = 0x100000;
inline constexpr u32 DCACHE_OP_FLAGS = 0x80f;

struct dentry {
  u32 d_flags;
  seqcount_t d_seq;
  hlist_node d_hash;
  dentry* d_parent;
  hashed_name d_name;
  inode* d_inode;
  char d_iname[DNAME_INLINE_LEN];
  u32 d_count;
  spinlock d_lock;
  const dentry_operations* d_op;
  super_block* d_sb;
  unsigned long d_time;
  void* d_fsdata;
  list_head d_lru;
  union {
    list_head d_child;
    rcu_head d_rcu;
  };
  list_head d_subdirs;
  hlist_node d_alias;
};

struct dentry_operations {
  int (*d_revalidate)(dentry* d, u32 flags);
  int (*d_weak_revalidate)(dentry* d, u32 flags);
  int (*d_hash)(const dentry* d, const inode* inode, hashed_name* name);
  int (*d_compare)(const dentry* parent, const inode* pinode, const dentry* d, const inode* inode, u32 len,
                   const char* str, const hashed_name* name);
  int (*d_delete)(const dentry* d);
  void (*d_release)(dentry* d);
  void (*d_prune)(dentry* d);
  void (*d_iput)(dentry* d, inode* inode);
  char* (*d_dname)(dentry* d, char* buf, int buflen);
  vfsmount* (*d_automount)(path* p);
  int (*d_manage)(dentry* d, bool rcu);
};

extern seqlock_t rename_lock;
extern int sysctl_vfs_cache_pressure;

// Number of dentries, number unused, age limit, wanted pages, two spare.
struct dentry_stat_t {
  int nr_dentry;
  int nr_unused;
  int age_limit;
  int want_pages;
  int dummy[2];
};
extern dentry_stat_t dentry_stat;

inline bool d_unhashed(const dentry* d) { return hlist_unhashed(&d->d_hash); }
inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }
inline bool d_mountpoint(const dentry* d) { return d->d_flags & DCACHE_MOUNTED; }
inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }

u32 full_name_hash(const char* name, u32 len);
inline hashed_name make_name(const char* name, u32 len) { return {full_name_hash(name, len), len, name}; }

// Lookup.
dentry* d_lookup(dentry* parent, const hashed_name* name);
dentry* __d_lookup(dentry* parent, const hashed_name* name);
dentry* __d_lookup_rcu(const dentry* parent, const hashed_name* name, u32* seqp, inode* pinode);
dentry* d_hash_and_lookup(dentry* parent, hashed_name* name);
u32 find_inode_number(dentry* parent, hashed_name* name);
int d_validate(dentry* d, dentry* parent);
dentry* d_ancestor(dentry* ancestor, dentry* d);
int is_subdir(dentry* new_dentry, dentry* old_dentry);

// Allocation and binding.
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_name(dentry* parent, const char* name);
dentry* d_alloc_pseudo(super_block* sb, const hashed_name* name);
dentry* d_make_root(inode* root_inode);
void d_set_d_op(dentry* d, const dentry_operations* op);
void d_instantiate(dentry* d, inode* inode);
dentry* d_instantiate_unique(dentry* d, inode* inode);
dentry* d_splice_alias(inode* inode, dentry* d);
dentry* d_materialise_unique(dentry* d, inode* inode);
dentry* d_add_ci(dentry* d, inode* inode, hashed_name* name);
void dentry_update_name_case(dentry* d, hashed_name* name);
dentry* d_obtain_alias(inode* inode);
dentry* d_find_alias(inode* inode);
dentry* d_find_any_alias(inode* inode);
void d_prune_aliases(inode* inode);

// References, removal and reclaim.
inline dentry* dget_dlock(dentry* d) {
  if (d) d->d_count++;
  return d;
}
dentry* dget(dentry* d);
dentry* dget_parent(dentry* d);
void dput(dentry* d);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_rehash(dentry* d);
inline void d_add(dentry* d, inode* inode) {
  d_instantiate(d, inode);
  d_rehash(d);
}
void d_delete(dentry* d);
int d_invalidate(dentry* d);
void d_move(dentry* d, dentry* target);
int have_submounts(dentry* parent);
void d_genocide(dentry* root);
void prune_dcache_sb(super_block* sb, int count);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* parent);
void shrink_dcache_for_umount(super_block* sb);
int get_nr_dentry();

// The path's text as the calling process sees it from its root, at the end
// of buf (NUL-terminated): a pointer into buf, or an error pointer
// (-ENAMETOOLONG). A dentry with a d_dname operation names itself.
char* d_path(const path* p, char* buf, int buflen);
// The same below the given root: null when the path is not below it.
char* __d_path(const path* p, const path* root, char* buf, int buflen);
// The path from the top of its mount tree.
char* d_absolute_path(const path* p, char* buf, int buflen);
// The path inside the dentry's file system, ignoring mounts; dentry_path
// appends "//deleted" for an unlinked dentry.
char* dentry_path_raw(dentry* d, char* buf, int buflen);
char* dentry_path(dentry* d, char* buf, int buflen);
// For d_dname operations: the formatted text (at most 63 bytes) at the end
// of the buffer.
char* dynamic_dname(dentry* d, char* buffer, int buflen, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// The working directory's text into a user buffer; its length with the NUL.
s32 sys_getcwd(u32 buf, u32 size);

}  // namespace zelvo
