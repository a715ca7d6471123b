// The notification hooks that file-system operations call: each reports
// one operation to the watchers of the object and, for child events, of
// its parent directory.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify_backend.h>

namespace zelvo {

inline u32 fsnotify_dir_bit(const inode* inode) { return S_ISDIR(inode->i_mode) ? FSN_ISDIR : 0; }

// Sends mask for a path: to a watching parent, then to the inode. Files
// made without a path (kernel-internal ones) have nobody to tell.
inline void fsnotify_path_event(path* p, u32 mask) {
  if (!p->dentry || !p->dentry->d_inode) return;
  inode* inode = p->dentry->d_inode;
  mask |= fsnotify_dir_bit(inode);
  __fsnotify_parent(p, nullptr, mask);
  fsnotify(inode, mask, p, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

inline void fsnotify_open(file* f) {
  if (f->f_mode & FM_NONOTIFY) return;
  fsnotify_path_event(&f->f_path, FSN_OPEN);
}

inline void fsnotify_access(file* f) {
  if (f->f_mode & FM_NONOTIFY) return;
  fsnotify_path_event(&f->f_path, FSN_ACCESS);
}

inline void fsnotify_modify(file* f) {
  if (f->f_mode & FM_NONOTIFY) return;
  fsnotify_path_event(&f->f_path, FSN_MODIFY);
}

inline void fsnotify_close(file* f) {
  if (f->f_mode & FM_NONOTIFY) return;
  fsnotify_path_event(&f->f_path, (f->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

inline void fsnotify_create(inode* dir, dentry* d) {
  fsnotify(dir, FSN_CREATE, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
}

inline void fsnotify_mkdir(inode* dir, dentry* d) {
  fsnotify(dir, FSN_CREATE | FSN_ISDIR, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
}

inline void fsnotify_link(inode* dir, inode* linked, dentry* new_dentry) {
  fsnotify(linked, FSN_ATTRIB, linked, FSNOTIFY_EVENT_INODE, nullptr, 0);
  fsnotify(dir, FSN_CREATE, linked, FSNOTIFY_EVENT_INODE, new_dentry->d_name.name, 0);
}

// The link count of an inode changed.
inline void fsnotify_link_count(inode* inode) { fsnotify(inode, FSN_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, 0); }

// A name was removed: the parent's watchers hear of it.
inline void fsnotify_nameremove(dentry* d, bool isdir) {
  __fsnotify_parent(nullptr, d, FSN_DELETE | (isdir ? FSN_ISDIR : 0));
}

// The last name of an inode went.
inline void fsnotify_inoderemove(inode* inode) {
  fsnotify(inode, FSN_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
  __fsnotify_inode_delete(inode);
}

inline void fsnotify_move(inode* old_dir, inode* new_dir, const char* old_name, bool isdir, inode* target,
                          dentry* moved) {
  inode* source = moved->d_inode;
  u32 cookie = fsnotify_get_cookie();
  u32 old_mask = FSN_MOVED_FROM | FSN_EVENT_ON_CHILD;
  u32 new_mask = FSN_MOVED_TO | FSN_EVENT_ON_CHILD;
  if (old_dir == new_dir) old_mask |= FSN_DN_RENAME;
  if (isdir) {
    old_mask |= FSN_ISDIR;
    new_mask |= FSN_ISDIR;
  }
  fsnotify(old_dir, old_mask, source, FSNOTIFY_EVENT_INODE, old_name, cookie);
  fsnotify(new_dir, new_mask, source, FSNOTIFY_EVENT_INODE, moved->d_name.name, cookie);
  if (target) fsnotify_link_count(target);
  if (source) fsnotify(source, FSN_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

// An attribute change through notify_change.
inline void fsnotify_change(dentry* d, u32 ia_valid) {
  inode* inode = d->d_inode;
  u32 mask = 0;
  if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE)) mask |= FSN_ATTRIB;
  if (ia_valid & ATTR_SIZE) mask |= FSN_MODIFY;
  if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME)) {
    mask |= FSN_ATTRIB;
  } else if (ia_valid & ATTR_ATIME) {
    mask |= FSN_ACCESS;
  } else if (ia_valid & ATTR_MTIME) {
    mask |= FSN_MODIFY;
  }
  if (!mask) return;
  mask |= fsnotify_dir_bit(inode);
  __fsnotify_parent(nullptr, d, mask);
  fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

inline void fsnotify_xattr(dentry* d) {
  inode* inode = d->d_inode;
  u32 mask = FSN_ATTRIB | fsnotify_dir_bit(inode);
  __fsnotify_parent(nullptr, d, mask);
  fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

}  // namespace zelvo
