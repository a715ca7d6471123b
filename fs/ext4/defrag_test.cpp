// Conversion to extents and extent moves seen from a MIPS program
// (ext4_defrag): block-mapped files made on ext3 and ext4 volumes without
// the extents feature, converted in place once it is added; a fragmented
// file's blocks exchanged with a preallocated donor's; a move inside one
// extent splitting it, in its leaf or through a new one. The volumes are
// saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/binfmts.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// One run of the program; its failed checks go into the report.
void run_defrag(const char* type, const char* mode, const char* options) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_defrag", "240", type, mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output(), "");
}

// The extents feature taken from or added to an unmounted volume, as an
// administrator does (the first, to have block-mapped files made on an
// ext4 volume).
void set_extents_feature(ktest::loaded_disk& disk, bool on) {
  u32 features = ext4_le32(disk.rd.data + 1024 + s_incompat_features);
  ktest::put_super_word(disk, s_incompat_features, on ? features | incompat_extents : features & ~incompat_extents);
}

KTEST(ext4_defrag, programs_migrate_and_move_extents) {
  static const struct {
    const char* image;
    const char* mode;  // migrate: files written first without the extents feature
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext3_1k.img", "migrate", "", "ext3_1k-migrate-rw.img"},
      {"ext3_1k.img", "migrate", "nodelalloc", "ext3_1k-migrate-nodelalloc-rw.img"},
      {"ext4_1k.img", "migrate", "", "ext4_1k-migrate-rw.img"},
      {"ext3_1k.img", "refuse", "", "ext3_1k-nomigrate-rw.img"},
      {"ext4_1k.img", "move", "", "ext4_1k-move-rw.img"},
      {"ext4_4k.img", "move", "nodelalloc", "ext4_4k-move-rw.img"},
      {"ext4_1k_nj.img", "move", "", "ext4_1k_nj-move-rw.img"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    bool ext3 = !strncmp(c.image, "ext3", 4);
    if (!strcmp(c.mode, "migrate")) {
      if (!ext3) set_extents_feature(disk, false);
      run_defrag(ext3 ? "ext3" : "ext4", "prepare", "");
      set_extents_feature(disk, true);
    }
    run_defrag("ext4", c.mode, c.options);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}


// The recipient's block b holds this byte throughout.
char block_byte(u32 b) { return static_cast<char>('a' + b); }

// The physical block behind logical block lblk.
u64 pblk_of(inode* ino, u32 lblk) {
  ext4_ext_found e = ktest::extent_at(ino, lblk);
  return e.pblk + (lblk - e.first);
}

// The first of the recipient's bytes that is not what was written (the
// size when all are): the runs written hold their blocks' bytes, the gaps
// zeros.
u32 first_wrong_byte(file* f, const u32 (*runs)[2], u32 nruns, u32 size, u32 bs) {
  char buf[1024];
  for (u32 pos = 0; pos < size; pos += bs) {
    if (kernel_read(f, pos, buf, bs) != static_cast<int>(bs)) return pos;
    u32 b = pos / bs;
    bool held = false;
    for (u32 r = 0; r < nruns; ++r) held = held || (b >= runs[r][0] && b < runs[r][1]);
    for (u32 i = 0; i < bs; ++i)
      if (buf[i] != (held ? block_byte(b) : 0)) return pos + i;
  }
  return size;
}

// Blocks from the middle of one written extent of the recipient swapped
// with a preallocated donor's: the extent splits into the part before,
// the moved blocks (now the donor's former ones) and the part after, and
// the donor's extent the same way. With room in the inode the split stays
// there; with the inode's four slots taken, the tree grows a leaf. The
// recipient reads the same before and after a fresh mount.
KTEST(ext4_defrag, a_move_inside_an_extent_splits_it) {
  static const u32 one_run[][2] = {{0, 16}};
  static const u32 four_runs[][2] = {{0, 2}, {4, 8}, {10, 12}, {14, 16}};
  static const struct {
    const u32 (*runs)[2];
    u32 nruns;
    u32 first, count;  // the blocks moved
    u16 depth;         // of the recipient's tree afterwards
    const char* saved;
  } cases[] = {{one_run, 1, 4, 4, 0, "ext4_1k-move-split-rw.img"},
               {four_runs, 4, 5, 2, 1, "ext4_1k-move-split-leaf-rw.img"}};
  constexpr u32 bs = 1024, size = 16 * bs;
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* r = filp_open("/recipient", O_RDWR | O_CREAT, 0644);
      file* d = filp_open("/donor", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(r) && !IS_ERR(d));
      char buf[bs];
      for (u32 i = 0; i < c.nruns; ++i)
        for (u32 b = c.runs[i][0]; b < c.runs[i][1]; ++b) {
          memset(buf, block_byte(b), bs);
          KEXPECT_EQ(kernel_write(r, buf, bs, b * bs), static_cast<ssize_t>(bs));
          // Written apart, so that each run gets blocks of its own.
          KEXPECT_EQ(vfs_fsync(r, 0), 0);
        }
      KEXPECT_EQ(do_fallocate(d, 0, 0, size), 0);
      inode* ri = file_inode(r);
      inode* di = file_inode(d);
      u32 last = c.first + c.count - 1;
      u64 before = pblk_of(ri, c.first - 1), moved_from = pblk_of(ri, c.first), after = pblk_of(ri, last + 1);
      u64 donor_blocks = pblk_of(di, c.first);
      u64 moved = 0;
      KEXPECT_EQ(ext4_move_extents(r, d, c.first, c.first, c.count, &moved), 0);
      KEXPECT_EQ(moved, c.count);
      KEXPECT_EQ(vfs_fsync(r, 0), 0);
      KEXPECT_EQ(pblk_of(ri, c.first - 1), before);
      KEXPECT_EQ(pblk_of(ri, c.first), donor_blocks);
      KEXPECT_EQ(pblk_of(ri, last), donor_blocks + c.count - 1);
      KEXPECT_EQ(pblk_of(ri, last + 1), after);
      KEXPECT_EQ(pblk_of(di, c.first), moved_from);
      KEXPECT(!ktest::extent_at(ri, c.first).unwritten);
      KEXPECT(ktest::extent_at(di, c.first).unwritten);
      KEXPECT_EQ(ext_depth(ri), c.depth);
      KEXPECT_EQ(first_wrong_byte(r, c.runs, c.nruns, size, bs), size);
      fput(d);
      fput(r);
    }
    m.mount_again(0, "nodelalloc");
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* r = filp_open("/recipient", O_RDONLY, 0);
      KASSERT(!IS_ERR(r));
      KEXPECT_EQ(first_wrong_byte(r, c.runs, c.nruns, size, bs), size);
      fput(r);
    }
    m.unmount();
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
}

}  // namespace
}  // namespace zelvo
