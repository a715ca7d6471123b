// Appending writes take their clusters ahead, several to one FAT update:
// the chain always ends with the file's data once a write returns (a
// rewrite after truncation, a short tail, a write cut short or refused by
// the file-size limit), the data reads back from the disk, and the free
// count agrees. The volumes are saved for fsck.fat like the other write
// tests'.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/statfs.h>
#include <zelvo/task_work.h>

#include "ktest_fat.h"

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);

namespace {

using ktest::fat_disk;
using ktest::fat_kernel_mount;

constexpr u32 CHUNK = 64 * 1024;
constexpr u32 CHUNKS = 16;
constexpr u32 ROUNDS = 3;
constexpr u32 TAIL = 1000;
u32 cluster_size;  // of the volume under test

u8 byte_for(u32 round, s64 at) { return static_cast<u8>(round * 13 + at * 7 + at / 4096); }

u64 clusters_for(s64 size) { return static_cast<u64>((size + cluster_size - 1) / cluster_size); }
// Blocks of 512 bytes the file's chain holds, as the data needs them.
u64 blocks_for(s64 size) { return clusters_for(size) * (cluster_size / 512); }

// Free clusters, as statfs counts them.
u64 free_clusters(file* f) {
  kstatfs st{};
  KEXPECT_EQ(vfs_statfs(&f->f_path, &st), 0);
  cluster_size = static_cast<u32>(st.f_bsize);
  return st.f_bfree;
}

void expect_reads_back(file* f, u32 round, s64 size, ktest::kernel_args& args) {
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  invalidate_mapping_pages(f->f_mapping, 0, ~0u);
  char* got = args.buffer(CHUNK);
  for (s64 at = 0; at < size; at += CHUNK) {
    int want = static_cast<int>(size - at < CHUNK ? size - at : CHUNK);
    KASSERT_EQ(kernel_read(f, at, got, CHUNK), want);
    bool same = true;
    for (int i = 0; i < want && same; ++i) same = static_cast<u8>(got[i]) == byte_for(round, at + i);
    KEXPECT(same);
  }
}

void write_ahead_on(const char* image) {
  fat_disk d(image);
  KASSERT(d.ok());
  d.add();
  u64 mark = ktest::log_mark();
  {
    fat_kernel_mount m(*d.disk, 0, "tz=UTC");
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::kernel_args args;
    char* buf = args.buffer(CHUNK);
    u64 free_at_start = 0;
    // The second round truncates the first round's file as it opens it.
    for (u32 round = 0; round < ROUNDS; ++round) {
      file* f = filp_open("/ahead.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
      KASSERT(!IS_ERR(f));
      inode* in = file_inode(f);
      if (!round) free_at_start = free_clusters(f);
      KEXPECT_EQ(free_clusters(f), free_at_start);
      s64 pos = 0;
      for (u32 i = 0; i <= CHUNKS; ++i) {
        u32 len = i < CHUNKS ? CHUNK : TAIL;
        for (u32 k = 0; k < len; ++k) buf[k] = static_cast<char>(byte_for(round, pos + k));
        KEXPECT_EQ(__kernel_write(f, buf, len, &pos), static_cast<ssize_t>(len));
        KEXPECT_EQ(in->i_blocks, blocks_for(pos));
      }
      KEXPECT_EQ(free_clusters(f), free_at_start - clusters_for(pos));
      expect_reads_back(f, round, pos, args);
      filp_close(f, nullptr);
    }
    // A write cut short by the file-size limit takes its clusters for the
    // whole length first: what the cut leaves out is free again.
    file* f = filp_open("/ahead.bin", O_RDWR | O_APPEND, 0);
    KASSERT(!IS_ERR(f));
    inode* in = file_inode(f);
    s64 size = in->i_size;
    constexpr u32 allowed = 3 * 4096 + 100;
    for (u32 k = 0; k < CHUNK; ++k) buf[k] = static_cast<char>(byte_for(ROUNDS - 1, size + k));
    u32& fsize = get_current()->signal->rlim[RLIMIT_FSIZE].rlim_cur;
    u32 saved_fsize = fsize;
    fsize = static_cast<u32>(size + allowed);
    s64 pos = size;
    KEXPECT_EQ(__kernel_write(f, buf, CHUNK, &pos), static_cast<ssize_t>(allowed));
    // Nothing more fits: the write fails, and freeing what it took ahead
    // leaves the file's times alone.
    in->i_mtime = {1000, 0};
    KEXPECT_EQ(__kernel_write(f, buf, CHUNK, &pos), -EFBIG);
    KEXPECT_EQ(in->i_mtime.tv_sec, 1000);
    flush_signals(get_current());  // the SIGXFSZ of the refused write
    fsize = saved_fsize;
    KEXPECT_EQ(in->i_size, size + allowed);
    KEXPECT_EQ(in->i_blocks, blocks_for(in->i_size));
    KEXPECT_EQ(free_clusters(f), free_at_start - clusters_for(in->i_size));
    expect_reads_back(f, ROUNDS - 1, in->i_size, args);
    filp_close(f, nullptr);
    task_work_run();
  }
  // Errors the volume reported, in the test report.
  const char* errors = strstr(ktest::log_since(mark), "FAT-fs (");
  if (errors) KEXPECT_STREQ(errors, image);
  char saved[48];
  snprintf(saved, sizeof saved, "%.*s-ahead.zsp", static_cast<int>(strlen(image) - 4), image);
  d.disk->save(saved);
}

// Clusters smaller than, as large as and larger than a page, and sectors
// of 512 and 4096 bytes.
KTEST(fat_rw, appending_writes_take_clusters_ahead_and_free_what_they_miss) {
  static const char* const images[] = {"fat32_s1.zsp", "fat16_s8.zsp", "fat12_s4.zsp", "fat32_4k.zsp"};
  for (const char* image : images) write_ahead_on(image);
}

}  // namespace
}  // namespace zelvo
