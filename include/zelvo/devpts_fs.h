// The pty file system: the slave side of every pseudo-terminal appears in
// it as a numbered node ("0", "1", ...) while its pair exists. There is one
// instance; every mount of devpts shows it.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct inode;

inline constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;

// A free slave index, or -ENOMEM, -ENOSPC (the pty limit), -EIO.
int devpts_new_index(inode* ptmx_inode);
void devpts_kill_index(inode* ptmx_inode, int idx);
// The slave node of index idx for device number device; its private field
// is priv. The inode, or ERR_PTR(-ENOMEM).
inode* devpts_pty_new(inode* ptmx_inode, u32 device, int idx, void* priv);
// The terminal data of a slave node, or null once its entry is gone.
void* devpts_get_priv(inode* pts_inode);
void devpts_pty_kill(inode* pts_inode);

// The pty count and its limit (/proc/sys/kernel/pty).
extern int pty_limit, pty_reserve, pty_count;

// Registers the type and its sysctl files and mounts the instance; safe to
// call again.
int init_devpts_fs();

}  // namespace zelvo
