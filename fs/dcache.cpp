// The dentry and inode caches.
#include <zelvo/fs.h>

namespace zelvo {

// The hash tables are allocated with the file-system layer.
void vfs_caches_init_early() {}

}  // namespace zelvo
