// The virtual file system's start-up steps.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Creates the dentry and inode hash tables.
void vfs_caches_init_early();

// Mount flag: read-only.
inline constexpr unsigned long MS_RDONLY = 1;

// How and from which device the root file system is mounted.
extern unsigned long root_mountflags;
extern u32 ROOT_DEV;

}  // namespace zelvo
