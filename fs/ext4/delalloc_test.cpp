// Delayed allocation from kernel code: what a write reserves and what
// writeback settles, the file size the record holds while blocks are
// delayed (across power cuts), a full volume refusing writes rather than
// losing written data, and the mount options that choose the mode. The volumes
// are saved for e2fsck (fsck_check.sh).
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/writeback.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

s64 dirty_clusters(super_block* sb) { return percpu_counter_sum(&EXT4_SB(sb)->s_dirty_clusters_counter); }
s64 free_clusters(super_block* sb) { return percpu_counter_sum(&EXT4_SB(sb)->s_free_clusters_counter); }

// Free clusters as the group descriptors count them.
s64 descriptor_free(super_block* sb) {
  s64 sum = 0;
  for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; ++g) sum += ext4_free_group_clusters(sb, ext4_get_group_desc(sb, g, nullptr));
  return sum;
}

void expect_no_errors(u64 mark) {
  const char* log = ktest::log_since(mark);
  static const char* const bad_lines[] = {"EXT4-fs error", "delayed block allocation failed", "reserved data blocks",
                                          "reserved metadata blocks"};
  for (const char* bad : bad_lines) {
    const char* at = strstr(log, bad);
    if (at) KEXPECT_STREQ(at, "");
  }
}

KTEST(ext4_delalloc, writes_reserve_and_writeback_settles) {
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    memset(buf, 'd', 4096);
    file* f = filp_open("/delayed", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(ino);
    KEXPECT(ino->i_mapping->a_ops == &ext4_da_aops);
    s64 free0 = free_clusters(sb);
    KEXPECT_EQ(free0, descriptor_free(sb));
    KEXPECT_EQ(dirty_clusters(sb), 0);

    // A block in a hole: reserved (one leaf level for the inode's tree),
    // nothing allocated.
    KEXPECT_EQ(kernel_write(f, buf, 4096, 0), 4096);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 1u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 1u);
    KEXPECT_EQ(dirty_clusters(sb), 2);
    u64 pblk = 0;
    KEXPECT_EQ(ext4_map_blocks_read(ino, 0, 1, &pblk, nullptr), 0);
    // Rewriting the delayed block reserves nothing more; the next block
    // continues the run and needs no metadata of its own.
    KEXPECT_EQ(kernel_write(f, buf, 100, 10), 100);
    KEXPECT_EQ(kernel_write(f, buf, 4096, 4096), 4096);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 2u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 1u);
    KEXPECT_EQ(dirty_clusters(sb), 3);

    // Writeback allocates both and gives the unused estimate back.
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 0u);
    KEXPECT_EQ(dirty_clusters(sb), 0);
    KEXPECT_EQ(ext4_map_blocks_read(ino, 0, 2, &pblk, nullptr), 2);
    KEXPECT_EQ(free_clusters(sb), free0 - 2);
    KEXPECT_EQ(free_clusters(sb), descriptor_free(sb));

    // Truncation drops delayed blocks with their reservation.
    KEXPECT_EQ(kernel_write(f, buf, 4096, 5 * 4096), 4096);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 1u);
    KEXPECT_EQ(do_truncate(f->f_path.dentry, 4096, 0, f), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 0u);
    KEXPECT_EQ(dirty_clusters(sb), 0);
    // So does deleting a file whose blocks were never written back.
    file* g = filp_open("/unwritten", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(g));
    for (u32 i = 0; i < 8; ++i) KEXPECT_EQ(kernel_write(g, buf, 4096, i * 4096), 4096);
    KEXPECT(dirty_clusters(sb) >= 8);
    filp_close(g, nullptr);
    {
      ktest::kernel_args args;
      KEXPECT_EQ(sys_unlink(args("/unwritten")), 0);
    }
    task_work_run();
    KEXPECT_EQ(dirty_clusters(sb), 0);
    filp_close(f, nullptr);
    task_work_run();
    kfree(buf);
    m.unmount();
    zs_ktest_save_file("ext4_4k-delalloc-rw.img", m.disk.rd.data, img.size);
  }
  expect_no_errors(mark);
}

// Writeback gives runs of delayed blocks their blocks a run at a time and
// sends the pages in bios of many pages: every block lands where the file
// maps it (regions around a hole, a short tail page), and the reservations
// are settled. Writing one page alone leaves its delayed blocks to that.
KTEST(ext4_delalloc, writeback_maps_runs_and_writes_them_in_large_bios) {
  static const struct {
    const char* image;
    const char* saved;
  } cases[] = {{"ext4_4k.img", "ext4_4k-runs-rw.img"}, {"ext4_1k.img", "ext4_1k-runs-rw.img"}};
  // Two regions around a hole; the second ends 100 bytes into a page.
  static const struct {
    u32 from, to;
  } regions[] = {{0, 600 << 10}, {800 << 10, (1200 << 10) + 100}};
  constexpr u32 CHUNK = 64 << 10;
  u8* buf = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    u32 bs = sb->s_blocksize;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/runs", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      // Each 1 KiB of the file starts with its own offset.
      for (const auto& r : regions)
        for (u32 at = r.from; at < r.to; at += CHUNK) {
          u32 len = r.to - at < CHUNK ? r.to - at : CHUNK;
          for (u32 k = 0; k < len; k += 1024) ext4_put_le32(buf + k, at + k);
          KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(buf), len, at), static_cast<ssize_t>(len));
        }
      // A single page's writeback (reclaim's kind) allocates nothing: the
      // page stays dirty for writepages, its reservation kept.
      u32 reserved = EXT4_I(ino)->i_reserved_data_blocks;
      page* pg = find_lock_page(ino->i_mapping, 0);
      KASSERT(pg != nullptr);
      KEXPECT_EQ(write_one_page(pg, 1), 0);
      KEXPECT(PageDirty(pg));
      page_cache_release(pg);
      KEXPECT_EQ(EXT4_I(ino)->i_reserved_data_blocks, reserved);
      u32 bios = m.disk.bios;
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      u32 data_blocks = 0;
      for (const auto& r : regions) data_blocks += (r.to - r.from + bs - 1) / bs;
      KEXPECT(m.disk.bios - bios < data_blocks / 4);
      KEXPECT_EQ(EXT4_I(ino)->i_reserved_data_blocks, 0u);
      KEXPECT_EQ(dirty_clusters(sb), 0);
      KEXPECT_EQ(free_clusters(sb), descriptor_free(sb));
      for (const auto& r : regions) {
        ext4_ext_found found;
        KEXPECT_EQ(ext4_ext_lookup(ino, r.from / bs, &found), 1);
        KEXPECT_EQ(found.first, r.from / bs);
        bool placed = true;
        for (u32 at = r.from; at < r.to && placed; at += 1024) {
          u64 pblk = 0;
          placed = ext4_map_blocks_read(ino, at / bs, 1, &pblk, nullptr) == 1 &&
                   ext4_le32(m.disk.durable + pblk * bs + at % bs) == at;
        }
        KEXPECT(placed);
      }
      filp_close(f, nullptr);
      task_work_run();
    }
    m.unmount();
    expect_no_errors(mark);
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
  kfree(buf);
}

// Writes that find no space fail with -ENOSPC when they are made; what was
// accepted is all written back, with or without a journal.
KTEST(ext4_delalloc, a_full_volume_refuses_writes_and_keeps_written_data) {
  static const struct {
    const char* image;
    const char* saved;
  } cases[] = {{"ext4_1k_nj.img", "ext4_1k_nj-full-rw.img"}, {"ext4_1k.img", "ext4_1k-full-rw.img"}};
  constexpr u32 CHUNK = 32768;
  u8* buf = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
  for (u32 i = 0; i < CHUNK; ++i) buf[i] = static_cast<u8>(i * 7 + 1);
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/filler", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      s64 at = 0;
      ssize_t n = 0;
      for (int i = 0; i < 1000; ++i) {
        n = kernel_write(f, reinterpret_cast<const char*>(buf), CHUNK, at);
        if (n <= 0) break;
        at += n;
        if (n < static_cast<ssize_t>(CHUNK)) break;
      }
      if (n > 0) n = kernel_write(f, reinterpret_cast<const char*>(buf), CHUNK, at);
      KEXPECT_EQ(n, -ENOSPC);
      KEXPECT(at > 1024 * 1024);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT_EQ(dirty_clusters(sb), 0);
      KEXPECT_EQ(i_size_read(file_inode(f)), at);
      // Every accepted byte is on disk.
      u8* back = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
      bool same = true;
      for (s64 pos = 0; pos < at && same; pos += CHUNK) {
        u32 len = at - pos < CHUNK ? static_cast<u32>(at - pos) : CHUNK;
        same = kernel_read(f, pos, reinterpret_cast<char*>(back), len) == static_cast<int>(len) &&
               !memcmp(back, buf, len);
      }
      KEXPECT(same);
      kfree(back);
      filp_close(f, nullptr);
      task_work_run();
    }
    m.unmount();
    expect_no_errors(mark);
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
  kfree(buf);
}

// Blocks a deletion freed come back when its transaction commits: the
// writeback that finds only such space commits and allocates them, losing
// nothing.
KTEST(ext4_delalloc, writeback_short_of_space_commits_and_allocates) {
  constexpr u32 CHUNK = 32768;
  u8* buf = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
  for (u32 i = 0; i < CHUNK; ++i) buf[i] = static_cast<u8>(i * 5 + 3);
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    // Fill the volume, on the disk.
    file* filler = filp_open("/filler", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(filler));
    s64 filled = 0;
    for (ssize_t n = CHUNK; n == static_cast<ssize_t>(CHUNK); filled += n > 0 ? n : 0)
      n = kernel_write(filler, reinterpret_cast<const char*>(buf), CHUNK, filled);
    KEXPECT_EQ(vfs_fsync(filler, 0), 0);
    filp_close(filler, nullptr);
    task_work_run();
    {
      ktest::kernel_args args;
      KEXPECT_EQ(sys_unlink(args("/filler")), 0);
    }
    task_work_run();
    // A third of it again, delayed: only the blocks just freed are there.
    file* f = filp_open("/again", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    s64 size = filled / 3 / CHUNK * CHUNK;
    for (s64 at = 0; at < size; at += CHUNK)
      KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(buf), CHUNK, at), static_cast<ssize_t>(CHUNK));
    KEXPECT(EXT4_I(file_inode(f))->i_reserved_data_blocks > 0u);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(EXT4_I(file_inode(f))->i_reserved_data_blocks, 0u);
    KEXPECT_EQ(dirty_clusters(sb), 0);
    u8* back = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
    bool same = true;
    for (s64 at = 0; at < size && same; at += CHUNK)
      same = kernel_read(f, at, reinterpret_cast<char*>(back), CHUNK) == static_cast<int>(CHUNK) &&
             !memcmp(back, buf, CHUNK);
    KEXPECT(same);
    kfree(back);
    filp_close(f, nullptr);
    task_work_run();
  }
  expect_no_errors(mark);
  kfree(buf);
}

// An allocation that fails for good (here a block map pointing outside
// the volume) loses the run's data and says so: the pages are dropped,
// not left dirty forever, their reservations are given back, and fsync
// reports the error.
KTEST(ext4_delalloc, a_failed_allocation_drops_the_run_and_reports_it) {
  ktest::ext4_image img("ext3_1k.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  file* f = filp_open("/lost", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  inode* ino = file_inode(f);
  ext4_incore_inode* ei = EXT4_I(ino);
  KASSERT(ino->i_mapping->a_ops == &ext4_da_aops && !(ei->i_inode_flags & inode_flag_extents));
  // Blocks 16 to 31: under the first indirect block, which does not exist yet.
  char buf[4096];
  memset(buf, 'l', sizeof buf);
  for (u32 i = 4; i < 8; ++i) KEXPECT_EQ(kernel_write(f, buf, 4096, i * 4096), 4096);
  KEXPECT_EQ(ei->i_reserved_data_blocks, 16u);
  ei->i_block_map[12] = 0x7FFFFFF0;
  KEXPECT_EQ(vfs_fsync(f, 0), -EIO);
  ei->i_block_map[12] = 0;
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "delayed block allocation failed for inode") != nullptr);
  KEXPECT(strstr(log, "This should not happen!! Data will be lost") != nullptr);
  KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
  KEXPECT_EQ(ei->i_reserved_meta_blocks, 0u);
  KEXPECT_EQ(dirty_clusters(sb), 0);
  KEXPECT(!mapping_tagged(ino->i_mapping, PAGECACHE_TAG_DIRTY));
  // The data are gone from the cache too: a read finds the hole.
  char back[4096];
  KEXPECT_EQ(kernel_read(f, 4 * 4096, back, sizeof back), 4096);
  KEXPECT_EQ(back[0], 0);
  KEXPECT_EQ(back[4095], 0);
  filp_close(f, nullptr);
  task_work_run();
}

// The request to allocate delayed blocks now: the file's reserved blocks
// get their places on the volume without an fsync; a file without delayed
// blocks is left alone.
KTEST(ext4_delalloc, alloc_da_blocks_request_allocates_reserved_blocks) {
  constexpr u32 ioc_alloc_da_blocks = 0x2000660C;
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    memset(buf, 'a', 4096);
    file* f = filp_open("/forced", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(ino);
    KEXPECT_EQ(ext4_ioctl(f, ioc_alloc_da_blocks, 0), 0);
    for (u32 i = 0; i < 3; ++i) KEXPECT_EQ(kernel_write(f, buf, 4096, i * 4096), 4096);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 3u);
    u64 pblk = 0;
    KEXPECT_EQ(ext4_map_blocks_read(ino, 0, 3, &pblk, nullptr), 0);
    KEXPECT_EQ(ext4_ioctl(f, ioc_alloc_da_blocks, 0), 0);
    KEXPECT_EQ(filemap_fdatawait(ino->i_mapping), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 0u);
    KEXPECT_EQ(ext4_map_blocks_read(ino, 0, 3, &pblk, nullptr), 3);
    filp_close(f, nullptr);
    task_work_run();
    kfree(buf);
  }
  expect_no_errors(mark);
}

// On a volume of 16-block clusters a cluster holding delayed blocks
// carries one data reservation. Writing back part of them keeps it for
// the rest (they take blocks of the same cluster later); truncating the
// last delayed block of a cluster gives it back. Nothing is left reserved
// or promised at the end, and the free count matches the descriptors.
KTEST(ext4_delalloc, bigalloc_clusters_carry_one_reservation) {
  ktest::ext4_image img("ext4_bigalloc16.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    KASSERT(sb->s_blocksize == 1024 && EXT4_SB(sb)->s_cluster_ratio == 16);
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/clusters", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(ino);
    char buf[1024];
    memset(buf, 'c', sizeof buf);
    auto write_block = [&](u32 block) { KEXPECT_EQ(kernel_write(f, buf, 1024, block * 1024), 1024); };
    // Blocks 0 and 8 share cluster 0 (pages 0 and 2); block 20 is in cluster 1.
    static const struct {
      u32 block, reserved;
    } writes[] = {{0, 1}, {8, 1}, {20, 2}};
    for (const auto& w : writes) {
      write_block(w.block);
      KEXPECT_EQ(ei->i_reserved_data_blocks, w.reserved);
    }
    // Page 0 alone: block 8 still waits in cluster 0.
    KEXPECT_EQ(filemap_write_and_wait_range(ino->i_mapping, 0, PAGE_SIZE - 1), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 2u);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
    u64 p0 = 0, p8 = 0;
    KEXPECT_EQ(ext4_map_blocks_read(ino, 0, 1, &p0, nullptr), 1);
    KEXPECT_EQ(ext4_map_blocks_read(ino, 8, 1, &p8, nullptr), 1);
    KEXPECT_EQ(p8, p0 + 8);
    // Blocks 40 and 44 (pages 10 and 11) share cluster 2.
    write_block(40);
    write_block(44);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 1u);
    KEXPECT_EQ(do_truncate(f->f_path.dentry, 44 * 1024, 0, f), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 1u);
    KEXPECT_EQ(do_truncate(f->f_path.dentry, 40 * 1024, 0, f), 0);
    KEXPECT_EQ(ei->i_reserved_data_blocks, 0u);
    KEXPECT_EQ(ei->i_reserved_meta_blocks, 0u);
    KEXPECT_EQ(dirty_clusters(sb), 0);
    KEXPECT_EQ(free_clusters(sb), descriptor_free(sb));
    filp_close(f, nullptr);
    task_work_run();
  }
  expect_no_errors(mark);
}

// A file truncated to 0 and written again, or written and renamed over
// another, gets its delayed blocks allocated (at close, or after the
// rename) unless the volume is mounted with "noauto_da_alloc".
KTEST(ext4_delalloc, replacing_a_file_forces_allocation) {
  static const struct {
    const char* options;
    bool forced;
  } cases[] = {{"", true}, {"auto_da_alloc", true}, {"auto_da_alloc=0", false}, {"noauto_da_alloc", false},
               {"noauto_da_alloc,auto_da_alloc=1", true}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    {
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
      KASSERT(m.mounted());
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
      memset(buf, 'r', 4096);
      // Written, synced, truncated to 0 and written again.
      file* f = filp_open("/truncated", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* truncated = file_inode(f);
      ihold(truncated);
      KEXPECT_EQ(kernel_write(f, buf, 4096, 0), 4096);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT_EQ(do_truncate(f->f_path.dentry, 0, 0, f), 0);
      KEXPECT_EQ(kernel_write(f, buf, 4096, 0), 4096);
      KEXPECT_EQ(EXT4_I(truncated)->i_reserved_data_blocks, 1u);
      filp_close(f, nullptr);
      task_work_run();
      filemap_fdatawait(truncated->i_mapping);
      KEXPECT_EQ(EXT4_I(truncated)->i_reserved_data_blocks, c.forced ? 0u : 1u);
      iput(truncated);
      // Written under a new name and renamed over the old file.
      f = filp_open("/old", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      filp_close(f, nullptr);
      f = filp_open("/new", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* replacing = file_inode(f);
      KEXPECT_EQ(kernel_write(f, buf, 4096, 0), 4096);
      {
        ktest::kernel_args args;
        KEXPECT_EQ(sys_rename(args("/new"), args("/old")), 0);
      }
      filemap_fdatawait(replacing->i_mapping);
      KEXPECT_EQ(EXT4_I(replacing)->i_reserved_data_blocks, c.forced ? 0u : 1u);
      filp_close(f, nullptr);
      task_work_run();
      kfree(buf);
    }
    expect_no_errors(mark);
  }
}

// The record's size in the inode table block as the buffer cache holds it.
s64 record_size(inode* ino) {
  ext4_inode_loc loc{};
  if (ext4_get_inode_loc(ino, &loc)) return -1;
  u8* raw = ext4_raw_inode(&loc);
  s64 size = ext4_le32(raw + size_low) | static_cast<s64>(ext4_le32(raw + size_high)) << 32;
  brelse(loc.bh);
  return size;
}

// Whether the file holds size bytes, each the pattern's.
bool holds_pattern(file* f, s64 size, const u8* pattern) {
  char* back = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  bool same = back != nullptr;
  for (s64 pos = 0; pos < size && same; pos += 4096) {
    u32 len = size - pos < 4096 ? static_cast<u32>(size - pos) : 4096;
    same = kernel_read(f, pos, back, len) == static_cast<int>(len) && !memcmp(back, pattern, len);
  }
  kfree(back);
  return same;
}

// /grown as a mount shows it: its size, and whether its bytes are the
// pattern's (a 4 KiB pattern repeated).
struct grown_file {
  s64 size = -1;
  bool intact = false;
};
grown_file read_grown(vfsmount* mnt, const u8* pattern) {
  grown_file got;
  ktest::own_files files;
  ktest::rooted_at root(mnt);
  file* f = filp_open("/grown", O_RDONLY, 0);
  if (!KEXPECT(!IS_ERR(f))) return got;
  got.size = i_size_read(file_inode(f));
  got.intact = holds_pattern(f, got.size, pattern);
  filp_close(f, nullptr);
  task_work_run();
  return got;
}

// An appended size that only delayed blocks back stays out of the record
// until writeback has given them blocks: a commit in between, then a power
// cut, leave the file at its allocated end, every byte of it written. Once
// the blocks are written back the record takes the whole size, as it does
// at once in the modes that allocate as they write; a remount finds all
// the data in every mode, and so does a power cut right after the last
// fsync: the fsynced size and bytes are on the media by then.
KTEST(ext4_delalloc, the_size_on_disk_follows_the_allocated_data) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_4k.img", "data=ordered", "ext4_4k-dsize"},
               {"ext4_1k.img", "data=writeback", "ext4_1k-wb-dsize"},
               {"ext4_1k.img", "data=journal", "ext4_1k-j-dsize"},
               {"ext4_1k.img", "nodelalloc", "ext4_1k-nd-dsize"}};
  u8 pattern[4096];
  for (u32 i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<u8>(i * 13 + 5);
  constexpr s64 first = 3 * 4096, grown = 5 * 4096 + 100;
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    u8* committed = blk_test::disk_zalloc(img.size);
    u8* synced = blk_test::disk_zalloc(img.size);
    bool delayed = false;
    char name[64];
    {
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
      KASSERT(m.mounted());
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/grown", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        inode* ino = file_inode(f);
        for (s64 at = 0; at < first; at += 4096)
          KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(pattern), 4096, at), 4096);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        for (s64 at = first; at < grown; at += 4096) {
          u32 len = grown - at < 4096 ? static_cast<u32>(grown - at) : 4096;
          KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(pattern), len, at), static_cast<ssize_t>(len));
        }
        delayed = ino->i_mapping->a_ops == &ext4_da_aops;
        KEXPECT_EQ(record_size(ino), delayed ? first : grown);
        KEXPECT_EQ(ext4_force_commit(m.mnt->mnt_sb), 0);
        memcpy(committed, m.disk.durable, img.size);
        // Writeback alone (no fsync) brings the record up to the size.
        KEXPECT_EQ(filemap_write_and_wait(ino->i_mapping), 0);
        KEXPECT_EQ(record_size(ino), grown);
        KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(pattern) + grown % 4096, 100, grown), 100);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        memcpy(synced, m.disk.durable, img.size);
        filp_close(f, nullptr);
        task_work_run();
      }
      m.mount_again(0, c.options);
      KASSERT(m.mounted());
      grown_file again = read_grown(m.mnt, pattern);
      KEXPECT_EQ(again.size, grown + 100);
      KEXPECT(again.intact);
      m.unmount();
      snprintf(name, sizeof name, "%s-rw.img", c.saved);
      zs_ktest_save_file(name, m.disk.rd.data, img.size);
    }
    // The cut after the commit, on a disk of its own.
    {
      ktest::ext4_disk_mount cut(committed, img.size, "ext4", 0, c.options, 241);
      KASSERT(cut.mounted());
      grown_file got = read_grown(cut.mnt, pattern);
      KEXPECT_EQ(got.size, delayed ? first : grown);
      KEXPECT(got.intact);
      cut.unmount();
      snprintf(name, sizeof name, "%s-cut-rw.img", c.saved);
      zs_ktest_save_file(name, cut.disk.rd.data, img.size);
    }
    // The cut after the last fsync.
    {
      ktest::ext4_disk_mount cut(synced, img.size, "ext4", 0, c.options, 241);
      KASSERT(cut.mounted());
      grown_file got = read_grown(cut.mnt, pattern);
      KEXPECT_EQ(got.size, grown + 100);
      KEXPECT(got.intact);
      cut.unmount();
      snprintf(name, sizeof name, "%s-sync-rw.img", c.saved);
      zs_ktest_save_file(name, cut.disk.rd.data, img.size);
    }
    blk_test::disk_free(synced, img.size);
    blk_test::disk_free(committed, img.size);
    expect_no_errors(mark);
  }
}

KTEST(ext4_delalloc, mount_options_choose_the_allocation) {
  static const struct {
    const char* image;
    const char* type;
    const char* options;
    bool delayed;          // regular files use delayed allocation
    const char* refusal;   // the message of a refused mount
  } cases[] = {
      {"ext4_1k.img", "ext4", nullptr, true, nullptr},
      {"ext4_1k.img", "ext4", "nodelalloc", false, nullptr},
      {"ext4_1k.img", "ext4", "nodelalloc,delalloc", true, nullptr},
      {"ext2_1k.img", "ext2", nullptr, false, nullptr},
      {"ext3_1k.img", "ext3", nullptr, false, nullptr},
      {"ext3_1k.img", "ext3", "delalloc", false, "Mount option \"delalloc\" incompatible with ext3"},
      {"ext2_1k.img", "ext2", "nodelalloc", false, "Mount option \"nodelalloc\" incompatible with ext2"},
      {"ext4_1k.img", "ext4", "data=journal,delalloc", false, "can't mount with both data=journal and delalloc"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, c.type, MS_RDONLY, c.options);
    if (c.refusal) {
      KEXPECT(!m.mounted());
      KEXPECT(strstr(ktest::log_since(mark), c.refusal) != nullptr);
      continue;
    }
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/hello.txt", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(file_inode(f)->i_mapping->a_ops == &ext4_da_aops, c.delayed);
    filp_close(f, nullptr);
    task_work_run();
  }
}

}  // namespace
}  // namespace zelvo
