// The in-memory file-system library: buffer copies, transaction and
// attribute files, directory listing from the dentry cache, and the
// addressability check.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(libfs, buffer_copies_stop_at_the_available_end) {
  const char src[] = "0123456789";
  char dst[16] = {};
  u32 to = __user_copy_kaddr(dst);
  struct {
    s64 pos;
    size_t count;
    ssize_t result;
    s64 new_pos;
  } cases[] = {{10, 100, 0, 10}, {8, 100, 2, 10}, {0, 0, 0, 0}, {-1, 4, -EINVAL, -1}, {3, 4, 4, 7}};
  for (const auto& c : cases) {
    s64 pos = c.pos;
    KEXPECT_EQ(simple_read_from_buffer(to, c.count, &pos, src, 10), c.result);
    KEXPECT_EQ(pos, c.new_pos);
  }
  KEXPECT(memcmp(dst, "3456", 4) == 0);
}

KTEST(libfs, transaction_size_limit_and_one_page_per_file) {
  // User copies need simulated memory: a kernel allocation, not a static.
  auto* req = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  file f = {};
  char* data = simple_transaction_get(&f, __user_copy_kaddr(req), 4092);
  KEXPECT_EQ(PTR_ERR(data), -EFBIG);
  memcpy(req, "ping", 4);
  data = simple_transaction_get(&f, __user_copy_kaddr(req), 4091);
  KASSERT(!IS_ERR(data));
  KEXPECT(memcmp(data, "ping", 4) == 0);
  KEXPECT_EQ(PTR_ERR(simple_transaction_get(&f, __user_copy_kaddr(req), 1)), -EBUSY);
  memcpy(data, "pong", 4);
  simple_transaction_set(&f, 4);
  char out[8] = {};
  s64 pos = 0;
  KEXPECT_EQ(simple_transaction_read(&f, __user_copy_kaddr(out), sizeof(out), &pos), 4);
  KEXPECT_STREQ(out, "pong");
  simple_transaction_release(nullptr, &f);
  kfree(req);
}

u64 attr_value;
int attr_gets;
int get_attr(void*, u64* v) {
  attr_gets++;
  *v = attr_value;
  return 0;
}
int set_attr(void*, u64 v) {
  attr_value = v;
  return 0;
}

KTEST(libfs, attribute_files_parse_c_numbers_and_read_in_pieces) {
  inode ino = {};
  file f = {};
  KEXPECT_EQ(simple_attr_open(&ino, &f, get_attr, set_attr, "%llu\n"), 0);
  auto* in = static_cast<char*>(kzalloc(41, GFP_KERNEL));
  memcpy(in, "0x10", 4);
  KEXPECT_EQ(simple_attr_write(&f, __user_copy_kaddr(in), 4, nullptr), 4);
  KEXPECT_EQ(attr_value, 16u);
  memset(in, '0', 22);
  in[22] = '1';
  memset(in + 23, '7', 17);  // beyond the 23 bytes that are read
  KEXPECT_EQ(simple_attr_write(&f, __user_copy_kaddr(in), 40, nullptr), 40);
  KEXPECT_EQ(attr_value, 1u);
  attr_value = 1234;
  attr_gets = 0;
  char out[8] = {};
  s64 pos = 0;
  KEXPECT_EQ(simple_attr_read(&f, __user_copy_kaddr(out), 2, &pos), 2);
  KEXPECT_EQ(simple_attr_read(&f, __user_copy_kaddr(out + 2), 6, &pos), 3);
  KEXPECT_STREQ(out, "1234\n");
  KEXPECT_EQ(attr_gets, 1);
  simple_attr_release(&ino, &f);
  kfree(in);
}

KTEST(libfs, addressable_sizes) {
  KEXPECT_EQ(generic_check_addressable(12, 0), 0);
  KEXPECT_EQ(generic_check_addressable(8, 1), -EINVAL);
  KEXPECT_EQ(generic_check_addressable(12, (1ull << 32) + 1), -EFBIG);
  KEXPECT_EQ(generic_check_addressable(12, 1ull << 32), 0);
}

struct listing {
  char names[8][8];
  s64 pos[8];
  int n;
  int limit;
};

int collect(void* buf, const char* name, int len, s64 off, u64, u32) {
  auto* l = static_cast<listing*>(buf);
  if (l->n == l->limit) return 1;
  memcpy(l->names[l->n], name, static_cast<size_t>(len));
  l->names[l->n][len] = 0;
  l->pos[l->n++] = off;
  return 0;
}

KTEST(libfs, directory_listing_follows_the_cursor) {
  ktest::ramfs_mount m;
  dentry* kids[3];
  const char* names[] = {"c", "b", "a"};  // children are listed newest first
  for (int i = 0; i < 3; i++) {
    kids[i] = d_alloc_name(m.root(), names[i]);
    KEXPECT_EQ(m.dir()->i_op->create(m.dir(), kids[i], 0644, false), 0);
    d_rehash(kids[i]);
    dput(kids[i]);
  }
  file f = {};
  f.f_path = {m.mnt, m.root()};
  KEXPECT_EQ(dcache_dir_open(m.dir(), &f), 0);
  listing l = {};
  l.limit = 3;
  KEXPECT_EQ(dcache_readdir(&f, &l, collect), 0);
  KEXPECT_EQ(l.n, 3);
  KEXPECT_STREQ(l.names[2], "a");
  l.limit = 8;
  KEXPECT_EQ(dcache_readdir(&f, &l, collect), 0);  // the refused entry comes again
  KEXPECT_EQ(l.n, 5);
  KEXPECT_STREQ(l.names[3], "b");
  KEXPECT_EQ(l.pos[4], 4);
  KEXPECT_EQ(dcache_dir_lseek(&f, 3, 0), 3);
  l = {};
  l.limit = 8;
  KEXPECT_EQ(dcache_readdir(&f, &l, collect), 0);
  KEXPECT_EQ(l.n, 2);
  KEXPECT_STREQ(l.names[0], "b");
  KEXPECT_EQ(l.pos[0], 3);
  KEXPECT_STREQ(l.names[1], "c");
  KEXPECT_EQ(dcache_dir_lseek(&f, 0, 2), -EINVAL);
  dcache_dir_close(m.dir(), &f);
}

const file_operations table_fops = {};
const simple_tree_entry table_files[] = {
    {nullptr, nullptr, 0}, {"one", &table_fops, 0644}, {"two", &table_fops, 0600}, {"", nullptr, 0}};
int table_fill(super_block* sb, void*, int) { return simple_fill_super(sb, 0x5a5a, table_files); }
dentry* table_mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, table_fill); }
fs_type table_fs = {.name = "zt_table", .fs_flags = 0, .mount = table_mount, .kill_sb = kill_litter_super,
                    .owner = nullptr, .next = nullptr, .fs_supers = {}};

dentry* pseudo_mount(fs_type* t, int, const char*, void*) { return mount_pseudo(t, "zt:", nullptr, nullptr, 0x7a7a); }
fs_type pseudo_fs = {.name = "zt_pseudo", .fs_flags = 0, .mount = pseudo_mount, .kill_sb = kill_anon_super,
                     .owner = nullptr, .next = nullptr, .fs_supers = {}};

KTEST(libfs, tree_from_a_table_numbers_files_by_row) {
  ktest::test_mount m(&table_fs);
  KASSERT(!IS_ERR(m.mnt));
  KEXPECT_EQ(m.sb()->s_magic, 0x5a5au);
  dentry* root = m.mnt->mnt_root;
  KEXPECT_EQ(root->d_inode->i_ino, 1u);
  struct {
    const char* name;
    u32 ino;
    u16 mode;
  } rows[] = {{"one", 1, S_IFREG | 0644}, {"two", 2, S_IFREG | 0600}};
  for (const auto& r : rows) {
    hashed_name q = make_name(r.name, static_cast<u32>(strlen(r.name)));
    dentry* d = d_lookup(root, &q);
    KASSERT(d && d->d_inode);
    KEXPECT_EQ(d->d_inode->i_ino, r.ino);
    KEXPECT_EQ(d->d_inode->i_mode, r.mode);
    KEXPECT(d->d_inode->i_fop == &table_fops);
    dput(d);
  }
}

KTEST(libfs, pseudo_file_system_root) {
  ktest::ramfs_type();  // the VFS caches a mount needs
  vfsmount* mnt = kern_mount(&pseudo_fs);
  KASSERT(!IS_ERR(mnt));
  KEXPECT(mnt->mnt_sb->s_flags & MS_NOUSER);
  KEXPECT_STREQ(mnt->mnt_root->d_name.name, "zt:");
  KEXPECT_EQ(mnt->mnt_root->d_inode->i_mode, S_IFDIR | 0600);
  KEXPECT_EQ(mnt->mnt_sb->s_maxbytes, MAX_LFS_FILESIZE);
  kern_unmount(mnt);
  KEXPECT(hlist_empty(&pseudo_fs.fs_supers));
}

KTEST(libfs, pinned_internal_mount_lives_while_used) {
  vfsmount* mnt = nullptr;
  int count = 0;
  KEXPECT_EQ(simple_pin_fs(ktest::ramfs_type(), &mnt, &count), 0);
  vfsmount* first = mnt;
  KEXPECT_EQ(simple_pin_fs(ktest::ramfs_type(), &mnt, &count), 0);
  KEXPECT(mnt == first);
  KEXPECT_EQ(count, 2);
  KEXPECT(mnt->mnt_flags & MNTF_INTERNAL);
  simple_release_fs(&mnt, &count);
  KEXPECT(mnt == first);
  simple_release_fs(&mnt, &count);
  KEXPECT(mnt == nullptr);
}

}  // namespace
}  // namespace zelvo
