// Buffered writes from kernel code and the mapping of file blocks: appends,
// overwrites of pages in and out of memory, writes past the end and into
// the middle of a page, on volumes whose clusters are smaller than, as
// large as and larger than a page, read back after the page cache is
// dropped; and get_block mapping whole runs of clusters that follow each
// other on disk. The volumes are saved for fsck.fat like those of the
// program's workloads.
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>
#include <zelvo/task_work.h>

#include "ktest_fat.h"

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);

namespace {

using ktest::fat_disk;
using ktest::fat_kernel_mount;

constexpr u32 FILE_MAX = 24 * 1024;

// A file open on the volume beside what it must hold.
struct model_file {
  file* f = nullptr;
  u8 want[FILE_MAX] = {};
  s64 size = 0;
};

u8 byte_for(u32 step, s64 at) { return static_cast<u8>(step * 31 + at * 7 + 1); }

// Written back, then dropped from the page cache: the next access reads
// the disk.
void drop_pages(model_file& m) {
  KEXPECT_EQ(vfs_fsync(m.f, 0), 0);
  invalidate_mapping_pages(m.f->f_mapping, 0, ~0u);
}

void expect_reads_back(model_file& m, ktest::kernel_args& args) {
  drop_pages(m);
  KEXPECT_EQ(file_inode(m.f)->i_size, m.size);
  char* got = args.buffer(FILE_MAX);
  KEXPECT_EQ(kernel_read(m.f, 0, got, FILE_MAX), static_cast<int>(m.size));
  KEXPECT_EQ(memcmp(got, m.want, static_cast<size_t>(m.size)), 0);
}

bool page_carries_buffers(model_file& m, u32 index) {
  page* pg = find_get_page(m.f->f_mapping, index);
  if (!pg) return false;
  bool has = page_has_buffers(pg);
  page_cache_release(pg);
  return has;
}

KTEST(fat_rw, page_writes_read_back_after_the_cache_is_dropped) {
  // Writes to two files in turn, so their chains interleave on disk.
  static const struct {
    int file;
    s64 pos;
    u32 len;
    bool drop_first;  // the file's pages leave memory before the write
  } steps[] = {
      {0, 0, 8192, false},      // two whole pages appended
      {1, 0, 1000, false},      // the other file takes the next clusters
      {0, 8192, 4096, false},   // a whole page after the jump
      {0, 5000, 100, false},    // inside a page in memory
      {0, 4096, 4096, true},    // a whole page over allocated blocks
      {0, 8200, 10, true},      // inside a page that is not in memory
      {0, 20000, 3000, false},  // past the end: the gap reads as zeroes
      {1, 1000, 6000, true},    // growing from inside a block
  };
  static const char* const images[] = {"fat16_empty.zsp", "fat12_empty.zsp", "fat16_s8.zsp"};
  for (const char* image : images) {
    fat_disk d(image);
    KASSERT(d.ok());
    d.add();
    {
      fat_kernel_mount mnt(*d.disk, 0, "utf8");
      KASSERT(mnt.mounted());
      ktest::own_files files;
      ktest::rooted_at root(mnt.mnt);
      ktest::kernel_args args;
      static model_file files_[2];
      const char* names[2] = {"/pages-a.bin", "/pages-b.bin"};
      for (int i = 0; i < 2; ++i) {
        files_[i] = {};
        files_[i].f = filp_open(names[i], O_RDWR | O_CREAT | O_TRUNC, 0644);
        KASSERT(!IS_ERR(files_[i].f));
      }
      char* buf = args.buffer(FILE_MAX);
      for (u32 s = 0; s < sizeof steps / sizeof steps[0]; ++s) {
        model_file& m = files_[steps[s].file];
        if (steps[s].drop_first) drop_pages(m);
        for (u32 i = 0; i < steps[s].len; ++i) buf[i] = static_cast<char>(byte_for(s, steps[s].pos + i));
        s64 pos = steps[s].pos;
        KEXPECT_EQ(__kernel_write(m.f, buf, steps[s].len, &pos), static_cast<ssize_t>(steps[s].len));
        memcpy(m.want + steps[s].pos, buf, steps[s].len);
        if (steps[s].pos + steps[s].len > m.size) m.size = steps[s].pos + steps[s].len;
        if (s == 0) {
          // Whole pages written in memory need no per-block state.
          KEXPECT(!page_carries_buffers(m, 0));
          KEXPECT(!page_carries_buffers(m, 1));
        }
      }
      for (model_file& m : files_) {
        expect_reads_back(m, args);
        filp_close(m.f, nullptr);
      }
    }
    task_work_run();
    char saved[48];
    snprintf(saved, sizeof saved, "%.*s-pages.zsp", static_cast<int>(strlen(image) - 4), image);
    d.disk->save(saved);
  }
}

// Blocks of a file as get_block maps them: the first disk block and how
// many follow it, asking for up to want blocks.
struct mapping {
  u64 first;
  u32 count;
};
mapping map_blocks(inode* in, u64 block, u32 want) {
  buffer_head bh{};
  bh.b_size = want << in->i_blkbits;
  KEXPECT_EQ(fat_get_block(in, block, &bh, 0), 0);
  if (!buffer_mapped(&bh)) return {0, 0};
  return {bh.b_blocknr, bh.b_size >> in->i_blkbits};
}

KTEST(fat_rw, get_block_maps_whole_runs_of_clusters) {
  // One-sector clusters: 8 clusters, one of another file, then 4 more.
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  fat_kernel_mount mnt(*d.disk, 0, nullptr);
  KASSERT(mnt.mounted());
  ktest::own_files files;
  ktest::rooted_at root(mnt.mnt);
  ktest::kernel_args args;
  char* data = args.buffer(4096);
  file* a = filp_open("/runs-a", O_RDWR | O_CREAT, 0644);
  file* b = filp_open("/runs-b", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(a) && !IS_ERR(b));
  s64 pos = 0;
  KEXPECT_EQ(__kernel_write(a, data, 4096, &pos), 4096);
  s64 bpos = 0;
  KEXPECT_EQ(__kernel_write(b, data, 512, &bpos), 512);
  KEXPECT_EQ(__kernel_write(a, data, 2048, &pos), 2048);
  inode* in = file_inode(a);
  // Each block by itself, as the truth to compare with.
  u64 disk[12];
  for (u32 i = 0; i < 12; ++i) {
    u64 phys;
    unsigned long n;
    KEXPECT_EQ(fat_bmap(in, i, &phys, &n, 0), 0);
    KEXPECT_EQ(n, 1ul);  // never past the end of a cluster
    disk[i] = phys;
  }
  KEXPECT_EQ(disk[7] + 1, disk[0] + 8);
  KEXPECT(disk[8] != disk[7] + 1);
  static const struct {
    u64 block;
    u32 want;
    u32 count;  // mapped: up to the jump, the end of the file or want
  } cases[] = {{0, 16, 8}, {2, 3, 3}, {5, 16, 3}, {7, 1, 1}, {8, 16, 4}, {10, 16, 2}, {12, 4, 0}};
  // With the runs the writes cached, then after the cache is dropped and
  // the FAT is read again.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass) fat_cache_inval_inode(in);
    for (const auto& c : cases) {
      mapping m = map_blocks(in, c.block, c.want);
      KEXPECT_EQ(m.count, c.count);
      if (c.count) KEXPECT_EQ(m.first, disk[c.block]);
    }
  }
  filp_close(a, nullptr);
  filp_close(b, nullptr);
}

}  // namespace
}  // namespace zelvo
