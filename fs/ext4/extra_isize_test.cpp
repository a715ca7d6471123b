// Inodes whose extra fields are smaller than the volume wants grow them
// when a write stores them: the in-inode attributes move behind the
// larger fields, or into the attribute block when the area lacks room,
// and every attribute reads back, also after a fresh mount. An inode
// whose attributes fit nowhere else keeps its fields, with a warning.
// The volume is saved for e2fsck and debugfs (the CTest check
// "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

struct attribute {
  const char* name;
  const char* value;
};

char big_value[301];
char huge_value[961];

const struct {
  const char* path;
  u16 extra_before;
  bool grows;        // else nothing can make room: the fields keep their size
  bool block_after;  // some attribute lives in a block afterwards
  attribute attrs[4];
} files[] = {
    {"/small", 4, true, false, {{"a", "one"}, {"b", "two"}}},
    {"/full", 4, true, true, {{"a1", "aaaaaaaaaaaaaaaa"}, {"a2", "bbbbbbbbbbbbbbbb"}, {"a3", "cccccccccccccccc"}}},
    {"/mixed",
     4,
     true,
     true,
     {{"big", big_value}, {"m1", "dddddddddddddddd"}, {"m2", "eeeeeeeeeeeeeeee"}, {"m3", "ffffffffffffffff"}}},
    {"/none", 0, true, false, {}},
    {"/stuck",
     4,
     false,
     true,
     {{"huge", huge_value}, {"s1", "gggggggggggggggg"}, {"s2", "hhhhhhhhhhhhhhhh"}, {"s3", "iiiiiiiiiiiiiiii"}}},
};

inode* inode_at(vfsmount* mnt, const char* name) {
  ktest::rooted_at root(mnt);
  path p;
  if (kern_path(name, 0, &p)) return nullptr;
  inode* i = igrab(p.dentry->d_inode);
  path_put(&p);
  return i;
}

// Every attribute of the file reads back with its value.
void expect_attributes(inode* i, const attribute* attrs) {
  char buf[980];
  for (u32 k = 0; k < 4 && attrs[k].name; ++k) {
    int n = ext4_xattr_get(i, ext4_xattr_index_user, attrs[k].name, buf, sizeof buf - 1);
    KEXPECT_EQ(n, static_cast<int>(strlen(attrs[k].value)));
    if (n < 0) continue;
    buf[n] = 0;
    KEXPECT_STREQ(buf, attrs[k].value);
  }
}

int write_some(vfsmount* mnt, const char* name) {
  ktest::own_files files;  // the last reference goes before returning
  ktest::rooted_at root(mnt);
  file* f = filp_open(name, O_RDWR, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  // The data must sit in kernel memory, as a program's would in its own.
  char* data = static_cast<char*>(kmalloc(4, GFP_KERNEL));
  memcpy(data, "data", 4);
  ssize_t n = kernel_write(f, data, 4, 0);
  kfree(data);
  filp_close(f, nullptr);
  return n == 4 ? 0 : -EIO;
}

KTEST(ext4_isize, small_extra_fields_grow_on_write) {
  memset(big_value, 'v', 300);
  memset(huge_value, 'w', 960);
  ktest::ext4_image img("ext4_isize.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  u16 want = EXT4_SB(m.mnt->mnt_sb)->s_want_extra_isize;
  KASSERT(want > 4);
  for (const auto& f : files) {
    inode* i = inode_at(m.mnt, f.path);
    KASSERT(i != nullptr);
    KEXPECT_EQ(EXT4_I(i)->extra_isize, f.extra_before);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(write_some(m.mnt, f.path), 0);
    KEXPECT_EQ(EXT4_I(i)->extra_isize, f.grows ? want : f.extra_before);
    if (!f.grows) {
      // Warned about, and not tried again on the next store.
      EXPECT_LOGGED(ktest::log_since(mark), "Unable to expand inode");
      KEXPECT(ext4_test_inode_state(i, inode_state_no_expand));
    }
    KEXPECT_EQ(EXT4_I(i)->i_xattr_block != 0, f.block_after);
    expect_attributes(i, f.attrs);
    iput(i);
  }
  m.mount_again(MS_RDONLY);
  KASSERT(m.mounted());
  for (const auto& f : files) {
    inode* i = inode_at(m.mnt, f.path);
    KASSERT(i != nullptr);
    KEXPECT_EQ(EXT4_I(i)->extra_isize, f.grows ? want : f.extra_before);
    KEXPECT_EQ(i->i_size, 4);
    expect_attributes(i, f.attrs);
    iput(i);
  }
  m.unmount();
  zs_ktest_save_file("ext4_isize-rw.img", m.disk.rd.data, img.size);
  // What debugfs must read from the saved volume: path, name, value.
  char expect[2400] = "";
  for (const auto& f : files) {
    for (u32 k = 0; k < 4 && f.attrs[k].name; ++k) {
      const char* const parts[] = {f.path, " user.", f.attrs[k].name, " ", f.attrs[k].value, "\n"};
      for (const char* part : parts) strlcat(expect, part, sizeof expect);
    }
  }
  zs_ktest_save_file("ext4_isize-rw.img.ea", reinterpret_cast<const u8*>(expect), static_cast<u32>(strlen(expect)));
}

}  // namespace
}  // namespace zelvo
