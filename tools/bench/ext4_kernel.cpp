// Kernel half of the ext4 benchmark: a RAM-backed disk over the image the
// host half made with mke2fs (its bytes stay in host memory, so the board's
// RAM is left to the page cache), mounted by the MIPS program ext4_bench,
// which then runs one step with the parameters the host half gives; the
// host half is told just before and just after the step. The read step
// first writes its file, outside the marks.
//
// Dirty pages are written back in the background as on the board: the
// forker runs on the default device and starts a flusher for the disk.
// Without them nothing wrote a file larger than the dirty limits back while
// it was being written, and its writer stayed throttled until the test gave
// up on it.
#include <zelvo/backing_dev.h>
#include <zelvo/genhd.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>

#include "../../fs/ext4/ktest_ext4.h"
#include "../../fs/ktest_user.h"
#include "../../mm/ktest_writeback.h"

extern "C" {
void zs_ext4_bench_param(int which, char* buf, unsigned cap);
void zs_ext4_bench_mark(int end);
// The image: its bytes (host memory the disk may keep) and size.
unsigned char* zs_ext4_bench_image(unsigned* bytes);
}

namespace zelvo {

namespace {

constexpr int BENCH_MINOR = 241;

// A cached-disk-free RAM disk: reads and writes go straight to the image.
struct image_disk {
  blk_test::ram_disk rd;
  u8* own;
  explicit image_disk(u8* bytes, u32 size) : rd(8, "e4b") {
    own = rd.data;
    rd.data = bytes;
    rd.nr_sectors = size / SECTOR_SIZE;
    set_capacity(rd.disk, rd.nr_sectors);
    rd.bd_inode->i_size = static_cast<s64>(size);
    rd.disk->major = 8;
    rd.disk->first_minor = BENCH_MINOR;
    static const block_device_operations fops = {};
    rd.disk->fops = &fops;
    blk_queue_flush(rd.q, IOF_FLUSH | IOF_FUA);
    add_disk(rd.disk);
  }
  ~image_disk() {
    // Deleting the disk stops its flusher, which sleeps: not in the test.
    ktest::run_in_thread([this] { del_gendisk(rd.disk); }, 200000, ktest::tick_once);
    rd.data = own;
  }
};

// Touches mib MiB of the board's free memory once and gives it back, so
// that the page cache of the measured step takes memory that is all there,
// as a board's is: no round pays for the host's first use of a page of the
// simulated RAM (a fault costing far more than the copy into it).
void warm_board_memory(unsigned mib) {
  constexpr unsigned order = 8;  // 1 MiB blocks
  page* blocks[512];
  unsigned n = 0;
  for (; n < mib && n < 512; ++n) {
    blocks[n] = alloc_pages(GFP_USER | __GFP_MOVABLE | __GFP_NOWARN, order);
    if (!blocks[n]) break;
    memset(page_address(blocks[n]), 0, PAGE_SIZE << order);
  }
  while (n) __free_pages(blocks[--n], order);
}

}  // namespace

KTEST(ext4_bench_box, run) {
  ktest::ext4_up();
  unsigned size = 0;
  u8* bytes = zs_ext4_bench_image(&size);
  KASSERT(bytes != nullptr);
  // The forker starts a flusher for the disk, which registered itself
  // with the writeback threads when it was added.
  ktest::writeback_threads flushers;
  image_disk disk(bytes, size);
  char mode[8], count[16];
  zs_ext4_bench_param(0, mode, sizeof mode);
  zs_ext4_bench_param(1, count, sizeof count);
  unsigned n = 0;
  for (const char* p = count; *p; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
  // The file's pages and the metadata beside them; small files take a
  // page each.
  warm_board_memory(mode[0] == 'm' ? n / 256 + 16 : n + 16);
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  {
    ktest::program_run run(env, "ext4_bench", "mount", "241", "/mnt");
    KASSERT(run.ended && run.status == 0);
  }
  if (mode[0] == 'r') {
    ktest::program_run run(env, "ext4_bench", "write", "/mnt", count);
    KEXPECT_EQ(run.status, 0);
  }
  zs_ext4_bench_mark(0);
  ktest::program_run run(env, "ext4_bench", mode, "/mnt", count);
  zs_ext4_bench_mark(1);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output(), "");
  ktest::program_run end(env, "ext4_bench", "umount", "/mnt", "0");
  KEXPECT_EQ(end.status, 0);
}

}  // namespace zelvo
