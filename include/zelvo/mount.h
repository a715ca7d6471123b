// Mounts: the vfsmount that other code holds, the mount record around it,
// references, write access and internal mounts.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/lglock.h>
#include <zelvo/rwsem.h>
#include <zelvo/types.h>

namespace zelvo {

struct mnt_namespace;
struct kobject;

inline constexpr int MNTF_NOSUID = 0x1;
inline constexpr int MNTF_NODEV = 0x2;
inline constexpr int MNTF_NOEXEC = 0x4;
inline constexpr int MNTF_NOATIME = 0x8;
inline constexpr int MNTF_NODIRATIME = 0x10;
inline constexpr int MNTF_RELATIME = 0x20;
inline constexpr int MNTF_READONLY = 0x40;
inline constexpr int MNTF_SHRINKABLE = 0x100;
inline constexpr int MNTF_WRITE_HOLD = 0x200;
inline constexpr int MNTF_SHARED = 0x1000;
inline constexpr int MNTF_UNBINDABLE = 0x2000;
inline constexpr int MNTF_INTERNAL = 0x4000;
inline constexpr int MNTF_LOCK_READONLY = 0x400000;
inline constexpr int MNTF_SHARED_MASK = MNTF_SHARED | MNTF_UNBINDABLE;

// Flags of mount(2) beyond the super-block flags of fs.h.
inline constexpr unsigned long MOUNT_RDONLY = 0x1;
inline constexpr unsigned long MOUNT_NOSUID = 0x2;
inline constexpr unsigned long MOUNT_NODEV = 0x4;
inline constexpr unsigned long MOUNT_NOEXEC = 0x8;
inline constexpr unsigned long MOUNT_SYNC = 0x10;
inline constexpr unsigned long MOUNT_REMOUNT = 0x20;
inline constexpr unsigned long MOUNT_MANDLOCK = 0x40;
inline constexpr unsigned long MOUNT_DIRSYNC = 0x80;
inline constexpr unsigned long MOUNT_NOATIME = 0x400;
inline constexpr unsigned long MOUNT_NODIRATIME = 0x800;
inline constexpr unsigned long MOUNT_BIND = 0x1000;
inline constexpr unsigned long MOUNT_MOVE = 0x2000;
inline constexpr unsigned long MOUNT_REC = 0x4000;
inline constexpr unsigned long MOUNT_SILENT = 0x8000;
inline constexpr unsigned long MOUNT_UNBINDABLE = 0x20000;
inline constexpr unsigned long MOUNT_PRIVATE = 0x40000;
inline constexpr unsigned long MOUNT_SLAVE = 0x80000;
inline constexpr unsigned long MOUNT_SHARED = 0x100000;
inline constexpr unsigned long MOUNT_RELATIME = 0x200000;
inline constexpr unsigned long MOUNT_KERNMOUNT = 0x400000;
inline constexpr unsigned long MOUNT_STRICTATIME = 0x1000000;
inline constexpr unsigned long MOUNT_PROPAGATION = MOUNT_SHARED | MOUNT_PRIVATE | MOUNT_SLAVE | MOUNT_UNBINDABLE;

// Flags of umount(2).
inline constexpr u32 UMOUNT_FORCE = 0x1;
inline constexpr u32 UMOUNT_DETACH = 0x2;
inline constexpr u32 UMOUNT_EXPIRE = 0x4;
inline constexpr u32 UMOUNT_NOFOLLOW = 0x8;

struct vfsmount {
  dentry* mnt_root;
  super_block* mnt_sb;
  int mnt_flags;
};

struct mnt_pcp {
  int mnt_count;
  int mnt_writers;
};

struct mount {
  list_head mnt_hash;
  mount* mnt_parent;
  dentry* mnt_mountpoint;
  vfsmount mnt;
  mnt_pcp* mnt_pcp;  // per-CPU
  list_head mnt_mounts;
  list_head mnt_child;
  list_head mnt_instance;
  const char* mnt_devname;
  list_head mnt_list;
  list_head mnt_expire;
  list_head mnt_share;
  list_head mnt_slave_list;
  list_head mnt_slave;
  mount* mnt_master;
  mnt_namespace* mnt_ns;
  hlist_head mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  int mnt_pinned;
  int mnt_ghosts;
};

inline mount* real_mount(vfsmount* mnt) { return container_of(mnt, mount, mnt); }

// The namespace field of kernel-internal mounts: no namespace, but not null.
extern mnt_namespace* const MNT_NS_INTERNAL;

extern lglock vfsmount_lock;
extern rw_semaphore namespace_sem;
extern kobject* fs_kobj;

mount* alloc_vfsmnt(const char* name);
void free_vfsmnt(mount* mnt);
int mnt_alloc_group_id(mount* mnt);
void mnt_release_group_id(mount* mnt);

vfsmount* mntget(vfsmount* mnt);
void mntput(vfsmount* mnt);
void mntput_no_expire(mount* mnt);
int mnt_get_count(mount* mnt);
void mnt_pin(vfsmount* mnt);
void mnt_unpin(vfsmount* mnt);

int __mnt_is_readonly(vfsmount* mnt);
int __mnt_want_write(vfsmount* mnt);
int mnt_want_write(vfsmount* mnt);
int mnt_clone_write(vfsmount* mnt);
int __mnt_want_write_file(file* f);
int mnt_want_write_file(file* f);
void __mnt_drop_write(vfsmount* mnt);
void mnt_drop_write(vfsmount* mnt);
void __mnt_drop_write_file(file* f);
void mnt_drop_write_file(file* f);
int sb_prepare_remount_readonly(super_block* sb);

vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data);
vfsmount* kern_mount_data(fs_type* type, void* data);
inline vfsmount* kern_mount(fs_type* type) { return kern_mount_data(type, nullptr); }
void kern_unmount(vfsmount* mnt);

mount* __lookup_mnt(vfsmount* parent, dentry* d, int dir);
vfsmount* lookup_mnt(path* p);

void save_mount_options(super_block* sb, char* options);
void replace_mount_options(super_block* sb, char* options);
int generic_show_options(seq_file* m, dentry* root);

// Attaching, unmounting and expiry of mounts for file systems that mount
// on demand.
int may_umount_tree(vfsmount* mnt);
int may_umount(vfsmount* mnt);
void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* mounts);
int finish_automount(vfsmount* m, path* p);

// The dentry at name below mnt's root, with an active reference on its
// super block and its s_umount held for writing; an error pointer on
// failure. Consumes the caller's reference on mnt.
dentry* mount_subtree(vfsmount* mnt, const char* name);

// A private copy of the tree at p (null when it cannot be made), unmounted
// again by drop_collected_mounts; iterate_mounts calls f on each of its
// mounts until f answers non-zero, and returns that answer or 0.
vfsmount* collect_mounts(path* p);
void drop_collected_mounts(vfsmount* mnt);
int iterate_mounts(int (*f)(vfsmount*, void*), void* arg, vfsmount* root);
// Whether p1 lies under p2, crossing mount points upwards.
bool path_is_under(path* p1, path* p2);

bool our_mnt(vfsmount* mnt);
// Whether the current task's root differs from its namespace's root.
bool current_chrooted();
void mnt_init();

}  // namespace zelvo
