// Paths of dentries: the text of a path as the calling process sees it
// from its root, from the top of its mount tree or inside its file system,
// and the working directory of getcwd. Every form is built backwards from
// the end of the caller's buffer, under the rename lock (so no rename
// interleaves) and the read side of the mount lock (so the tree holds).
#include <asm/uaccess.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/lglock.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include <stdarg.h>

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

// Builds p's path below root into the end of buf with the locks held;
// prepend_path's result, with *res the text's start.
int path_with_locks(const path* p, const path* root, char* buf, int buflen, char** res) {
  char* end = buf + buflen;
  int left = buflen;
  lg_local_lock(&vfsmount_lock);
  write_seqlock(&rename_lock);
  int err = prepend(&end, &left, "\0", 1);
  if (!err) err = prepend_path(p, root, &end, &left);
  write_sequnlock(&rename_lock);
  lg_local_unlock(&vfsmount_lock);
  *res = end;
  return err;
}

// The path from the file system's root, ending at *end; the caller holds
// the rename lock.
char* __dentry_path(dentry* d, char* end, int left) {
  int err = prepend(&end, &left, "\0", 1);
  if (!err && left < 1) err = -ENAMETOOLONG;
  if (err) return static_cast<char*>(ERR_PTR(err));
  // A root dentry alone reads "/".
  char* retval = end - 1;
  *retval = '/';
  while (!IS_ROOT(d)) {
    dentry* parent = d->d_parent;
    err = prepend_name(&end, &left, d);
    if (!err) err = prepend(&end, &left, "/", 1);
    if (err) return static_cast<char*>(ERR_PTR(err));
    retval = end;
    d = parent;
  }
  return retval;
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


char* __d_path(const path* p, const path* root, char* buf, int buflen) {
  char* res;
  int err = path_with_locks(p, root, buf, buflen, &res);
  if (err < 0) return static_cast<char*>(ERR_PTR(err));
  return err > 0 ? nullptr : res;
}

char* d_absolute_path(const path* p, char* buf, int buflen) {
  // An empty root is never met: the walk always reaches the top.
  path root = {nullptr, nullptr};
  char* res;
  int err = path_with_locks(p, &root, buf, buflen, &res);
  if (err < 0) return static_cast<char*>(ERR_PTR(err));
  return res;
}

char* dentry_path_raw(dentry* d, char* buf, int buflen) {
  write_seqlock(&rename_lock);
  char* res = __dentry_path(d, buf + buflen, buflen);
  write_sequnlock(&rename_lock);
  return res;
}

char* dentry_path(dentry* d, char* buf, int buflen) {
  char* end = buf + buflen;
  int left = buflen;
  char* slash = nullptr;
  write_seqlock(&rename_lock);
  if (d_unlinked(d)) {
    // The path's NUL lands on the first '/' of "//deleted" and is put back.
    if (prepend(&end, &left, "//deleted", 10) != 0) {
      write_sequnlock(&rename_lock);
      return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    }
    slash = end;
    end++;
    left++;
  }
  char* res = __dentry_path(d, end, left);
  if (!IS_ERR(res) && slash) *slash = '/';
  write_sequnlock(&rename_lock);
  return res;
}

char* dynamic_dname(dentry*, char* buffer, int buflen, const char* fmt, ...) {
  char temp[64];
  va_list args;
  va_start(args, fmt);
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > static_cast<int>(sizeof(temp)) || sz > buflen) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  buffer += buflen - sz;
  return static_cast<char*>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

namespace {

// The working directory's text below the root, or "(unreachable)" and its
// path from the top of the tree when it lies outside the root; its length
// with the NUL, or an error. *start is the text's first byte.
int cwd_text(const path* root, const path* pwd, char* page, char** start) {
  char* end = page + PAGE_SIZE;
  int left = static_cast<int>(PAGE_SIZE);
  lg_local_lock(&vfsmount_lock);
  write_seqlock(&rename_lock);
  int err = -ENOENT;
  if (!d_unlinked(pwd->dentry)) {
    err = prepend(&end, &left, "\0", 1);
    if (!err) err = prepend_path(pwd, root, &end, &left);
  }
  write_sequnlock(&rename_lock);
  lg_local_unlock(&vfsmount_lock);
  if (err < 0) return err;
  if (err > 0 && prepend(&end, &left, "(unreachable)", 13) != 0) return -ENAMETOOLONG;
  *start = end;
  return static_cast<int>(page + PAGE_SIZE - end);
}

}  // namespace

s32 sys_getcwd(u32 buf, u32 size) {
  auto* page = reinterpret_cast<char*>(__get_free_page(GFP_USER));
  if (!page) return -ENOMEM;
  path root, pwd;
  fs_struct* fs = get_current()->fs;
  get_fs_root(fs, &root);
  get_fs_pwd(fs, &pwd);
  char* text = nullptr;
  int len = cwd_text(&root, &pwd, page, &text);
  if (len > 0) {
    if (static_cast<u32>(len) > size) len = -ERANGE;
    else if (copy_to_user(buf, text, static_cast<u32>(len))) len = -EFAULT;
  }
  path_put(&pwd);
  path_put(&root);
  free_page(reinterpret_cast<unsigned long>(page));
  return len;
}

}  // namespace zelvo
