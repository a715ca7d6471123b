// ramfs, for the file systems and tests that build on it.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

inline constexpr u32 RAMFS_MAGIC = 0x858458f6;

inode* ramfs_get_inode(super_block* sb, const inode* dir, u16 mode, u32 dev);
int ramfs_mknod(inode* dir, dentry* d, u16 mode, u32 dev);
int ramfs_fill_super(super_block* sb, void* data, int silent);
dentry* ramfs_mount(fs_type* type, int flags, const char* dev_name, void* data);
void ramfs_kill_sb(super_block* sb);
// Registers "ramfs" (an initcall); 0 or an error.
int init_ramfs_fs();

}  // namespace zelvo
