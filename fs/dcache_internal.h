// What the dentry cache's files share.
#pragma once

#include <zelvo/dcache.h>

namespace zelvo {

extern spinlock dcache_lru_lock;

// Kills a dentry whose lock the caller holds: takes it off the LRU,
// unhashes it, releases its inode and frees it. Returns the parent to put
// next, or the dentry itself when a try-lock failed (then with its lock
// released only if unlock_on_failure).
dentry* dentry_kill(dentry* d, bool ref, bool unlock_on_failure);
void dentry_lru_add(dentry* d);
void dentry_lru_del(dentry* d);
void dentry_lru_prune(dentry* d);
void d_free(dentry* d);
void dentry_iput(dentry* d);
void dcache_init_hash(int flags);
void dcache_init();

}  // namespace zelvo
