// The /proc node tree: paths of creators, duplicates, listing order,
// lookups, removal under open files, legacy hooks and inode numbers.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "ktest_proc.h"

namespace zelvo {
namespace {

struct listing {
  char names[8][16];
  s64 pos[8];
  int n;
  int refuse_after;
};

int collect(void* buf, const char* name, int len, s64 pos, u64, u32) {
  auto* l = static_cast<listing*>(buf);
  if (l->n == l->refuse_after) return 1;
  memcpy(l->names[l->n], name, static_cast<size_t>(len));
  l->names[l->n][len] = 0;
  l->pos[l->n++] = pos;
  return 0;
}

KTEST(proc, paths_duplicates_and_listing_newest_first) {
  vfsmount* mnt = ktest::proc_mnt();
  KASSERT(!IS_ERR(mnt));
  KEXPECT(create_proc_entry("zt_missing/b", 0, nullptr) == nullptr);
  proc_dir_entry* dir = proc_mkdir("zt_dir", nullptr);
  KASSERT(dir != nullptr);
  KEXPECT_EQ(dir->nlink, 2u);
  proc_dir_entry* sub = proc_mkdir("zt_dir/sub", nullptr);
  KASSERT(sub != nullptr);
  KEXPECT(sub->parent == dir);
  KEXPECT_EQ(dir->nlink, 3u);
  proc_dir_entry* c = create_proc_entry("zt_dir/sub/c", 0, nullptr);
  KASSERT(c != nullptr);
  KEXPECT_EQ(c->mode, S_IFREG | 0444);
  KEXPECT(c->low_ino >= 0xF0000000u);
  proc_dir_entry* f1 = proc_create("f", 0, dir, nullptr);
  proc_dir_entry* f2 = proc_create("f", 0600, dir, nullptr);  // a duplicate: registered all the same
  KASSERT(f1 && f2);

  ktest::proc_open_file d(dir);
  listing l = {};
  l.refuse_after = 8;
  KEXPECT_EQ(d.f.f_op->readdir(&d.f, &l, collect), 1);
  KASSERT(l.n == 5);
  const char* expect[] = {".", "..", "f", "f", "sub"};
  for (int i = 0; i < 5; ++i) KEXPECT_STREQ(l.names[i], expect[i]);
  l = {};
  l.refuse_after = 8;
  d.f.f_pos = 4;  // resumed: skips two children
  KEXPECT_EQ(d.f.f_op->readdir(&d.f, &l, collect), 1);
  KEXPECT(l.n == 1 && !strcmp(l.names[0], "sub") && l.pos[0] == 4);

  // A lookup finds the newer of the two.
  dentry* parent = d_alloc_name(mnt->mnt_root, "zt_dir");
  dentry* found = d_alloc_name(parent, "f");
  KEXPECT(proc_lookup_de(dir, d.ino, found) == nullptr);
  KASSERT(found->d_inode != nullptr);
  KEXPECT_EQ(found->d_inode->i_mode, S_IFREG | 0600);
  dentry* none = d_alloc_name(parent, "nope");
  KEXPECT_EQ(PTR_ERR(proc_lookup_de(dir, d.ino, none)), -ENOENT);
  dput(none);
  dput(found);
  dput(parent);

  KEXPECT_EQ(remove_proc_subtree("zt_dir", nullptr), 0);
  KEXPECT_EQ(remove_proc_subtree("zt_dir", nullptr), -ENOENT);
}

struct owner_calls {
  int releases;
};

int owner_open(inode*, file*) { return 0; }
int owner_release(inode* i, file*) {
  ++static_cast<owner_calls*>(PDE_DATA(i))->releases;
  return 0;
}
ssize_t owner_read(file*, u32, size_t, s64*) { return 7; }
const file_operations owner_fops = {.read = owner_read, .open = owner_open, .release = owner_release};

KTEST(proc, removal_cuts_off_open_files_and_releases_them_once) {
  ktest::proc_mnt();
  owner_calls calls = {};
  proc_dir_entry* de = proc_create_data("zt_owner", 0, nullptr, &owner_fops, &calls);
  KASSERT(de != nullptr);
  ktest::proc_open_file kept(de);
  ktest::proc_open_file closed(de);
  KEXPECT_EQ(kept.open_result, 0);
  char buf[8];
  KEXPECT_EQ(kept.read(buf, 8), 7);
  KEXPECT_EQ(closed.close(), 0);
  KEXPECT_EQ(calls.releases, 1);

  remove_proc_entry("zt_owner", nullptr);
  KEXPECT_EQ(calls.releases, 2);  // the file still open was released at removal
  KEXPECT_EQ(kept.read(buf, 8), -EIO);
  KEXPECT_EQ(kept.f.f_op->poll(&kept.f, nullptr), 0x45u);
  KEXPECT_EQ(kept.f.f_op->unlocked_ioctl(&kept.f, 1, 0), -ENOTTY);
  KEXPECT_EQ(kept.f.f_op->llseek(&kept.f, 0, 0), -EINVAL);
  KEXPECT_EQ(kept.close(), 0);
  KEXPECT_EQ(calls.releases, 2);

  u64 mark = ktest::log_mark();
  remove_proc_entry("zt_owner", nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "name 'zt_owner'") != nullptr);
}

int legacy_fill(char* page, char** start, s64, int, int*, void*) {
  memset(page, 'x', 100);
  *start = nullptr;
  return 100;
}

KTEST(proc, legacy_hooks_read_from_the_page_and_seek_within_bounds) {
  ktest::proc_mnt();
  proc_dir_entry* de = create_proc_entry("zt_legacy", 0, nullptr);
  KASSERT(de != nullptr);
  de->legacy_read = legacy_fill;
  ktest::proc_open_file o(de);
  char buf[4096];  // user copies reach only simulated RAM: the kernel stack
  KEXPECT_EQ(o.read(buf, sizeof(buf)), 100);
  KEXPECT_EQ(buf[99], 'x');
  KEXPECT_EQ(o.read(buf, sizeof(buf)), 0);
  KEXPECT_EQ(o.f.f_op->write(&o.f, 0, 1, &o.f.f_pos), -EIO);  // no write hook
  KEXPECT_EQ(o.f.f_op->llseek(&o.f, 0x80000000ll, 0), -EINVAL);
  KEXPECT_EQ(o.f.f_op->llseek(&o.f, 0, 2), -EINVAL);
  KEXPECT_EQ(o.f.f_op->llseek(&o.f, 5, 1), 105);
  o.close();
  remove_proc_entry("zt_legacy", nullptr);
}

KTEST(proc, mount_options_are_checked_and_shown) {
  ktest::proc_mnt();
  struct {
    const char* options;
    bool ok;
    const char* message;
  } cases[] = {
      {"hidepid=3", false, "hidepid value must be between 0 and 2"},
      {"gid=abc", false, nullptr},
      {"colour=red", false, "unrecognized mount option \"colour=red\""},
      {"hidepid=2,,gid=5", true, nullptr},
  };
  for (const auto& c : cases) {
    char data[32];
    strlcpy(data, c.options, sizeof(data));
    u64 mark = ktest::log_mark();
    vfsmount* m = vfs_kern_mount(&proc_fs_type, 0, "proc", data);
    KEXPECT_EQ(!IS_ERR(m), c.ok);
    if (!c.ok) KEXPECT_EQ(PTR_ERR(m), -EINVAL);
    if (c.message) KEXPECT(strstr(ktest::log_since(mark), c.message) != nullptr);
    if (IS_ERR(m)) continue;
    KEXPECT(m->mnt_sb == ktest::proc_mnt()->mnt_sb);  // one super block per namespace
    char text[32] = {};
    seq_file s = {};
    s.buf = text;
    s.size = sizeof(text);
    KEXPECT_EQ(m->mnt_sb->s_op->show_options(&s, m->mnt_root), 0);
    KEXPECT_STREQ(text, ",gid=5,hidepid=2");
    mntput(m);
  }
  init_pid_ns.pid_gid = 0;
  init_pid_ns.hide_pid = 0;
}

}  // namespace
}  // namespace zelvo
