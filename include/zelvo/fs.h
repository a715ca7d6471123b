// The virtual file system's start-up steps.
#pragma once

namespace zelvo {

// Creates the dentry and inode hash tables.
void vfs_caches_init_early();

}  // namespace zelvo
