// Listing a sysfs directory. A child's position is its name hash, so a
// listing resumes where it stopped even when entries were added meanwhile;
// the open directory keeps a reference to the node it returned last.
#include <zelvo/dcache.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>

#include "sysfs.h"

namespace zelvo {

namespace {

constexpr u32 DT_DIR_TYPE = 4;

sysfs_dirent* next_in_tree(sysfs_dirent* sd) {
  rb_node* node = rb_next(&sd->s_rb);
  return node ? rb_entry(node, sysfs_dirent, s_rb) : nullptr;
}

sysfs_dirent* skip_other_tags(const void* ns, sysfs_dirent* pos) {
  while (pos && pos->s_ns != ns) pos = next_in_tree(pos);
  return pos;
}

// The child to list at position hash: the saved node when it still is
// there, else the node where a descent by the hash ends. Drops the saved
// reference.
sysfs_dirent* sysfs_dir_pos(sysfs_dirent* parent_sd, s64 hash, sysfs_dirent* pos) {
  if (pos) {
    bool valid = !(pos->s_flags & SYSFS_FLAG_REMOVED) && pos->s_parent == parent_sd && hash == pos->s_hash;
    sysfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash >= 2 && hash < SYSFS_POS_END) {
    rb_node* node = parent_sd->s_dir.children.rb_node;
    while (node) {
      pos = rb_entry(node, sysfs_dirent, s_rb);
      if (hash < pos->s_hash) node = node->rb_left;
      else if (hash > pos->s_hash) node = node->rb_right;
      else break;
    }
  }
  return pos;
}

u32 dt_type(const sysfs_dirent* sd) { return (sd->s_mode >> 12) & 15; }

int sysfs_readdir(file* f, void* dirent, filldir_t filldir) {
  dentry* d = f->f_path.dentry;
  auto* parent_sd = static_cast<sysfs_dirent*>(d->d_fsdata);
  const void* ns = sysfs_sb_ns(d->d_sb, sysfs_ns_type(parent_sd));

  if (f->f_pos == 0) {
    if (filldir(dirent, ".", 1, 0, parent_sd->s_ino, DT_DIR_TYPE)) return 0;
    f->f_pos = 1;
  }
  if (f->f_pos == 1) {
    u32 ino = parent_sd->s_parent ? parent_sd->s_parent->s_ino : parent_sd->s_ino;
    if (filldir(dirent, "..", 2, 1, ino, DT_DIR_TYPE)) return 0;
    f->f_pos = 2;
  }

  mutex_lock(&sysfs_mutex);
  s64 last = f->f_pos;
  auto* saved = static_cast<sysfs_dirent*>(f->private_data);
  sysfs_dirent* pos = skip_other_tags(ns, sysfs_dir_pos(parent_sd, f->f_pos, saved));
  while (pos) {
    const char* name = pos->s_name;
    u32 ino = pos->s_ino;
    u32 type = dt_type(pos);
    last = f->f_pos = pos->s_hash;
    f->private_data = sysfs_get(pos);
    mutex_unlock(&sysfs_mutex);
    int full = filldir(dirent, name, static_cast<int>(strlen(name)), last, ino, type);
    mutex_lock(&sysfs_mutex);
    if (full) {
      mutex_unlock(&sysfs_mutex);
      return 0;
    }
    pos = sysfs_dir_pos(parent_sd, f->f_pos, static_cast<sysfs_dirent*>(f->private_data));
    if (pos) pos = skip_other_tags(ns, next_in_tree(pos));
  }
  mutex_unlock(&sysfs_mutex);
  // The saved reference was dropped when the last position was checked.
  f->private_data = nullptr;
  if (f->f_pos == last && last > 1) f->f_pos = SYSFS_POS_END;
  return 0;
}

s64 sysfs_dir_llseek(file* f, s64 offset, int whence) {
  inode* inode = file_inode(f);
  mutex_lock(&inode->i_mutex);
  s64 ret = generic_file_llseek(f, offset, whence);
  mutex_unlock(&inode->i_mutex);
  return ret;
}

int sysfs_dir_release(inode*, file* f) {
  sysfs_put(static_cast<sysfs_dirent*>(f->private_data));
  return 0;
}

}  // namespace

const file_operations sysfs_dir_operations = {
    .llseek = sysfs_dir_llseek,
    .read = generic_read_dir,
    .readdir = sysfs_readdir,
    .release = sysfs_dir_release,
};

}  // namespace zelvo
