// Reading directories: the common entry point and the three user formats.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

int vfs_readdir(file* f, filldir_t filler, void* buf);

s32 sys_old_readdir(u32 fd, u32 dirent, u32 count);
s32 sys_getdents(u32 fd, u32 dirent, u32 count);
s32 sys_getdents64(u32 fd, u32 dirent, u32 count);

}  // namespace zelvo
