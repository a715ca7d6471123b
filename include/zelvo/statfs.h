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

}  // namespace zelvo
