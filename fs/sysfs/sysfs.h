// What the parts of sysfs share: the tree's locks, the node services, the
// add/remove transaction, the inode glue and the operation tables.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysfs.h>

namespace zelvo {

struct dentry;
struct dentry_operations;
struct kmem_cache;
struct nameidata;
struct vfsmount;

// Attribute values set on a node, kept with it across inode evictions.
struct sysfs_saved_attrs {
  iattr ia_iattr;
};

// One add/remove transaction, on the caller's stack.
struct sysfs_addrm_txn {
  sysfs_dirent* parent_sd;
  sysfs_dirent* removed;  // linked through u.removed_list, last removed first
};

inline constexpr u32 SYSFS_SUPER_MAGIC = 0x62656572;
// Attribute text passes through one page; binary transfers are bounded by it.
inline constexpr u32 SYSFS_PAGE_SIZE = 4096;
inline constexpr int SYSFS_NS_TYPES = 2;

// The private data of a super block: the namespace tag it shows for each
// namespace type (slot 0, no type, is always empty).
struct sysfs_mount_tags {
  void* ns[SYSFS_NS_TYPES];
};
// Listing positions: 0 ".", 1 "..", children by hash, this after the end.
inline constexpr s64 SYSFS_POS_END = 0x7FFFFFFF;
// Added to the active count at deactivation.
inline constexpr s32 SD_DEACTIVATED_BIAS = static_cast<s32>(0x80000000u);

// Serialises every change and search of the tree.
extern mutex sysfs_mutex;
// Guards kobject::sd while link creation reads it or removal clears it.
extern spinlock sysfs_assoc_lock;
extern kmem_cache* sysfs_dir_cachep;
extern sysfs_dirent sysfs_root;
extern vfsmount* sysfs_mnt;

// The node cache, made at the first node when objects are added before
// sysfs_init has run.
int sysfs_init_dir_cache();

// ---- Nodes (dir.cpp) ----

u32 sysfs_name_hash(const void* ns, const char* name);
sysfs_dirent* sysfs_new_dirent(const char* name, u16 mode, u16 type);
void release_sysfs_dirent(sysfs_dirent* sd);
sysfs_dirent* sysfs_find_dirent(sysfs_dirent* parent, const void* ns, const char* name);
sysfs_dirent* sysfs_get_active(sysfs_dirent* sd);
void sysfs_put_active(sysfs_dirent* sd);

void sysfs_addrm_start(sysfs_addrm_txn* txn, sysfs_dirent* parent_sd);
int __sysfs_add_one(sysfs_addrm_txn* txn, sysfs_dirent* sd);
int sysfs_add_one(sysfs_addrm_txn* txn, sysfs_dirent* sd);
void sysfs_remove_one(sysfs_addrm_txn* txn, sysfs_dirent* sd);
void sysfs_addrm_finish(sysfs_addrm_txn* txn);

int sysfs_hash_and_remove(sysfs_dirent* dir_sd, const void* ns, const char* name);
int sysfs_create_subdir(kobject* kobj, const char* name, sysfs_dirent** p_sd);
void sysfs_remove_subdir(sysfs_dirent* sd);
int sysfs_rename(sysfs_dirent* sd, sysfs_dirent* new_parent_sd, const void* new_ns, const char* new_name);

// ---- Inodes (inode.cpp) ----

inode* sysfs_get_inode(super_block* sb, sysfs_dirent* sd);
int sysfs_sd_setattr(sysfs_dirent* sd, iattr* iattr);
void sysfs_evict_inode(inode* inode);
int sysfs_permission(inode* inode, int mask);
int sysfs_setattr(dentry* d, iattr* iattr);
int sysfs_getattr(vfsmount* mnt, dentry* d, kstat* stat);
int sysfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int sysfs_inode_init();

// The namespace tag a super block sees for a namespace type.
const void* sysfs_sb_ns(super_block* sb, int ns_type);

// ---- Files, binary files and links ----

void sysfs_unmap_bin_file(sysfs_dirent* sd);
void* sysfs_follow_link(dentry* d, nameidata* nd);
void sysfs_put_link(dentry* d, nameidata* nd, void* cookie);
int sysfs_add_file(sysfs_dirent* dir_sd, const attribute* attr, u16 type);
int sysfs_add_file_mode(sysfs_dirent* dir_sd, const attribute* attr, u16 type, u16 mode);
// Removes the attribute file of attr's name only when it is attr's own.
void sysfs_undo_own_file(sysfs_dirent* dir_sd, const attribute* attr);

extern const file_operations sysfs_file_operations;
extern const file_operations bin_fops;
extern const file_operations sysfs_dir_operations;
extern const inode_operations sysfs_dir_inode_operations;
extern const inode_operations sysfs_inode_operations;
extern const inode_operations sysfs_symlink_inode_operations;
extern const dentry_operations sysfs_dentry_ops;
extern fs_type sysfs_fs_type;

}  // namespace zelvo
