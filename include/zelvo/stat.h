// File status: the in-kernel attribute record, the two user record
// layouts and the calls that fill them.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

struct kstat {
  u64 ino;
  u32 dev;
  u16 mode;
  u32 nlink;
  u32 uid;
  u32 gid;
  u32 rdev;
  s64 size;
  timespec atime;
  timespec mtime;
  timespec ctime;
  u32 blksize;
  u64 blocks;
};

// The o32 user records.
struct user_stat {
  u32 st_dev;
  u32 st_pad1[3];
  u32 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad2[2];
  u32 st_size;
  u32 st_pad3;
  s32 st_atime, st_atime_nsec;
  s32 st_mtime, st_mtime_nsec;
  s32 st_ctime, st_ctime_nsec;
  u32 st_blksize;
  u32 st_blocks;
  u32 st_pad4[14];
};
static_assert(sizeof(user_stat) == 144);
static_assert(__builtin_offsetof(user_stat, st_size) == 48);
static_assert(__builtin_offsetof(user_stat, st_blocks) == 84);

struct user_stat64 {
  u32 st_dev;
  u32 st_pad0[3];
  u32 st_ino_lo, st_ino_hi;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad1[3];
  u32 st_size_lo, st_size_hi;
  s32 st_atime, st_atime_nsec;
  s32 st_mtime, st_mtime_nsec;
  s32 st_ctime, st_ctime_nsec;
  u32 st_blksize;
  u32 st_pad2;
  u32 st_blocks_lo, st_blocks_hi;
};
static_assert(sizeof(user_stat64) == 104);
static_assert(__builtin_offsetof(user_stat64, st_size_lo) == 56);
static_assert(__builtin_offsetof(user_stat64, st_blocks_lo) == 96);

inline constexpr u32 AT_NO_AUTOMOUNT = 0x800;

// The user encodings of device numbers.
inline bool old_valid_dev(u32 dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
inline u32 old_encode_dev(u32 dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
inline u32 new_encode_dev(u32 dev) {
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
// The user form back: 12-bit major in bits 8 to 19, 20-bit minor in bits
// 0 to 7 and 20 to 31.
inline u32 new_decode_dev(u32 dev) {
  u32 major = (dev & 0xfff00) >> 8;
  u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}

void generic_fillattr(inode* inode, kstat* stat);
int vfs_getattr(path* p, kstat* stat);
int vfs_fstat(u32 fd, kstat* stat);
int vfs_fstatat(int dfd, u32 filename, kstat* stat, u32 flag);
int vfs_stat(u32 name, kstat* stat);
int vfs_lstat(u32 name, kstat* stat);

void __inode_add_bytes(inode* inode, s64 bytes);
void inode_add_bytes(inode* inode, s64 bytes);
void inode_sub_bytes(inode* inode, s64 bytes);
s64 inode_get_bytes(inode* inode);
void inode_set_bytes(inode* inode, s64 bytes);

s32 sys_newstat(u32 filename, u32 statbuf);
s32 sys_newlstat(u32 filename, u32 statbuf);
s32 sys_newfstat(u32 fd, u32 statbuf);
s32 sys_stat64(u32 filename, u32 statbuf);
s32 sys_lstat64(u32 filename, u32 statbuf);
s32 sys_fstat64(u32 fd, u32 statbuf);
s32 sys_fstatat64(s32 dfd, u32 filename, u32 statbuf, u32 flag);
s32 sys_readlinkat(s32 dfd, u32 pathname, u32 buf, s32 bufsiz);
s32 sys_readlink(u32 path, u32 buf, s32 bufsiz);

}  // namespace zelvo
