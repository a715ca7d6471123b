// Damaged ext4 and ext2 volumes mounted from kernel code: each damage to an
// inode, an extent tree, a block map or a directory block gives its error
// report and a clear error to the caller, and the rest of the volume stays
// readable.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/readdir.h>
#include <zelvo/stat.h>

#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;

using layout = ktest::image_layout;

// What a program would see of a path: 0, or the error of lstat, open or
// the first read.
int probe(const char* path) {
  ktest::kernel_args args;
  kstat s;
  int err = vfs_lstat(args(path), &s);
  if (err) return err;
  if (!S_ISREG(s.mode) && !S_ISDIR(s.mode)) return 0;
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int ret = 0;
  if (S_ISREG(s.mode)) {
    char* buf = args.buffer(4096);
    for (s64 pos = 0; pos < s.size && !ret; pos += 4096) {
      int n = kernel_read(f, pos, buf, 4096);
      if (n < 0) ret = n;
    }
  } else {
    ret = vfs_readdir(f, [](void*, const char*, int, s64, u64, u32) { return 0; }, nullptr);
  }
  filp_close(f, nullptr);
  return ret;
}

struct damage_case {
  const char* what;
  const char* image;
  void (*apply)(layout* l);
  int mount_error;        // 0: the mount succeeds
  const char* path;       // probed after a successful mount
  int probe_error;
  const char* message;    // in the kernel log
  bool apply_to_inode = true;
};

KTEST(ext4_corrupt, damaged_records_give_clear_errors) {
  static const damage_case cases[] = {
      {"root extent magic", "ext4_uninit.img",
       [](layout* l) { l->inode(EXT4_ROOT_INO)[block_map] ^= 0xFF; }, -EIO, nullptr, 0,
       "bad header/extent: invalid magic - magic f3f5"},
      {"root mode", "ext2_1k.img", [](layout* l) { ext4_put_le16(l->inode(EXT4_ROOT_INO) + i_mode_off, 0xF1ED); },
       -EIO, nullptr, 0, "bogus i_mode (170755)"},
      {"root extra_isize", "ext4_uninit.img",
       [](layout* l) { ext4_put_le16(l->inode(EXT4_ROOT_INO) + extra_isize_off, 200); }, -EIO, nullptr, 0,
       "bad extra_isize (328 != 256)"},
      {"extent past the volume", "ext4_uninit.img",
       [](layout* l) { ext4_put_le32(l->inode(l->root_entry("big.bin")) + block_map + 12 + 8, 0x100000); }, 0,
       "/big.bin", -EIO, "bad header/extent: invalid extent entries"},
      {"extent of length 0", "ext4_uninit.img",
       [](layout* l) { ext4_put_le16(l->inode(l->root_entry("big.bin")) + block_map + 12 + 4, 0); }, 0, "/big.bin",
       -EIO, "invalid extent entries"},
      {"indirect pointer past the volume", "ext2_1k.img",
       [](layout* l) {
         u8* raw = l->inode(l->root_entry("big.bin"));
         ext4_put_le32(l->block(ext4_le32(raw + block_map + 12 * 4)), 0x7FFFFFF);
       },
       0, "/big.bin", -EIO, "ext4_get_branch"},
      {"direct pointer past the volume", "ext2_1k.img",
       [](layout* l) { ext4_put_le32(l->inode(l->root_entry("big.bin")) + block_map + 4, 0x7FFFFFF); }, 0,
       "/big.bin", -EIO, "invalid block"},
      {"directory rec_len", "ext2_1k.img",
       [](layout* l) { ext4_put_le16(l->block(l->first_block(EXT4_ROOT_INO)) + 4, 5); }, 0, "/", 0,
       "bad entry in directory: rec_len is smaller than minimal - offset=0(0), inode=2, rec_len=5, name_len=1", false},
      {"directory entry across the block", "ext2_1k.img",
       [](layout* l) {
         u8* b = l->block(l->first_block(EXT4_ROOT_INO));
         ext4_put_le16(b + 12 + 4, 2048);
       },
       0, "/hello.txt", -ENOENT, "directory entry across range", false},
      {"inode out of bounds", "ext2_1k.img",
       [](layout* l) {
         u8* b = l->block(l->first_block(EXT4_ROOT_INO));
         ext4_put_le32(b + 12, 1u << 30);
       },
       0, "/", 0, "inode out of bounds", false},
      {"entry naming its own directory", "ext2_1k.img",
       [](layout* l) {
         u8* b = l->block(l->first_block(EXT4_ROOT_INO));
         for (u32 off = 0; off + 8 <= l->bs && ext4_le16(b + off + 4) >= 12; off += ext4_le16(b + off + 4))
           if (b[off + 6] == 9 && !memcmp(b + off + 8, "hello.txt", 9)) ext4_put_le32(b + off, EXT4_ROOT_INO);
       },
       0, "/hello.txt", -EIO, "'hello.txt' linked to parent dir"},
      {"deleted inode referenced", "ext2_1k.img",
       [](layout* l) { ext4_put_le16(l->inode(l->root_entry("hello.txt")) + links_count, 0); }, 0, "/hello.txt",
       -EIO, "deleted inode referenced"},
  };
  for (const damage_case& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    layout l(img);
    c.apply(&l);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size);
    int mount_error = m.mounted() ? 0 : static_cast<int>(PTR_ERR(m.mnt));
    int probe_error = 0;
    if (m.mounted() && c.path) {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      probe_error = probe(c.path);
      // The rest of the volume is still readable, unless the damage was
      // to the root directory's own block.
      if (c.apply_to_inode) KEXPECT_EQ(probe("/dir/sub/deep.txt"), 0);
    }
    const char* log = ktest::log_since(mark);
    bool as_expected = mount_error == c.mount_error && probe_error == c.probe_error && strstr(log, c.message);
    if (!as_expected) {
      char report[256];
      snprintf(report, sizeof report, "%s: mount %d probe %d", c.what, mount_error, probe_error);
      KEXPECT_STREQ(report, log);
    }
  }
}

// The journal's first block (its superblock) and its second (the start of
// the log) in an image.
struct journal_layout {
  layout l;
  jbd2_disk_super* jsb;
  u8* log;
  explicit journal_layout(ext4_image& img) : l(img) {
    // mke2fs lays the journal file out in one run.
    u8* first = l.block(l.first_block(8));
    jsb = jbd2_disk_at<jbd2_disk_super>(first);
    log = first + l.bs;
  }
  // Marks the volume as needing recovery from a log that starts at log
  // block 1 with transaction tid.
  void needs_recovery(u32 tid) {
    u8* es = l.img.bytes + 1024;
    ext4_put_le32(es + s_incompat_features, ext4_le32(es + s_incompat_features) | incompat_recover);
    jsb->js_tail_tid = tid;
    jsb->js_tail_block = 1;
    l.img.fix_super_csum();
  }
  // A descriptor at log block 1 tagging one home block, the copy at log
  // block 2 and, when committed, the commit block at log block 3.
  void transaction(u32 tid, u32 home, bool committed) {
    memset(log, 0, 3 * l.bs);
    put_header(log, jbd2_block_descriptor, tid);
    auto* tag = jbd2_disk_at<jbd2_block_tag>(log + sizeof(jbd2_block_header));
    tag->tag_blocknr = home;
    tag->tag_flags = tag_flag_last_tag;
    memset(log + l.bs, 0x5A, l.bs);
    if (committed) put_header(log + 2 * l.bs, jbd2_block_commit, tid);
  }
  static void put_header(u8* block, u32 type, u32 tid) {
    auto* h = jbd2_disk_at<jbd2_block_header>(block);
    h->hdr_magic = jbd2_magic_number;
    h->hdr_blocktype = type;
    h->hdr_sequence = tid;
  }
};

// Damage to the journal of a volume mounted read-write: refused with the
// journal's message, or a log whose damaged end is simply not replayed.
KTEST(ext4_corrupt, damaged_journals_give_clear_errors) {
  static const struct {
    const char* what;
    void (*apply)(journal_layout* j);
    int mount_error;
    const char* message;
  } cases[] = {
      {"checksum version 3", [](journal_layout* j) { j->jsb->js_feature_incompat = 0x10; }, -EINVAL,
       "Unrecognised features on journal"},
      {"journal magic", [](journal_layout* j) { j->jsb->js_header.hdr_magic.bytes[0] ^= 0xFF; }, -EINVAL, "no valid journal superblock"},
      {"journal block size", [](journal_layout* j) { j->jsb->js_blocksize = 4096; }, -EINVAL,
       "no valid journal superblock"},
      {"first log block 0", [](journal_layout* j) { j->jsb->js_first_log_block = 0; }, -EINVAL,
       "Invalid start block of journal: 0"},
      {"journal longer than its file", [](journal_layout* j) { j->jsb->js_total_blocks = 1u << 20; },
       -EINVAL, "journal file too short"},
      {"log tail past the journal",
       [](journal_layout* j) {
         j->needs_recovery(5);
         j->jsb->js_tail_block = 1u << 20;
       },
       -EINVAL, "corrupted journal superblock"},
      {"transaction without commit block",
       [](journal_layout* j) {
         j->needs_recovery(5);
         j->transaction(5, 1u << 30, false);
       },
       0, "mounted filesystem with ordered data mode"},
      {"tag past the volume",
       [](journal_layout* j) {
         j->needs_recovery(5);
         j->transaction(5, 1u << 30, true);
       },
       -EINVAL, "beyond the device"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    journal_layout j(img);
    c.apply(&j);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    int mount_error = m.mounted() ? 0 : static_cast<int>(PTR_ERR(m.mnt));
    const char* log = ktest::log_since(mark);
    if (mount_error != c.mount_error || !strstr(log, c.message)) {
      char report[256];
      snprintf(report, sizeof report, "%s: mount %d", c.what, mount_error);
      KEXPECT_STREQ(report, log);
    }
  }
}

KTEST(ext4_corrupt, a_clean_volume_mounts_from_kernel_code) {
  ext4_image img("ext4_4k.img");
  ktest::ext4_disk_mount m(img.bytes, img.size);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  KEXPECT_EQ(probe("/big.bin"), 0);
  KEXPECT_EQ(probe("/many"), 0);
  ktest::kernel_args args;
  char* target = args.buffer(128);
  KEXPECT_EQ(sys_readlink(args("/link"), args.addr(target), 127), 9);
  KEXPECT_STREQ(target, "hello.txt");
}

// A bitmap is trusted from the read that checked it on; once its buffer
// has lost its contents, the next read checks what the disk holds again.
KTEST(ext4_corrupt, a_bitmap_read_again_is_checked_again) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  KASSERT(ext4_has_metadata_csum(sb));
  buffer_head* bh = ext4_read_block_bitmap(sb, 0);
  KASSERT(bh != nullptr);
  m.disk.rd.data[bh->b_blocknr * sb->s_blocksize] ^= 0x80;
  buffer_head* again = ext4_read_block_bitmap(sb, 0);
  KEXPECT(again == bh);
  if (again) brelse(again);
  lock_buffer(bh);
  clear_buffer_uptodate(bh);
  unlock_buffer(bh);
  u64 mark = ktest::log_mark();
  again = ext4_read_block_bitmap(sb, 0);
  KEXPECT(again == nullptr);
  if (again) brelse(again);
  KEXPECT(strstr(ktest::log_since(mark), "Corrupt block bitmap - block_group = 0") != nullptr);
  brelse(bh);
}

}  // namespace
}  // namespace zelvo
