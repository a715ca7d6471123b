// File-system statistics as file systems report them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct kstatfs {
  s32 f_type;
  s32 f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  s32 f_fsid[2];
  s32 f_namelen;
  s32 f_frsize;
  s32 f_flags;
  s32 f_spare[4];
};

struct dentry;
struct path;

int statfs_by_dentry(dentry* d, kstatfs* buf);
int vfs_statfs(path* p, kstatfs* buf);
int user_statfs(u32 name, kstatfs* st);
int fd_statfs(u32 fd, kstatfs* st);

s32 sys_statfs(u32 name, u32 buf);
s32 sys_fstatfs(u32 fd, u32 buf);
s32 sys_statfs64(u32 name, u32 size, u32 buf);
s32 sys_fstatfs64(u32 fd, u32 size, u32 buf);

}  // namespace zelvo
