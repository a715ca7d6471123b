// The records every file system shares: super blocks, inodes, open files,
// file-system types, with their operation tables and flag bits.
#pragma once

#include <zelvo/address_space.h>
#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/shrinker.h>
#include <zelvo/spinlock.h>
#include <zelvo/time.h>
#include <zelvo/gfp.h>
#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/wait.h>

namespace zelvo {

struct dentry;
struct dentry_operations;
struct file;
struct fs_type;
struct inode;
struct iattr;
struct kstat;
struct kstatfs;
struct kiocb;
struct iovec;
struct poll_table;
struct vm_area_struct;
struct file_lock;
struct pipe_inode_info;
struct seq_file;
struct ctl_table;
struct super_block;
struct vfsmount;
struct nameidata;
struct xattr_handler;
struct block_device;
struct cdev;
struct module;
struct cred;
struct pid;
struct writeback_control;
struct fiemap_info;
struct kmem_cache;

// ---- Start-up and the root device ----------------------------------------------------

// Creates the dentry and inode hash tables.
void vfs_caches_init_early();
// Creates the VFS caches, the mount tree and rootfs; pages is the RAM size.
void vfs_caches_init(unsigned long pages);

// How and from which device the root file system is mounted.
extern unsigned long root_mountflags;
extern u32 ROOT_DEV;
// The device number that a "root=" text names, or 0.
u32 name_to_dev_t(const char* name);
// Mounts the root file system and makes it the root and current directory
// of the calling task (PID 1 after the initcalls).
void prepare_namespace();

inline constexpr u32 PATH_MAX = 4096;
inline constexpr u32 NAME_MAX = 255;

// ---- Mount and super-block flags ------------------------------------------------------

inline constexpr unsigned long MS_RDONLY = 0x1;
inline constexpr unsigned long MS_NOSUID = 0x2;
inline constexpr unsigned long MS_NODEV = 0x4;
inline constexpr unsigned long MS_NOEXEC = 0x8;
inline constexpr unsigned long MS_SYNCHRONOUS = 0x10;
inline constexpr unsigned long MS_MANDLOCK = 0x40;
inline constexpr unsigned long MS_DIRSYNC = 0x80;
inline constexpr unsigned long MS_NOATIME = 0x400;
inline constexpr unsigned long MS_NODIRATIME = 0x800;
inline constexpr unsigned long MS_SILENT = 0x8000;
inline constexpr unsigned long MS_POSIXACL = 0x10000;
inline constexpr unsigned long MS_KERNMOUNT = 0x400000;
inline constexpr unsigned long MS_I_VERSION = 0x800000;
inline constexpr unsigned long MS_NOSEC = 0x10000000;
inline constexpr unsigned long MS_BORN = 0x20000000;
inline constexpr unsigned long MS_ACTIVE = 0x40000000;
inline constexpr unsigned long MS_NOUSER = 0x80000000;

// Largest file size unless the file system says otherwise; the largest
// page-cache offset for in-memory file systems.
inline constexpr s64 MAX_NON_LFS = 0x7FFFFFFF;
inline constexpr s64 MAX_LFS_FILESIZE = 0x7FFFFFFFFFFLL;

// ---- File types and permission bits ---------------------------------------------------

inline constexpr u16 S_IFMT = 0xF000;
inline constexpr u16 S_IFSOCK = 0xC000;
inline constexpr u16 S_IFLNK = 0xA000;
inline constexpr u16 S_IFREG = 0x8000;
inline constexpr u16 S_IFBLK = 0x6000;
inline constexpr u16 S_IFDIR = 0x4000;
inline constexpr u16 S_IFCHR = 0x2000;
inline constexpr u16 S_IFIFO = 0x1000;
inline constexpr u16 S_ISUID = 04000;
inline constexpr u16 S_ISGID = 02000;
inline constexpr u16 S_ISVTX = 01000;
inline constexpr u16 S_IALLUGO = 07777;
inline constexpr u16 S_IXGRP = 00010;

inline constexpr bool S_ISDIR(u32 m) { return (m & S_IFMT) == S_IFDIR; }
inline constexpr bool S_ISREG(u32 m) { return (m & S_IFMT) == S_IFREG; }
inline constexpr bool S_ISLNK(u32 m) { return (m & S_IFMT) == S_IFLNK; }
inline constexpr bool S_ISCHR(u32 m) { return (m & S_IFMT) == S_IFCHR; }
inline constexpr bool S_ISBLK(u32 m) { return (m & S_IFMT) == S_IFBLK; }
inline constexpr bool S_ISFIFO(u32 m) { return (m & S_IFMT) == S_IFIFO; }
inline constexpr bool S_ISSOCK(u32 m) { return (m & S_IFMT) == S_IFSOCK; }

// Device numbers: major in the top 12 bits, minor in the low 20.
inline constexpr u32 MINORBITS = 20;
inline constexpr u32 MINORMASK = (1u << MINORBITS) - 1;
inline constexpr u32 MKDEV(u32 ma, u32 mi) { return (ma << MINORBITS) | mi; }
inline constexpr u32 MAJOR(u32 dev) { return dev >> MINORBITS; }
inline constexpr u32 MINOR(u32 dev) { return dev & MINORMASK; }

// ---- Super blocks ---------------------------------------------------------------------

// Levels of the freeze protocol; counters exist for the first three.
enum sb_freeze_level : int {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,
  SB_FREEZE_PAGEFAULT = 2,
  SB_FREEZE_FS = 3,
  SB_FREEZE_COMPLETE = 4,
};
inline constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct super_operations {
  inode* (*alloc_inode)(super_block* sb);
  void (*destroy_inode)(inode* inode);
  void (*dirty_inode)(inode* inode, int flags);
  int (*write_inode)(inode* inode, writeback_control* wbc);
  int (*drop_inode)(inode* inode);
  void (*evict_inode)(inode* inode);
  void (*put_super)(super_block* sb);
  int (*sync_fs)(super_block* sb, int wait);
  int (*freeze_fs)(super_block* sb);
  int (*unfreeze_fs)(super_block* sb);
  int (*statfs)(dentry* dentry, kstatfs* buf);
  int (*remount_fs)(super_block* sb, int* flags, char* data);
  void (*umount_begin)(super_block* sb);
  int (*show_options)(seq_file* m, dentry* root);
  int (*show_devname)(seq_file* m, dentry* root);
  int (*show_path)(seq_file* m, dentry* root);
  int (*show_stats)(seq_file* m, dentry* root);
  int (*bdev_try_to_free_page)(super_block* sb, page* pg, gfp_t gfp);
  int (*nr_cached_objects)(super_block* sb);
  void (*free_cached_objects)(super_block* sb, int count);
};

// A hash-list head whose bit 0 is the lock of the chain.
struct hlist_bl_head {
  hlist_node* first;
};

struct quota_info_record {
  u32 flags;
  mutex dqio_mutex;
  mutex dqonoff_mutex;
  rw_semaphore dqptr_sem;
  void* files[2];
  void* info[2];
  const void* ops[2];
};

struct sb_writers {
  int* counter[SB_FREEZE_LEVELS];  // per-CPU counts of writers, one per level
  waitqueue_head wait;             // the freezer waits here for writers to drain
  int frozen;
  waitqueue_head wait_unfrozen;    // blocked writers wait here
};

struct super_block {
  list_head s_list;
  u32 s_dev;
  u8 s_blocksize_bits;
  u32 s_blocksize;
  s64 s_maxbytes;
  fs_type* s_type;
  const super_operations* s_op;
  const void* dq_op;
  const void* s_qcop;
  const void* s_export_op;
  u32 s_flags;
  u32 s_magic;
  dentry* s_root;
  rw_semaphore s_umount;
  int s_count;
  atomic_t s_active;
  const xattr_handler** s_xattr;
  list_head s_inodes;
  hlist_bl_head s_anon;
  list_head* s_files;  // per-CPU
  list_head s_mounts;
  list_head s_dentry_lru;
  int s_nr_dentry_unused;
  spinlock s_inode_lru_lock;
  list_head s_inode_lru;
  int s_nr_inodes_unused;
  block_device* s_bdev;
  backing_dev_info* s_bdi;
  void* s_mtd;
  hlist_node s_instances;
  quota_info_record s_dquot;
  sb_writers s_writers;
  char s_id[32];
  u8 s_uuid[16];
  void* s_fs_info;
  u32 s_max_links;
  u32 s_mode;
  u32 s_time_gran;
  mutex s_vfs_rename_mutex;
  char* s_subtype;
  char* s_options;
  const dentry_operations* s_d_op;
  int cleancache_poolid;
  shrinker s_shrink;
  atomic_t s_remove_count;
  int s_readonly_remount;
};

// ---- Inodes ---------------------------------------------------------------------------

// Cached answers of the path walk.
inline constexpr u16 IOP_FASTPERM = 0x1;
inline constexpr u16 IOP_LOOKUP = 0x2;
inline constexpr u16 IOP_NOFOLLOW = 0x4;

// Per-inode behaviour bits.
inline constexpr u32 S_SYNC = 0x1;
inline constexpr u32 S_NOATIME = 0x2;
inline constexpr u32 S_APPEND = 0x4;
inline constexpr u32 S_IMMUTABLE = 0x8;
inline constexpr u32 S_DEAD = 0x10;
inline constexpr u32 S_DIRSYNC = 0x40;
inline constexpr u32 S_NOCMTIME = 0x80;
inline constexpr u32 S_AUTOMOUNT = 0x800;
inline constexpr u32 S_NOSEC = 0x1000;

// State bits.
inline constexpr u32 I_DIRTY_SYNC = 0x1;
inline constexpr u32 I_DIRTY_DATASYNC = 0x2;
inline constexpr u32 I_DIRTY_PAGES = 0x4;
inline constexpr u32 I_NEW = 0x8;
inline constexpr int __I_NEW = 3;
inline constexpr u32 I_WILL_FREE = 0x10;
inline constexpr u32 I_FREEING = 0x20;
inline constexpr u32 I_CLEAR = 0x40;
inline constexpr u32 I_SYNC = 0x80;
inline constexpr u32 I_REFERENCED = 0x100;
inline constexpr int __I_DIO_WAKEUP = 9;
inline constexpr u32 I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;

// Masks of update_time.
inline constexpr int S_ATIME = 1;
inline constexpr int S_MTIME = 2;
inline constexpr int S_CTIME = 4;
inline constexpr int S_VERSION = 8;

struct inode_operations {
  dentry* (*lookup)(inode* dir, dentry* dentry, u32 flags);
  void* (*follow_link)(dentry* dentry, nameidata* nd);
  int (*permission)(inode* inode, int mask);
  void* (*get_acl)(inode* inode, int type);
  int (*readlink)(dentry* dentry, u32 buf, int len);
  void (*put_link)(dentry* dentry, nameidata* nd, void* cookie);
  int (*create)(inode* dir, dentry* dentry, u16 mode, bool excl);
  int (*link)(dentry* old_dentry, inode* dir, dentry* new_dentry);
  int (*unlink)(inode* dir, dentry* dentry);
  int (*symlink)(inode* dir, dentry* dentry, const char* target);
  int (*mkdir)(inode* dir, dentry* dentry, u16 mode);
  int (*rmdir)(inode* dir, dentry* dentry);
  int (*mknod)(inode* dir, dentry* dentry, u16 mode, u32 dev);
  int (*rename)(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
  int (*setattr)(dentry* dentry, iattr* attr);
  int (*getattr)(vfsmount* mnt, dentry* dentry, struct kstat* stat);
  int (*setxattr)(dentry* dentry, const char* name, const void* value, size_t size, int flags);
  ssize_t (*getxattr)(dentry* dentry, const char* name, void* buffer, size_t size);
  ssize_t (*listxattr)(dentry* dentry, char* buffer, size_t size);
  int (*removexattr)(dentry* dentry, const char* name);
  int (*fiemap)(inode* inode, fiemap_info* info, u64 start, u64 len);
  int (*update_time)(inode* inode, timespec* time, int flags);
  int (*atomic_open)(inode* dir, dentry* dentry, file* file, u32 open_flag, u16 create_mode, int* opened);
};

struct file_operations;

struct inode {
  u16 i_mode;
  u16 i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  u32 i_flags;
  const inode_operations* i_op;
  super_block* i_sb;
  address_space* i_mapping;
  u32 i_ino;
  u32 i_nlink;
  u32 i_rdev;
  s64 i_size;
  timespec i_atime;
  timespec i_mtime;
  timespec i_ctime;
  spinlock i_lock;
  u16 i_bytes;
  u32 i_blkbits;
  u64 i_blocks;
  u32 i_size_seqcount;
  u32 i_state;
  mutex i_mutex;
  u32 dirtied_when;
  hlist_node i_hash;
  list_head i_wb_list;
  list_head i_lru;
  list_head i_sb_list;
  union {
    hlist_head i_dentry;
    rcu_head i_rcu;
  };
  u64 i_version;
  atomic_t i_count;
  atomic_t i_dio_count;
  atomic_t i_writecount;
  const file_operations* i_fop;
  file_lock* i_flock;
  address_space i_data;
  list_head i_devices;
  union {
    pipe_inode_info* i_pipe;
    block_device* i_bdev;
    cdev* i_cdev;
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  hlist_head i_fsnotify_marks;
  void* i_private;
};

// ---- Open files -----------------------------------------------------------------------

inline constexpr u32 FM_READ = 0x1;
inline constexpr u32 FM_WRITE = 0x2;
inline constexpr u32 FM_LSEEK = 0x4;
inline constexpr u32 FM_PREAD = 0x8;
inline constexpr u32 FM_PWRITE = 0x10;
inline constexpr u32 FM_EXEC = 0x20;
// Directory positions of hashed directories: 32-bit hash positions, or
// 64-bit ones (major and minor hash) for callers that take them.
inline constexpr u32 FM_32BITHASH = 0x200;
inline constexpr u32 FM_64BITHASH = 0x400;
inline constexpr u32 FM_RANDOM = 0x1000;
inline constexpr u32 FM_UNSIGNED_OFFSET = 0x2000;
inline constexpr u32 FM_PATH = 0x4000;
inline constexpr u32 FM_NONOTIFY = 0x1000000;

// The fill callback of readdir: (buffer, name, length, position, inode
// number, type) returns 0 to go on, non-zero when the buffer is full.
using filldir_t = int (*)(void* buf, const char* name, int namlen, s64 offset, u64 ino, u32 d_type);

struct file_operations {
  module* owner;
  s64 (*llseek)(file* f, s64 offset, int whence);
  ssize_t (*read)(file* f, u32 buf, size_t count, s64* pos);
  ssize_t (*write)(file* f, u32 buf, size_t count, s64* pos);
  ssize_t (*aio_read)(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
  ssize_t (*aio_write)(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
  int (*readdir)(file* f, void* buf, filldir_t filldir);
  u32 (*poll)(file* f, poll_table* wait);
  s32 (*unlocked_ioctl)(file* f, u32 cmd, u32 arg);
  s32 (*compat_ioctl)(file* f, u32 cmd, u32 arg);
  int (*mmap)(file* f, vm_area_struct* vma);
  int (*open)(inode* inode, file* f);
  int (*flush)(file* f, void* id);
  int (*release)(inode* inode, file* f);
  int (*fsync)(file* f, s64 start, s64 end, int datasync);
  int (*aio_fsync)(kiocb* iocb, int datasync);
  int (*fasync)(int fd, file* f, int on);
  int (*lock)(file* f, int cmd, file_lock* fl);
  ssize_t (*sendpage)(file* f, page* pg, int offset, size_t size, s64* pos, int more);
  u32 (*get_unmapped_area)(file* f, u32 addr, u32 len, u32 pgoff, u32 flags);
  int (*check_flags)(int flags);
  int (*flock)(file* f, int cmd, file_lock* fl);
  ssize_t (*splice_write)(pipe_inode_info* pipe, file* out, s64* ppos, size_t len, u32 flags);
  ssize_t (*splice_read)(file* in, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags);
  int (*setlease)(file* f, long arg, file_lock** lease);
  s32 (*fallocate)(file* f, int mode, s64 offset, s64 len);
  int (*show_fdinfo)(seq_file* m, file* f);
};

// Pins the module of a file's operations (null when it is going away), and
// lets it go again.
const file_operations* fops_get(const file_operations* fops);
void fops_put(const file_operations* fops);

// A place in the name space: a mount and a dentry of it.
struct path {
  vfsmount* mnt;
  dentry* dentry;
};

struct fown_struct {
  rwlock lock;
  pid* pid;
  int pid_type;
  kuid_t uid;
  kuid_t euid;
  int signum;
};

struct file_ra_state {
  u32 start;
  u32 size;
  u32 async_size;
  u32 ra_pages;
  u32 mmap_miss;
  s64 prev_pos;
};

struct file {
  union {
    list_head fu_list;
    rcu_head fu_rcuhead;
  };
  path f_path;
  inode* f_inode;
  const file_operations* f_op;
  spinlock f_lock;
  int f_sb_list_cpu;
  atomic_t f_count;
  u32 f_flags;
  u32 f_mode;
  s64 f_pos;
  fown_struct f_owner;
  const cred* f_cred;
  file_ra_state f_ra;
  u64 f_version;
  void* private_data;
  list_head f_ep_links;
  list_head f_tfile_llink;
  address_space* f_mapping;
};

inline inode* file_inode(const file* f) { return f->f_inode; }

// The 64-bit size of an inode, read and written whole on the 32-bit board
// through its sequence counter; writers are serialised by i_mutex.
inline s64 i_size_read(const inode* inode) {
  s64 size;
  u32 seq;
  do {
    seq = __atomic_load_n(&inode->i_size_seqcount, __ATOMIC_ACQUIRE);
    size = *static_cast<const volatile s64*>(&inode->i_size);
  } while ((seq & 1) || seq != __atomic_load_n(&inode->i_size_seqcount, __ATOMIC_ACQUIRE));
  return size;
}
inline void i_size_write(inode* inode, s64 size) {
  __atomic_add_fetch(&inode->i_size_seqcount, 1, __ATOMIC_RELEASE);
  *static_cast<volatile s64*>(&inode->i_size) = size;
  __atomic_add_fetch(&inode->i_size_seqcount, 1, __ATOMIC_RELEASE);
}

// ---- Attribute changes ----------------------------------------------------------------

inline constexpr u32 ATTR_MODE = 0x1;
inline constexpr u32 ATTR_UID = 0x2;
inline constexpr u32 ATTR_GID = 0x4;
inline constexpr u32 ATTR_SIZE = 0x8;
inline constexpr u32 ATTR_ATIME = 0x10;
inline constexpr u32 ATTR_MTIME = 0x20;
inline constexpr u32 ATTR_CTIME = 0x40;
inline constexpr u32 ATTR_ATIME_SET = 0x80;
inline constexpr u32 ATTR_MTIME_SET = 0x100;
inline constexpr u32 ATTR_FORCE = 0x200;
inline constexpr u32 ATTR_FILE = 0x2000;
inline constexpr u32 ATTR_KILL_PRIV = 0x4000;
inline constexpr u32 ATTR_OPEN = 0x8000;
inline constexpr u32 ATTR_TIMES_SET = 0x10000;

struct iattr {
  u32 ia_valid;
  u16 ia_mode;
  kuid_t ia_uid;
  kgid_t ia_gid;
  s64 ia_size;
  timespec ia_atime;
  timespec ia_mtime;
  timespec ia_ctime;
  file* ia_file;
};

int notify_change(dentry* d, iattr* attr);
int inode_change_ok(const inode* inode, iattr* attr);
int inode_newsize_ok(const inode* inode, s64 offset);
void setattr_copy(inode* inode, const iattr* attr);
int simple_setattr(dentry* d, iattr* attr);
int simple_getattr(vfsmount* mnt, dentry* d, struct kstat* stat);
int do_truncate(dentry* d, s64 length, u32 time_attrs, file* filp);
int vfs_truncate(path* p, s64 length);

// ---- Open flags (MIPS values) ---------------------------------------------------------

inline constexpr u32 O_ACCMODE = 3;
inline constexpr u32 O_RDONLY = 0;
inline constexpr u32 O_WRONLY = 1;
inline constexpr u32 O_RDWR = 2;
inline constexpr u32 O_APPEND = 0x8;
inline constexpr u32 O_DSYNC = 0x10;
inline constexpr u32 O_NONBLOCK = 0x80;
inline constexpr u32 O_CREAT = 0x100;
inline constexpr u32 O_TRUNC = 0x200;
inline constexpr u32 O_EXCL = 0x400;
inline constexpr u32 O_NOCTTY = 0x800;
inline constexpr u32 FASYNC = 0x1000;
inline constexpr u32 O_LARGEFILE = 0x2000;
inline constexpr u32 __O_SYNC = 0x4000;
inline constexpr u32 O_SYNC = __O_SYNC | O_DSYNC;
inline constexpr u32 O_DIRECT = 0x8000;
inline constexpr u32 O_DIRECTORY = 0x10000;
inline constexpr u32 O_NOFOLLOW = 0x20000;
inline constexpr u32 O_NOATIME = 0x40000;
inline constexpr u32 O_CLOEXEC = 0x80000;
inline constexpr u32 O_PATH = 0x200000;
inline constexpr u32 FMODE_NONOTIFY_FLAG = 0x1000000;

// What an open asks of the path walk and of the permission check.
struct open_request {
  int open_flag;
  u16 mode;
  int acc_mode;
  int intent;
};

int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl);
int vfs_mkdir(inode* dir, dentry* d, u16 mode);
int vfs_mknod(inode* dir, dentry* d, u16 mode, u32 dev);
int vfs_symlink(inode* dir, dentry* d, const char* oldname);
int vfs_unlink(inode* dir, dentry* d);
int vfs_rmdir(inode* dir, dentry* d);
int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);

file* dentry_open(const path* p, u32 flags, const cred* c);
file* filp_open(const char* filename, u32 flags, u16 mode);
int may_open(path* p, int acc_mode, u32 flag);
long do_sys_open(int dfd, u32 filename, u32 flags, u16 mode);
int nonseekable_open(inode* inode, file* f);
int generic_file_open(inode* inode, file* f);

// ---- File-system types ----------------------------------------------------------------

inline constexpr int FS_REQUIRES_DEV = 0x1;
inline constexpr int FS_BINARY_MOUNTDATA = 0x2;
inline constexpr int FS_HAS_SUBTYPE = 0x4;
inline constexpr int FS_USERNS_MOUNT = 0x8;
inline constexpr int FS_USERNS_DEV_MOUNT = 0x10;
inline constexpr int FS_RENAME_DOES_D_MOVE = 0x8000;

struct fs_type {
  const char* name;
  int fs_flags;
  dentry* (*mount)(fs_type* type, int flags, const char* dev_name, void* data);
  void (*kill_sb)(super_block* sb);
  module* owner;
  fs_type* next;
  hlist_head fs_supers;
};


// ---- The inode cache ------------------------------------------------------------------

extern u32 ihash_entries;
// Allocated inodes, unused inodes, five zero words (the "inode-state" row).
struct inodes_stat_t {
  int nr_inodes;
  int nr_unused;
  int dummy[5];
};
extern inodes_stat_t inodes_stat;

void inode_init_early();
void inode_init();
void inode_init_once(inode* inode);
void address_space_init_once(address_space* mapping);
int inode_init_always(super_block* sb, inode* inode);

inode* new_inode(super_block* sb);
inode* new_inode_pseudo(super_block* sb);
inode* iget_locked(super_block* sb, u32 ino);
inode* iget5_locked(super_block* sb, u32 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*), void* data);
inode* ilookup(super_block* sb, u32 ino);
inode* ilookup5(super_block* sb, u32 hashval, int (*test)(inode*, void*), void* data);
inode* ilookup5_nowait(super_block* sb, u32 hashval, int (*test)(inode*, void*), void* data);
int insert_inode_locked(inode* inode);
int insert_inode_locked4(inode* inode, u32 hashval, int (*test)(struct inode*, void*), void* data);
void __insert_inode_hash(inode* inode, u32 hashval);
inline void insert_inode_hash(inode* inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(inode* inode);
inline void remove_inode_hash(inode* inode) {
  if (!hlist_unhashed(&inode->i_hash)) __remove_inode_hash(inode);
}
inline bool inode_unhashed(const inode* inode) { return hlist_unhashed(&inode->i_hash); }
void inode_sb_list_add(inode* inode);
void unlock_new_inode(inode* inode);
// Bad inodes: every operation fails with EIO. iget_failed ends the new
// state of an inode its file system could not read by making it bad,
// unhashed and unlocked, then drops the reference.
void make_bad_inode(inode* inode);
int is_bad_inode(inode* inode);
void iget_failed(inode* inode);
u32 iunique(super_block* sb, u32 max_reserved);
u32 get_next_ino();

void __iget(inode* inode);
void ihold(inode* inode);
inode* igrab(inode* inode);
void iput(inode* inode);

void evict_inodes(super_block* sb);
int invalidate_inodes(super_block* sb, bool kill_dirty);
void prune_icache_sb(super_block* sb, int nr_to_scan);
void clear_inode(inode* inode);
void free_inode_nonrcu(inode* inode);
int inode_wait(u32* word);
void inode_add_lru(inode* inode);

void inc_nlink(inode* inode);
void drop_nlink(inode* inode);
void clear_nlink(inode* inode);
void set_nlink(inode* inode, u32 nlink);
void inode_init_owner(inode* inode, const struct inode* dir, u16 mode);
bool inode_owner_or_capable(const inode* inode);
void init_special_inode(inode* inode, u16 mode, u32 rdev);
int update_time(inode* inode, timespec* time, int flags);
void touch_atime(path* p);
int file_update_time(file* f);
// Attribute-change bits that remove set-user-ID and set-group-ID.
inline constexpr int ATTR_KILL_SUID = 0x800;
inline constexpr int ATTR_KILL_SGID = 0x1000;
int should_remove_suid(dentry* d);
int inode_needs_sync(inode* inode);
// Syncs a written range of a file opened for synchronous writes (or on a
// synchronous inode); 0 or an error.
int generic_write_sync(file* f, s64 pos, s64 count);
int vfs_fsync_range(file* f, s64 start, s64 end, int datasync);
int vfs_fsync(file* f, int datasync);
// Writes the super block's dirty inodes, its metadata and its block device,
// first without waiting, then waiting; the caller holds s_umount.
int sync_filesystem(super_block* sb);
// Starts writeback of every writable file system from any context.
void emergency_sync();
s32 sys_sync();
s32 sys_syncfs(u32 fd);
s32 sys_fsync(u32 fd);
s32 sys_fdatasync(u32 fd);
// Flags of sync_file_range.
inline constexpr u32 SYNC_FILE_RANGE_WAIT_BEFORE = 1;
inline constexpr u32 SYNC_FILE_RANGE_WRITE = 2;
inline constexpr u32 SYNC_FILE_RANGE_WAIT_AFTER = 4;
s32 sys_sync_file_range(u32 fd, u32 unused, u32 offset_low, u32 offset_high, u32 nbytes_low, u32 nbytes_high, u32 flags);
s32 sys_sync_file_range2(u32 fd, u32 flags, u32 offset_low, u32 offset_high, u32 nbytes_low, u32 nbytes_high);
// Takes the inode off its device's dirty lists.
void inode_wb_list_del(inode* inode);
// Drops the clean, unmapped page cache of every inode of the super block.
void drop_pagecache_sb(super_block* sb, void* unused);
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
void inode_dio_wait(inode* inode);
void inode_dio_done(inode* inode);
u32 bmap(inode* inode, u32 block);
int generic_delete_inode(inode* inode);
int get_nr_inodes();
int get_nr_dirty_inodes();
void mark_inode_dirty(inode* inode);
// Marks an inode dirty for writeback (the writeback layer's).
void __mark_inode_dirty(inode* inode, int flags);
timespec current_fs_time(super_block* sb);

inline bool IS_RDONLY(const inode* i) { return i->i_sb->s_flags & MS_RDONLY; }
inline bool IS_SYNC(const inode* i) { return (i->i_sb->s_flags & MS_SYNCHRONOUS) || (i->i_flags & S_SYNC); }
inline bool IS_DIRSYNC(const inode* i) {
  return (i->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (i->i_flags & (S_SYNC | S_DIRSYNC));
}
inline bool IS_NOATIME(const inode* i) { return IS_RDONLY(i) || (i->i_sb->s_flags & MS_NOATIME) || (i->i_flags & S_NOATIME); }
inline bool IS_DEADDIR(const inode* i) { return i->i_flags & S_DEAD; }
inline bool special_file(u32 mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }


// ---- Super blocks ---------------------------------------------------------------------

extern list_head super_blocks;
extern spinlock sb_lock;

super_block* sget(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*), int flags,
                  void* data);
int set_anon_super(super_block* sb, void* data);
int ns_test_super(super_block* sb, void* data);
int ns_set_super(super_block* sb, void* data);
int compare_single(super_block* sb, void* data);
using fill_super_t = int (*)(super_block* sb, void* data, int silent);
dentry* mount_nodev(fs_type* type, int flags, void* data, fill_super_t fill);
dentry* mount_single(fs_type* type, int flags, void* data, fill_super_t fill);
dentry* mount_ns(fs_type* type, int flags, void* ns, fill_super_t fill);
dentry* mount_fs(fs_type* type, int flags, const char* name, void* data);
int get_anon_bdev(u32* dev);
void free_anon_bdev(u32 dev);

void put_super(super_block* sb);
void deactivate_super(super_block* sb);
void deactivate_locked_super(super_block* sb);
void generic_shutdown_super(super_block* sb);
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
int grab_super_passive(super_block* sb);
void drop_super(super_block* sb);
super_block* get_super(block_device* bdev);
super_block* get_super_thawed(block_device* bdev);
super_block* user_get_super(u32 dev);
super_block* get_active_super(block_device* bdev);
void emergency_remount();
void iterate_supers(void (*f)(super_block*, void*), void* arg);
void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg);

int freeze_super(super_block* sb);
int thaw_super(super_block* sb);
int __sb_start_write(super_block* sb, int level, bool wait);
void __sb_end_write(super_block* sb, int level);
inline void sb_start_write(super_block* sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
inline int sb_start_write_trylock(super_block* sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
inline void sb_end_write(super_block* sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
int do_remount_sb(super_block* sb, int flags, void* data, int force);
int prune_super(shrinker* s, shrink_control* sc);

// ---- File-system types ----------------------------------------------------------------

int register_filesystem(fs_type* fs);
int unregister_filesystem(fs_type* fs);
fs_type* get_fs_type(const char* name);
void get_filesystem(fs_type* fs);
void put_filesystem(fs_type* fs);
int get_filesystem_list(char* buf);
s32 sys_sysfs(s32 option, u32 arg1, u32 arg2);


// ---- The in-memory file-system library ------------------------------------------------

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
struct simple_tree_entry {
  const char* name;
  const file_operations* ops;
  u16 mode;
};
int simple_statfs(dentry* d, kstatfs* buf);
int simple_delete_dentry(const dentry* d);
ssize_t generic_read_dir(file* f, u32 buf, size_t count, s64* pos);
int simple_open(inode* inode, file* f);
int noop_fsync(file* f, s64 start, s64 end, int datasync);
dentry* simple_lookup(inode* dir, dentry* d, u32 flags);
int simple_link(dentry* old_dentry, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_empty(dentry* d);
int dcache_dir_open(inode* inode, file* f);
int dcache_dir_close(inode* inode, file* f);
int dcache_readdir(file* f, void* dirent, filldir_t filldir);
s64 dcache_dir_lseek(file* f, s64 offset, int whence);
int simple_fill_super(super_block* s, u32 magic, const simple_tree_entry* files);
ssize_t simple_read_from_buffer(u32 to, size_t count, s64* ppos, const void* from, size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, u32 from, size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available);
int generic_check_addressable(u32 blocksize_bits, u64 num_blocks);

// Transaction files: one page with the answer length, then the data.
inline constexpr u32 SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);
char* simple_transaction_get(file* f, u32 buf, size_t size);
void simple_transaction_set(file* f, size_t n);
ssize_t simple_transaction_read(file* f, u32 buf, size_t size, s64* pos);
int simple_transaction_release(inode* inode, file* f);

// Numeric attribute files.
int simple_attr_open(inode* inode, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt);
int simple_attr_release(inode* inode, file* f);
ssize_t simple_attr_read(file* f, u32 buf, size_t len, s64* ppos);
ssize_t simple_attr_write(file* f, u32 buf, size_t len, s64* ppos);

// Internal pseudo file systems and pinned internal mounts.
dentry* mount_pseudo(fs_type* type, const char* name, const super_operations* ops,
                     const dentry_operations* dops, u32 magic);
int simple_pin_fs(fs_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);

// Generic file-handle decoding: get_inode(sb, number, generation).
struct fid {
  u32 raw[4];
};
using fh_get_inode_t = inode* (*)(super_block* sb, u64 ino, u32 gen);
dentry* generic_fh_to_dentry(super_block* sb, fid* id, int fh_len, int fh_type, fh_get_inode_t get_inode);
dentry* generic_fh_to_parent(super_block* sb, fid* id, int fh_len, int fh_type, fh_get_inode_t get_inode);

// The cache of path-name buffers (one page each).
extern kmem_cache* names_cachep;

// Inode operations and file operations with every slot empty.
extern const inode_operations empty_iops;
extern const file_operations empty_fops;

}  // namespace zelvo
