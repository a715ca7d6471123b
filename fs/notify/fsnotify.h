// What the notification files share: the SRCU domain of lock-free mark
// walks, and the attachment of marks to inodes and mounts.
#pragma once

#include <zelvo/fsnotify_backend.h>
#include <zelvo/srcu.h>

namespace zelvo {

extern srcu_struct fsnotify_mark_srcu;

// Under the mark's lock: attach to the object, keeping its list in group
// order; -EEXIST for a second mark of one group without allow_dups.
int fsnotify_add_inode_mark(fsnotify_mark* mark, fsnotify_group* group, inode* inode, int allow_dups);
int fsnotify_add_vfsmount_mark(fsnotify_mark* mark, fsnotify_group* group, vfsmount* mnt, int allow_dups);
// Under the mark's lock: detach and recompute the object's mask.
void fsnotify_destroy_inode_mark(fsnotify_mark* mark);
void fsnotify_destroy_vfsmount_mark(fsnotify_mark* mark);

}  // namespace zelvo
