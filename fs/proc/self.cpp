// /proc/self: a link to the directory of the process that looks at it.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/namei.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr int PROC_NUMBUF = 13;

// The reader's thread-group id in the pid namespace of this /proc.
s32 self_tgid(dentry* d) { return task_tgid_nr_ns(get_current(), static_cast<pid_ns*>(d->d_sb->s_fs_info)); }

int proc_self_readlink(dentry* d, u32 buffer, int buflen) {
  s32 tgid = self_tgid(d);
  if (!tgid) return -ENOENT;
  char tmp[PROC_NUMBUF];
  snprintf(tmp, sizeof(tmp), "%d", tgid);
  return vfs_readlink(d, buffer, buflen, tmp);
}

void* proc_self_follow_link(dentry* d, nameidata* nd) {
  s32 tgid = self_tgid(d);
  char* name = static_cast<char*>(ERR_PTR(-ENOENT));
  if (tgid) {
    name = static_cast<char*>(kmalloc(PROC_NUMBUF, GFP_KERNEL));
    if (!name) {
      name = static_cast<char*>(ERR_PTR(-ENOMEM));
    } else {
      snprintf(name, PROC_NUMBUF, "%d", tgid);
    }
  }
  nd_set_link(nd, name);
  return nullptr;
}

void proc_self_put_link(dentry*, nameidata* nd, void*) {
  char* s = nd_get_link(nd);
  if (!IS_ERR(s)) kfree(s);
}

const inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = proc_self_put_link,
};

}  // namespace

void proc_self_init() {
  proc_dir_entry* self = create_proc_entry("self", S_IFLNK | 0777, nullptr);
  if (self) self->proc_iops = &proc_self_inode_operations;
}

}  // namespace zelvo
