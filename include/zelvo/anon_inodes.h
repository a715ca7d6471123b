// Files without a directory entry (epoll, eventfd, signalfd, timerfd and
// the like): each gets its own pseudo dentry, named after its kind, on the
// one inode of the anonymous-inode file system.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

// A new file with the given operations and private data; flags give the
// access mode, O_NONBLOCK and the no-notify bit. An error pointer on failure.
file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, u32 flags);
// The same, installed at the lowest free descriptor (O_CLOEXEC honoured):
// the descriptor or a negative error.
int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, u32 flags);

// Start-up: registers anon_inodefs, mounts it and makes the shared inode.
int anon_inode_init();

}  // namespace zelvo
