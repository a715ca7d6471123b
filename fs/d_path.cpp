// Paths of dentries: the text of a path as the calling process sees it
// from its root, built backwards from the end of the caller's buffer.
// Only the form /proc needs is here so far; the getcwd call and the other
// variants are still to come.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/lglock.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Copies len bytes in front of *end; -ENAMETOOLONG when they do not fit.
int prepend(char** end, int* left, const char* str, int len) {
  *left -= len;
  if (*left < 0) return -ENAMETOOLONG;
  *end -= len;
  memcpy(*end, str, static_cast<size_t>(len));
  return 0;
}

int prepend_name(char** end, int* left, dentry* d) {
  spin_lock(&d->d_lock);
  int err = prepend(end, left, d->d_name.name, static_cast<int>(d->d_name.len));
  spin_unlock(&d->d_lock);
  return err;
}

// 0 when the walk met root, 1 when it reached the top of the mount tree
// first, or -ENAMETOOLONG.
int prepend_path(const path* p, const path* root, char** end, int* left) {
  dentry* d = p->dentry;
  mount* mnt = real_mount(p->mnt);
  bool slash = false;
  int err = 0;
  while (d != root->dentry || &mnt->mnt != root->mnt) {
    if (d == mnt->mnt.mnt_root || IS_ROOT(d)) {
      if (mnt->mnt_parent == mnt) {
        if (!IS_ROOT(d) || d->d_name.len != 1 || d->d_name.name[0] != '/')
          printk(KERN_WARNING "Root dentry has weird name <%.*s>\n", static_cast<int>(d->d_name.len),
                 d->d_name.name);
        if (!slash) err = prepend(end, left, "/", 1);
        return err ? err : 1;
      }
      d = mnt->mnt_mountpoint;
      mnt = mnt->mnt_parent;
      continue;
    }
    err = prepend_name(end, left, d);
    if (!err) err = prepend(end, left, "/", 1);
    if (err) return err;
    slash = true;
    d = d->d_parent;
  }
  if (!slash) err = prepend(end, left, "/", 1);
  return err;
}

}  // namespace

char* d_path(const path* p, char* buf, int buflen) {
  if (p->dentry->d_op && p->dentry->d_op->d_dname) return p->dentry->d_op->d_dname(p->dentry, buf, buflen);
  path root;
  get_fs_root(get_current()->fs, &root);
  lg_local_lock(&vfsmount_lock);
  write_seqlock(&rename_lock);
  char* end = buf + buflen;
  int left = buflen;
  int err = prepend(&end, &left, "\0", 1);
  if (!err && d_unlinked(p->dentry)) err = prepend(&end, &left, " (deleted)", 10);
  if (!err) err = prepend_path(p, &root, &end, &left);
  write_sequnlock(&rename_lock);
  lg_local_unlock(&vfsmount_lock);
  path_put(&root);
  if (err < 0) return static_cast<char*>(ERR_PTR(err));
  return end;
}

}  // namespace zelvo
