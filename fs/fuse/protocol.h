// The records exchanged through /dev/fuse between the kernel and a file
// system daemon, laid out as the daemon sees them (little-endian, packed
// back to back, no padding between arguments).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 FUSE_KERNEL_VERSION = 7;
inline constexpr u32 FUSE_KERNEL_MINOR_VERSION = 21;
inline constexpr u64 FUSE_ROOT_ID = 1;
inline constexpr u32 FUSE_NAME_MAX = 1024;
inline constexpr u32 FUSE_MIN_READ_BUFFER = 8192;

enum fuse_opcode : u32 {
  FUSE_LOOKUP = 1, FUSE_FORGET = 2, FUSE_GETATTR = 3, FUSE_SETATTR = 4, FUSE_READLINK = 5,
  FUSE_SYMLINK = 6, FUSE_MKNOD = 8, FUSE_MKDIR = 9, FUSE_UNLINK = 10, FUSE_RMDIR = 11,
  FUSE_RENAME = 12, FUSE_LINK = 13, FUSE_OPEN = 14, FUSE_READ = 15, FUSE_WRITE = 16,
  FUSE_STATFS = 17, FUSE_RELEASE = 18, FUSE_FSYNC = 20, FUSE_SETXATTR = 21, FUSE_GETXATTR = 22,
  FUSE_LISTXATTR = 23, FUSE_REMOVEXATTR = 24, FUSE_FLUSH = 25, FUSE_INIT = 26, FUSE_OPENDIR = 27,
  FUSE_READDIR = 28, FUSE_RELEASEDIR = 29, FUSE_FSYNCDIR = 30, FUSE_GETLK = 31, FUSE_SETLK = 32,
  FUSE_SETLKW = 33, FUSE_ACCESS = 34, FUSE_CREATE = 35, FUSE_INTERRUPT = 36, FUSE_BMAP = 37,
  FUSE_DESTROY = 38, FUSE_IOCTL = 39, FUSE_POLL = 40, FUSE_NOTIFY_REPLY = 41, FUSE_BATCH_FORGET = 42,
  FUSE_FALLOCATE = 43, FUSE_READDIRPLUS = 44,
};

// INIT flags.
inline constexpr u32 FUSE_ASYNC_READ = 0x1;
inline constexpr u32 FUSE_POSIX_LOCKS = 0x2;
inline constexpr u32 FUSE_ATOMIC_O_TRUNC = 0x8;
inline constexpr u32 FUSE_EXPORT_SUPPORT = 0x10;
inline constexpr u32 FUSE_BIG_WRITES = 0x20;
inline constexpr u32 FUSE_DONT_MASK = 0x40;
inline constexpr u32 FUSE_FLOCK_LOCKS = 0x400;
inline constexpr u32 FUSE_AUTO_INVAL_DATA = 0x1000;
inline constexpr u32 FUSE_DO_READDIRPLUS = 0x2000;
inline constexpr u32 FUSE_READDIRPLUS_AUTO = 0x4000;
inline constexpr u32 FUSE_INIT_OFFERED = 0x77fb;

inline constexpr u32 FOPEN_DIRECT_IO = 1;
inline constexpr u32 FOPEN_KEEP_CACHE = 2;
inline constexpr u32 FOPEN_NONSEEKABLE = 4;

inline constexpr u32 FATTR_MODE = 0x1, FATTR_UID = 0x2, FATTR_GID = 0x4, FATTR_SIZE = 0x8, FATTR_ATIME = 0x10,
                     FATTR_MTIME = 0x20, FATTR_FH = 0x40, FATTR_ATIME_NOW = 0x80, FATTR_MTIME_NOW = 0x100,
                     FATTR_LOCKOWNER = 0x200;
inline constexpr u32 FUSE_GETATTR_FH = 1;
inline constexpr u32 FUSE_WRITE_CACHE = 1;
inline constexpr u32 FUSE_WRITE_LOCKOWNER = 2;
inline constexpr u32 FUSE_READ_LOCKOWNER = 2;

inline constexpr u32 FUSE_RELEASE_FLOCK_UNLOCK = 2;
inline constexpr u32 FUSE_LK_FLOCK = 1;
inline constexpr u32 FUSE_IOCTL_COMPAT = 1, FUSE_IOCTL_UNRESTRICTED = 2, FUSE_IOCTL_RETRY = 4, FUSE_IOCTL_32BIT = 8,
                     FUSE_IOCTL_DIR = 16;
inline constexpr u32 FUSE_IOCTL_MAX_IOV = 256;
inline constexpr u32 FUSE_POLL_SCHEDULE_NOTIFY = 1;

struct fuse_in_header {
  u32 len, opcode;
  u64 unique, nodeid;
  u32 uid, gid, pid, padding;
};
struct fuse_out_header {
  u32 len;
  s32 error;
  u64 unique;
};
struct fuse_attr {
  u64 ino, size, blocks, atime, mtime, ctime;
  u32 atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, padding;
};
struct fuse_entry_out {
  u64 nodeid, generation, entry_valid, attr_valid;
  u32 entry_valid_nsec, attr_valid_nsec;
  fuse_attr attr;
};
struct fuse_attr_out {
  u64 attr_valid;
  u32 attr_valid_nsec, dummy;
  fuse_attr attr;
};
struct fuse_open_out {
  u64 fh;
  u32 open_flags, padding;
};
struct fuse_kstatfs {
  u64 blocks, bfree, bavail, files, ffree;
  u32 bsize, namelen, frsize, padding, spare[6];
};
// The STATFS reply.
struct fuse_statfs_out {
  fuse_kstatfs st;
};
struct fuse_forget_in {
  u64 nlookup;
};
struct fuse_forget_one {
  u64 nodeid, nlookup;
};
struct fuse_batch_forget_in {
  u32 count, dummy;
};
struct fuse_getattr_in {
  u32 getattr_flags, dummy;
  u64 fh;
};
struct fuse_setattr_in {
  u32 valid, padding;
  u64 fh, size, lock_owner, atime, mtime, unused2;
  u32 atimensec, mtimensec, unused3, mode, unused4, uid, gid, unused5;
};
struct fuse_mknod_in {
  u32 mode, rdev, umask, padding;
};
struct fuse_mkdir_in {
  u32 mode, umask;
};
struct fuse_rename_in {
  u64 newdir;
};
struct fuse_link_in {
  u64 oldnodeid;
};
struct fuse_access_in {
  u32 mask, padding;
};
struct fuse_open_in {
  u32 flags, unused;
};
struct fuse_create_in {
  u32 flags, mode, umask, padding;
};
struct fuse_read_in {
  u64 fh, offset;
  u32 size, read_flags;
  u64 lock_owner;
  u32 flags, padding;
};
struct fuse_write_in {
  u64 fh, offset;
  u32 size, write_flags;
  u64 lock_owner;
  u32 flags, padding;
};
struct fuse_write_out {
  u32 size, padding;
};
struct fuse_release_in {
  u64 fh;
  u32 flags, release_flags;
  u64 lock_owner;
};
struct fuse_flush_in {
  u64 fh;
  u32 unused, padding;
  u64 lock_owner;
};
struct fuse_fsync_in {
  u64 fh;
  u32 fsync_flags, padding;
};
struct fuse_init_in {
  u32 major, minor, max_readahead, flags;
};
struct fuse_init_out {
  u32 major, minor, max_readahead, flags;
  u16 max_background, congestion_threshold;
  u32 max_write;
};
struct fuse_interrupt_in {
  u64 unique;
};
struct fuse_setxattr_in {
  u32 size, flags;
};
struct fuse_getxattr_in {
  u32 size, padding;
};
struct fuse_getxattr_out {
  u32 size, padding;
};
struct fuse_file_lock {
  u64 start, end;  // end inclusive
  u32 type, pid;
};
struct fuse_lk_in {
  u64 fh, owner;
  fuse_file_lock lk;
  u32 lk_flags, padding;
};
struct fuse_lk_out {
  fuse_file_lock lk;
};
struct fuse_bmap_in {
  u64 block;
  u32 blocksize, padding;
};
struct fuse_bmap_out {
  u64 block;
};
struct fuse_ioctl_in {
  u64 fh;
  u32 flags, cmd;
  u64 arg;
  u32 in_size, out_size;
};
struct fuse_ioctl_iovec {
  u64 base, len;
};
struct fuse_ioctl_out {
  s32 result;
  u32 flags, in_iovs, out_iovs;
};
struct fuse_poll_in {
  u64 fh, kh;
  u32 flags, padding;
};
struct fuse_poll_out {
  u32 revents, padding;
};
struct fuse_fallocate_in {
  u64 fh, offset, length;
  u32 mode, padding;
};
struct fuse_dirent {
  u64 ino, off;
  u32 namelen, type;
  // the name follows, padded with zeros to a multiple of 8
};
struct fuse_direntplus {
  fuse_entry_out entry_out;
  fuse_dirent dirent;
};

static_assert(sizeof(fuse_in_header) == 40);
static_assert(sizeof(fuse_out_header) == 16);
static_assert(sizeof(fuse_attr) == 88);
static_assert(sizeof(fuse_entry_out) == 128);
static_assert(sizeof(fuse_attr_out) == 104);
static_assert(sizeof(fuse_kstatfs) == 80 && sizeof(fuse_statfs_out) == 80);
static_assert(sizeof(fuse_setattr_in) == 88);
static_assert(sizeof(fuse_read_in) == 40 && sizeof(fuse_write_in) == 40);
static_assert(sizeof(fuse_release_in) == 24 && sizeof(fuse_flush_in) == 24);
static_assert(sizeof(fuse_init_out) == 24);
static_assert(sizeof(fuse_lk_in) == 48 && sizeof(fuse_lk_out) == 24 && sizeof(fuse_bmap_in) == 16);
static_assert(sizeof(fuse_ioctl_in) == 32 && sizeof(fuse_ioctl_out) == 16 && sizeof(fuse_ioctl_iovec) == 16);
static_assert(sizeof(fuse_poll_in) == 24 && sizeof(fuse_poll_out) == 8 && sizeof(fuse_fallocate_in) == 32);
static_assert(sizeof(fuse_dirent) == 24 && sizeof(fuse_direntplus) == 152);

// Record sizes that depend on the minor version the daemon agreed to.
inline constexpr u32 FUSE_COMPAT_ENTRY_OUT_SIZE = 120;
inline constexpr u32 FUSE_COMPAT_ATTR_OUT_SIZE = 96;
inline constexpr u32 FUSE_COMPAT_MKNOD_IN_SIZE = 8;
inline constexpr u32 FUSE_COMPAT_WRITE_IN_SIZE = 24;
inline constexpr u32 FUSE_COMPAT_STATFS_SIZE = 48;

// Length of a directory entry of name length n: header and name, rounded
// up to a multiple of 8.
constexpr u32 fuse_dirent_size(u32 n) { return (static_cast<u32>(sizeof(fuse_dirent)) + n + 7) & ~7u; }
constexpr u32 fuse_direntplus_size(u32 n) { return (static_cast<u32>(sizeof(fuse_direntplus)) + n + 7) & ~7u; }

}  // namespace zelvo
