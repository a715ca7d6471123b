// /proc/sys over the registry: lookup, listing in name order, reads and
// writes through the rows' handlers, permissions, poll and unregistration
// under open files.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "ktest_proc.h"
#include "proc_sysctl_internal.h"

namespace zelvo {
namespace {

// A dentry below parent found through the parent's lookup; null if absent.
dentry* walk(dentry* parent, const char* name) {
  dentry* d = d_alloc_name(parent, name);
  dentry* res = parent->d_inode->i_op->lookup(parent->d_inode, d, 0);
  if (res == nullptr && d->d_inode) return d;
  dput(d);
  return nullptr;
}

dentry* proc_sys_dentry() {
  vfsmount* mnt = ktest::proc_mnt();
  bool present = false;
  for (proc_dir_entry* de = proc_root.subdir; de; de = de->next) present |= !strcmp(de->name, "sys");
  if (!present) proc_sys_mkdir();
  return walk(mnt->mnt_root, "sys");
}

// A file opened on a dentry of /proc/sys.
struct sys_file {
  file f = {};
  int open_result;
  explicit sys_file(dentry* d) {
    f.f_path.dentry = d;
    f.f_inode = d->d_inode;
    f.f_op = d->d_inode->i_fop;
    open_result = f.f_op->open ? f.f_op->open(d->d_inode, &f) : 0;
  }
};

struct names {
  char text[128];
  int refuse_at;
  int n;
};
int add_name(void* buf, const char* name, int len, s64, u64, u32) {
  auto* l = static_cast<names*>(buf);
  if (l->n++ == l->refuse_at) return 1;
  strncat(l->text, name, static_cast<size_t>(len));
  strncat(l->text, " ", 2);
  return 0;
}

int value = 7, ro_value = 1, wo_value = 2;
ctl_table_poll value_poll = {};
ctl_table zt_rows[] = {
    {"value", &value, sizeof(int), 0644, nullptr, proc_dointvec, &value_poll, nullptr, nullptr},
    {"wo", &wo_value, sizeof(int), 0200, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ro", &ro_value, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

KTEST(proc_sys, rows_are_looked_up_listed_read_written_and_checked) {
  init_waitqueue_head(&value_poll.wait);
  dentry* sys = proc_sys_dentry();
  KASSERT(sys != nullptr);
  KEXPECT_EQ(sys->d_inode->i_op->permission(sys->d_inode, MAY_WRITE), -EACCES);
  ctl_table_header* h = register_sysctl("zt_sys//", zt_rows);
  KASSERT(h != nullptr);
  dentry* dir = walk(sys, "zt_sys");
  KASSERT(dir != nullptr);
  KEXPECT_EQ(dir->d_inode->i_mode, S_IFDIR | 0555);
  dentry* v = walk(dir, "value");
  KASSERT(v != nullptr);
  KEXPECT_EQ(v->d_inode->i_mode, S_IFREG | 0644);
  KEXPECT(walk(dir, "missing") == nullptr);

  names l = {};
  l.refuse_at = -1;
  {
    sys_file d(dir);
    KEXPECT_EQ(d.f.f_op->readdir(&d.f, &l, add_name), 1);
    KEXPECT_STREQ(l.text, ". .. ro value wo ");
    l = {};
    l.refuse_at = 0;  // refuse "ro": the next listing resumes with it
    d.f.f_pos = 2;
    d.f.f_op->readdir(&d.f, &l, add_name);
    KEXPECT_EQ(d.f.f_pos, 2);
  }

  sys_file f(v);
  KEXPECT_EQ(f.open_result, 0);
  char buf[16] = {};
  s64 pos = 0;
  KEXPECT_EQ(f.f.f_op->read(&f.f, __user_copy_kaddr(buf), sizeof(buf), &pos), 2);
  KEXPECT_STREQ(buf, "7\n");
  char in[] = "42\n";
  pos = 0;
  KEXPECT_EQ(f.f.f_op->write(&f.f, __user_copy_kaddr(in), 3, &pos), 3);
  KEXPECT_EQ(value, 42);

  struct {
    const char* name;
    int mask;
    int result;
  } perms[] = {
      {"ro", MAY_WRITE, -EACCES}, {"ro", MAY_READ, 0}, {"wo", MAY_READ, -EACCES},
      {"wo", MAY_WRITE, 0},       {"value", MAY_EXEC, -EACCES},
  };
  for (const auto& c : perms) {
    dentry* d = walk(dir, c.name);
    KASSERT(d != nullptr);
    KEXPECT_EQ(d->d_inode->i_op->permission(d->d_inode, c.mask), c.result);
    dput(d);
  }

  KEXPECT_EQ(f.f.f_op->poll(&f.f, nullptr), 0x45u);
  proc_sys_poll_notify(&value_poll);
  KEXPECT_EQ(f.f.f_op->poll(&f.f, nullptr), 0x4Bu);
  KEXPECT_EQ(f.f.f_op->poll(&f.f, nullptr), 0x45u);

  unregister_sysctl_table(h);
  pos = 0;
  KEXPECT_EQ(f.f.f_op->read(&f.f, __user_copy_kaddr(buf), sizeof(buf), &pos), -ENOENT);
  KEXPECT_EQ(f.f.f_op->poll(&f.f, nullptr), 0x18u);
  KEXPECT(walk(sys, "zt_sys") == nullptr);
  dput(v);
  dput(dir);
  dput(sys);
}

}  // namespace
}  // namespace zelvo
