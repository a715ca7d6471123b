// Direct writes into the space of sparse files, through ext4's direct_IO
// and from a MIPS program (ext4_dio): holes and preallocated space get
// their data through unwritten extents converted once the write
// completed, and a write the disk refuses leaves its range unwritten,
// reading as zeros rather than as what the blocks held before. The volumes are saved for e2fsck (the
// CTest check "ext4-fsck").
#include <zelvo/aio.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mman.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "../../mm/ktest_mmap.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {

namespace {

// Runs one mode of ext4_dio on the disk of minor 240; the failed checks and the
// volume's errors go into the report.
int run_dio(const char* type, const char* mode, const char* options) {
  aio_setup();
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_dio", "240", type, mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  if (!run.ended || run.status) KEXPECT_STREQ(run.output(), mode);
  return run.ended ? run.status : -1;
}

KTEST(ext4_dio, writes_into_holes_and_preallocated_space_read_back) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext4_1k.img", "", "ext4_1k-dio-holes-rw.img"},
      {"ext4_4k.img", "nodelalloc", "ext4_4k-dio-holes-rw.img"},
      {"ext4_4k.img", "data=writeback", "ext4_4k-dio-holes-writeback-rw.img"},
      // Clusters of 16 blocks of 1 KiB, and of four 4 KiB blocks.
      {"ext4_bigalloc16.img", "", "ext4_bigalloc16-dio-holes-rw.img"},
      {"ext4_bigalloc_4k.img", "", "ext4_bigalloc_4k-dio-holes-rw.img"},
  };
  // Direct I/O sleeps with its plug held: the queue then runs from kblockd.
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    KEXPECT_EQ(run_dio("ext4", "holes", c.options), 0);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// With unlocked direct reads in use, direct writes over written blocks
// take the shortcut that neither allocates nor converts and lets the
// inode's mutex go: what they wrote reads back, also after a fresh mount.
KTEST(ext4_dio, overwrites_of_written_blocks_read_back) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext4_4k.img", "dioread_nolock", "ext4_4k-dio-overwrite-rw.img"},
      {"ext4_bigalloc_4k.img", "dioread_nolock", "ext4_bigalloc_4k-dio-overwrite-rw.img"},
  };
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    KEXPECT_EQ(run_dio("ext4", "overwrite", c.options), 0);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// The file's direct_IO writes holes and preallocated space itself: it
// transfers every byte (0 would leave them to the page cache), the blocks
// written turn written, and the preallocated ones it did not write stay
// unwritten.
KTEST(ext4_dio, direct_io_transfers_holes_and_preallocated_space_itself) {
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  blk_test::workers_up();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::mm_fixture mm;
  constexpr u32 user_buf = 0x400000;
  KASSERT(mm.map(user_buf, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
  file* f = filp_open("/direct", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  inode* ino = file_inode(f);
  // Blocks 0-7 a hole, 8-23 preallocated (more than is written as zeros
  // around a small write).
  KEXPECT_EQ(ext4_fallocate(f, 0, 32768, 65536), 0);
  static const struct {
    s64 offset;
    u32 block;  // the first block written, 2 in all
  } writes[] = {{0, 0}, {4096 * 5, 5}, {32768, 8}};
  for (const auto& w : writes) {
    kiocb iocb;
    init_sync_kiocb(&iocb, f);
    iovec iov = {user_buf, 2 * PAGE_SIZE};
    // Writers hold the inode's mutex.
    mutex_lock(&ino->i_mutex);
    ssize_t done = ino->i_mapping->a_ops->direct_IO(WRITE, &iocb, &iov, w.offset, 1);
    mutex_unlock(&ino->i_mutex);
    KEXPECT_EQ(done, static_cast<ssize_t>(2 * PAGE_SIZE));
  }
  static const struct {
    u32 block;
    int held;  // 1: an extent holds it
    bool unwritten;
  } after[] = {{0, 1, false}, {1, 1, false}, {2, 0, false}, {5, 1, false}, {6, 1, false},
               {7, 0, false}, {8, 1, false}, {9, 1, false}, {10, 1, true}, {23, 1, true}};
  for (const auto& a : after) {
    ext4_ext_found found;
    down_read(&EXT4_I(ino)->i_data_sem);
    int r = ext4_ext_lookup(ino, a.block, &found);
    up_read(&EXT4_I(ino)->i_data_sem);
    KEXPECT_EQ(r, a.held);
    if (r > 0) KEXPECT_EQ(found.unwritten, a.unwritten);
  }
  KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
  filp_close(f, nullptr);
}

// A block-mapped file on a bigalloc volume cannot be given space: a
// direct write over its hole fails with -ENOSPC, names the reason in the
// log and leaves the file as it was.
KTEST(ext4_dio, block_mapped_file_on_bigalloc_volume_takes_no_space) {
  ktest::ext4_image img("ext4_bigalloc16_nj.img");
  KASSERT(img.bytes != nullptr);
  blk_test::workers_up();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::mm_fixture mm;
  constexpr u32 user_buf = 0x400000;
  KASSERT(mm.map(user_buf, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
  file* f = filp_open("/mapped", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  inode* ino = file_inode(f);
  // What an older file of the volume would be: a block map, no extents.
  ext4_incore_inode* ei = EXT4_I(ino);
  down_write(&ei->i_data_sem);
  ei->i_inode_flags &= ~inode_flag_extents;
  memset(ei->i_block_map, 0, sizeof ei->i_block_map);
  up_write(&ei->i_data_sem);
  u64 mark = ktest::log_mark();
  kiocb iocb;
  init_sync_kiocb(&iocb, f);
  iovec iov = {user_buf, PAGE_SIZE};
  mutex_lock(&ino->i_mutex);
  ssize_t done = ino->i_mapping->a_ops->direct_IO(WRITE, &iocb, &iov, 0, 1);
  mutex_unlock(&ino->i_mutex);
  KEXPECT_EQ(done, static_cast<ssize_t>(-ENOSPC));
  KEXPECT(strstr(ktest::log_since(mark), "Can't allocate blocks for non-extent mapped inodes with bigalloc") != nullptr);
  KEXPECT_EQ(ino->i_size, 0);
  KEXPECT_EQ(ino->i_blocks, 0u);
  filp_close(f, nullptr);
}

// The unwritten extent of /victim that starts at logical block lblk, as
// the volume's bytes hold it: its first block and length (0 when none).
u32 unwritten_extent(const u8* volume, ktest::ext4_image& scratch, u32 lblk, u64* pblk) {
  memcpy(scratch.bytes, volume, scratch.size);
  ktest::image_layout lay(scratch);
  u32 ino = lay.root_entry("victim");
  if (!ino) return 0;
  const u8* root = lay.inode(ino) + block_map;
  u32 entries = ext4_le16(root + 2);
  if (ext4_le16(root + 6)) return 0;  // a tree deeper than the inode
  for (u32 i = 0; i < entries && i < 4; ++i) {
    const u8* e = root + 12 + 12 * i;
    u32 len = ext4_le16(e + 4);
    if (ext4_le32(e) != lblk || len <= 32768) continue;
    *pblk = ext4_le32(e + 8) | static_cast<u64>(ext4_le16(e + 6)) << 32;
    return len - 32768;
  }
  return 0;
}

KTEST(ext4_dio, failed_write_into_preallocated_space_reads_as_zeros) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext4_1k.img", "", "ext4_1k-dio-fail-rw.img"},
      {"ext4_4k.img", "nodelalloc", "ext4_4k-dio-fail-rw.img"},
  };
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    ktest::ext4_image scratch(c.image);
    KASSERT(img.bytes != nullptr && scratch.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    KEXPECT_EQ(run_dio("ext4", "failprep", c.options), 0);
    ktest::image_layout lay(img);
    u64 pblk = 0;
    u32 len = unwritten_extent(disk.rd.data, scratch, (64 * 1024) / lay.bs, &pblk);
    KEXPECT(len >= (64 * 1024) / lay.bs);
    if (!len) continue;
    // The blocks hold what an earlier file left there: a write converted
    // in spite of its failure would show it.
    u64 first = pblk * (lay.bs / SECTOR_SIZE), end = (pblk + len) * (lay.bs / SECTOR_SIZE);
    memset(disk.rd.data + first * SECTOR_SIZE, 0x5A, (end - first) * SECTOR_SIZE);
    memset(disk.durable + first * SECTOR_SIZE, 0x5A, (end - first) * SECTOR_SIZE);
    disk.fail_write_first = first;
    disk.fail_write_end = end;
    KEXPECT_EQ(run_dio("ext4", "failwrite", c.options), 0);
    disk.fail_write_first = disk.fail_write_end = 0;
    KEXPECT_EQ(run_dio("ext4", "failcheck", c.options), 0);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
