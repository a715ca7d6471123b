// What the inode cache shares with the other files of the VFS core.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/spinlock.h>

namespace zelvo {

// Guards every super block's list of inodes.
extern spinlock inode_sb_list_lock;

// The common part of destroying an inode: the remove count and the
// allocated-inode counter.
void __destroy_inode(inode* inode);
int get_nr_inodes_unused();

}  // namespace zelvo
