// Extended attributes: those debugfs set are read and listed by a MIPS
// program; the program's updates (in the inode, into and out of attribute
// blocks, removals, a file with a block unlinked) survive a fresh mount,
// and the volumes are saved for e2fsck with the values debugfs must read
// back (the CTest check "ext4-fsck"). Then the entry and block formats
// from kernel code: hashes, a shared block copied on change, damaged
// blocks refused.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;

using ktest::loaded_disk;

// Runs ext4_xattr in a mode; the failed checks and volume errors show in
// the report.
int run_xattr(const char* type, const char* mode, const char* options = "") {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_xattr", "240", type, mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  int status = run.ended ? run.status : -1;
  if (status) KEXPECT_STREQ(run.output(), "");
  return status;
}

KTEST(ext4_xattr, attributes_set_by_debugfs_are_read_and_updated) {
  static const struct {
    const char* image;
    const char* type;
  } cases[] = {{"ext4_xattr.img", "ext4"}, {"ext2_xattr.img", "ext2"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    KEXPECT_EQ(run_xattr(c.type, "read"), 0);
    KEXPECT_EQ(run_xattr(c.type, "nouser", "nouser_xattr"), 0);
    KEXPECT_EQ(run_xattr(c.type, "write"), 0);
    KEXPECT_EQ(run_xattr(c.type, "verify"), 0);
    char saved[64];
    strlcpy(saved, c.image, sizeof saved);
    saved[strlen(saved) - 4] = 0;
    strlcat(saved, "-rw.img", sizeof saved);
    zs_ktest_save_file(saved, disk.rd.data, img.size);
    // What debugfs must read from the saved volume: path, name, value.
    static const char expect[] =
        "/x1 user.a 123456789\n"
        "/x1 user.b second\n"
        "/x1 trusted.t tt\n"
        "/hello.txt user.color green\n"
        "/hello.txt trusted.note tval\n";
    strlcat(saved, ".ea", sizeof saved);
    zs_ktest_save_file(saved, reinterpret_cast<const u8*>(expect), sizeof expect - 1);
  }
}

// The inode at a path of a mount, referenced; nullptr when absent.
inode* inode_at(vfsmount* mnt, const char* name) {
  ktest::rooted_at root(mnt);
  path p;
  if (kern_path(name, 0, &p)) return nullptr;
  inode* i = igrab(p.dentry->d_inode);
  path_put(&p);
  return i;
}

buffer_head* xattr_block_of(inode* i) { return sb_bread(i->i_sb, EXT4_I(i)->i_xattr_block); }

// A volume mounted read-write from kernel code, with its files' inodes at
// hand by path.
struct kernel_volume {
  ext4_image img;
  ktest::ext4_disk_mount m;
  explicit kernel_volume(const char* image) : img(image), m(img.bytes, img.size, "ext4", 0) {}
  inode* at(const char* name) { return inode_at(m.mnt, name); }
  buffer_head* block_of(inode* i) { return xattr_block_of(i); }
};

// Files given equal attribute sets by a program share one block, counted
// once per user; a change copies it, an unlinked user drops its
// reference. e2fsck checks the counts of the saved volumes.
KTEST(ext4_xattr, equal_attribute_sets_share_one_block) {
  static const struct {
    const char* image;
    const char* type;
    const char* saved;
  } cases[] = {{"ext2_xattr.img", "ext2", "ext2_xattr-share-rw.img"},
               {"ext4_xattr.img", "ext4", "ext4_xattr-share-rw.img"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    {
      loaded_disk disk(img.bytes, img.size);
      KEXPECT_EQ(run_xattr(c.type, "share"), 0);
      memcpy(img.bytes, disk.rd.data, img.size);
    }
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    inode* s1 = inode_at(m.mnt, "/s1");
    inode* s2 = inode_at(m.mnt, "/s2");
    inode* s3 = inode_at(m.mnt, "/s3");
    KASSERT(s1 && s2 && s3);
    u64 shared = EXT4_I(s1)->i_xattr_block;
    KEXPECT(shared != 0);
    KEXPECT_EQ(EXT4_I(s3)->i_xattr_block, shared);
    KEXPECT(EXT4_I(s2)->i_xattr_block != shared && EXT4_I(s2)->i_xattr_block != 0);
    static const struct {
      inode* const* owner;
      u32 refs;
    } counts[] = {{&s1, 2}, {&s2, 1}};
    for (const auto& n : counts) {
      buffer_head* bh = xattr_block_of(*n.owner);
      KASSERT(bh != nullptr);
      KEXPECT_EQ(ext4_le32(bh->b_data + 4), n.refs);
      brelse(bh);
    }
    iput(s1);
    iput(s2);
    iput(s3);
    m.unmount();
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
    char ea[64];
    strlcpy(ea, c.saved, sizeof ea);
    strlcat(ea, ".ea", sizeof ea);
    char expect[700] = "";
    char qs[201], rs[201];
    memset(qs, 'q', 200);
    memset(rs, 'r', 200);
    qs[200] = rs[200] = 0;
    const char* q = qs;
    const char* r = rs;
    const char* const lines[] = {"/s1 user.shared ", q, "\n/s2 user.shared ", r, "\n/s3 user.shared ", q,
                                 "\n/s3 user.tag t\n"};
    for (const char* line : lines) strlcat(expect, line, sizeof expect);
    zs_ktest_save_file(ea, reinterpret_cast<const u8*>(expect), static_cast<u32>(strlen(expect)));
  }
}

// Entry hashes fold the name's bytes sign-extended, then the padded value;
// the block hash folds the entry hashes.
KTEST(ext4_xattr, block_entries_carry_their_hashes) {
  kernel_volume v("ext2_xattr.img");
  KASSERT(v.m.mounted());
  static const struct {
    const char* name;
    const char* value;
    u32 len;
    u32 hash;
  } cases[] = {{"abc", "", 0, 0x00018823}, {"abc", "xyz", 3, 0x88597979}, {"\x80", "", 0, 0xFFFFFF80}};
  for (const auto& c : cases) {
    inode* i = v.at("/empty");
    KASSERT(i != nullptr);
    KEXPECT_EQ(ext4_xattr_set(i, ext4_xattr_index_user, c.name, c.value, c.len, 0), 0);
    buffer_head* bh = v.block_of(i);
    KASSERT(bh != nullptr);
    // The only entry, and the block's hash made of it alone.
    KEXPECT_EQ(ext4_le32(bh->b_data + 32 + 12), c.hash);
    KEXPECT_EQ(ext4_le32(bh->b_data + 12), c.hash);
    brelse(bh);
    KEXPECT_EQ(ext4_xattr_set(i, ext4_xattr_index_user, c.name, nullptr, 0, XATTR_REPLACE), 0);
    KEXPECT_EQ(EXT4_I(i)->i_xattr_block, 0u);
    iput(i);
  }
}

// Two inodes sharing one block (as another system may leave them): a
// change to one copies the block, the other keeps it; a removal drops one
// reference; the last user frees it.
KTEST(ext4_xattr, shared_blocks_are_copied_on_change) {
  kernel_volume v("ext2_xattr.img");
  KASSERT(v.m.mounted());
  inode* owner = v.at("/dir/sub/deep.txt");
  inode* other = v.at("/private/key");
  KASSERT(owner && other);
  u64 shared = EXT4_I(owner)->i_xattr_block;
  KASSERT(shared != 0);
  buffer_head* bh = v.block_of(owner);
  KASSERT(bh != nullptr);
  ext4_put_le32(bh->b_data + 4, 2);
  mark_buffer_dirty(bh);
  EXT4_I(other)->i_xattr_block = shared;
  other->i_blocks += owner->i_sb->s_blocksize >> 9;
  mark_inode_dirty(other);

  char buf[400];
  KEXPECT_EQ(ext4_xattr_get(other, ext4_xattr_index_user, "big", buf, sizeof buf), 300);
  KEXPECT_EQ(ext4_xattr_set(other, ext4_xattr_index_user, "mine", "k", 1, 0), 0);
  u64 copy = EXT4_I(other)->i_xattr_block;
  KEXPECT(copy != shared && copy != 0);
  KEXPECT_EQ(ext4_le32(bh->b_data + 4), 1u);
  KEXPECT_EQ(ext4_xattr_get(owner, ext4_xattr_index_user, "mine", buf, sizeof buf), -ENODATA);
  KEXPECT_EQ(ext4_xattr_get(other, ext4_xattr_index_user, "big", buf, sizeof buf), 300);
  KEXPECT_EQ(ext4_xattr_get(other, ext4_xattr_index_user, "mine", buf, sizeof buf), 1);

  // Shared again; the other's removal of the only name drops its reference.
  ext4_xattr_set(other, ext4_xattr_index_user, "mine", nullptr, 0, 0);
  ext4_xattr_set(other, ext4_xattr_index_user, "big", nullptr, 0, 0);
  KEXPECT_EQ(EXT4_I(other)->i_xattr_block, 0u);
  ext4_put_le32(bh->b_data + 4, 2);
  mark_buffer_dirty(bh);
  EXT4_I(other)->i_xattr_block = shared;
  other->i_blocks += owner->i_sb->s_blocksize >> 9;
  mark_inode_dirty(other);
  KEXPECT_EQ(ext4_xattr_set(other, ext4_xattr_index_user, "big", nullptr, 0, 0), 0);
  KEXPECT_EQ(EXT4_I(other)->i_xattr_block, 0u);
  KEXPECT_EQ(ext4_le32(bh->b_data + 4), 1u);
  KEXPECT_EQ(ext4_xattr_get(owner, ext4_xattr_index_user, "big", buf, sizeof buf), 300);
  brelse(bh);
  iput(owner);
  iput(other);
  v.m.unmount();
  zs_ktest_save_file("ext2_xattr-shared-rw.img", v.m.disk.rd.data, v.img.size);
}

// A damaged attribute block is reported and refused; the file stays usable.
KTEST(ext4_xattr, damaged_blocks_give_clear_errors) {
  static const struct {
    const char* what;
    u32 at;
    u32 value;
  } cases[] = {{"magic", 0, 0xEA020001}, {"blocks", 8, 2}, {"value past the block", 32 + 8, 0x7FFF}};
  for (const auto& c : cases) {
    kernel_volume v("ext2_xattr.img");
    KASSERT(v.m.mounted());
    inode* i = v.at("/dir/sub/deep.txt");
    KASSERT(i != nullptr);
    buffer_head* bh = v.block_of(i);
    KASSERT(bh != nullptr);
    ext4_put_le32(bh->b_data + c.at, c.value);
    u64 mark = ktest::log_mark();
    char buf[400];
    int got = ext4_xattr_get(i, ext4_xattr_index_user, "big", buf, sizeof buf);
    int set = ext4_xattr_set(i, ext4_xattr_index_user, "more", "x", 1, 0);
    bool reported = strstr(ktest::log_since(mark), "bad block") != nullptr;
    if (got != -EIO || set != -EIO || !reported) {
      char report[96];
      snprintf(report, sizeof report, "%s: get %d set %d reported %d", c.what, got, set, reported);
      KEXPECT_STREQ(report, "");
    }
    brelse(bh);
    iput(i);
  }
}

}  // namespace
}  // namespace zelvo
