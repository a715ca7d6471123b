// Discard, write-same and zero-out of sector ranges on the test disk: how
// ranges are cut into pieces, which errors count, and what the data reads
// back as.
#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::ram_disk;

template <typename Body> void in_thread(Body body) {
  blk_test::workers_up();
  KASSERT(ktest::run_in_thread(body, 1000000, ktest::tick_once));
}

bool all_bytes(const u8* p, u32 n, u8 v) {
  for (u32 i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

KTEST(blk_lib, discard_cuts_the_range_at_the_granularity) {
  in_thread([] {
    static const struct {
      u32 granularity, max;
      u64 start, len;
      struct {
        u64 sector;
        u32 sectors;
      } pieces[4];
    } cases[] = {
        {8, 8, 0, 10, {{0, 8}, {8, 2}}},
        {8, 16, 3, 30, {{3, 13}, {16, 16}, {32, 1}}},  // pieces end on the granularity
        {1, 4096, 5, 100, {{5, 100}}},
    };
    for (const auto& c : cases) {
      ram_disk rd(256, "dc0");
      rd.enable_discard(c.granularity, c.max);
      memset(rd.data, 0xee, 256 * SECTOR_SIZE);
      KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, c.start, c.len, GFP_KERNEL, 0), 0);
      u32 n = 0;
      for (const auto& p : c.pieces) {
        if (!p.sectors) break;
        KEXPECT_EQ(rd.served[n].sector, p.sector);
        KEXPECT_EQ(rd.served[n].bytes, p.sectors * SECTOR_SIZE);
        KEXPECT(rd.served[n].flags & IOF_DISCARD);
        n++;
      }
      KEXPECT_EQ(rd.nr_served, n);
      KEXPECT(all_bytes(rd.data + c.start * SECTOR_SIZE, static_cast<u32>(c.len) * SECTOR_SIZE, 0));
      KEXPECT_EQ(rd.data[(c.start + c.len) * SECTOR_SIZE], 0xee);
    }
  });
}

KTEST(blk_lib, discard_errors) {
  in_thread([] {
    ram_disk rd(64, "dc1");
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);  // no discard
    rd.enable_discard(1, 64);
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
    rd.fail_with = -EOPNOTSUPP;  // the device refusing counts as done
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, 0), 0);
    rd.fail_with = -EIO;
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, 0), -EIO);
    blk_queue_max_discard_sectors(rd.q, 0);
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
  });
}

KTEST(blk_lib, zeroout_by_write_same_or_by_zero_pages) {
  in_thread([] {
    {
      // No write-same: zero pages, at most 256 to a bio.
      ram_disk rd(2048, "zo0");
      memset(rd.data, 0xab, 2048 * SECTOR_SIZE);
      KEXPECT_EQ(blkdev_issue_zeroout(&rd.bdev, 1, 2040, GFP_KERNEL), 0);
      KEXPECT(all_bytes(rd.data + SECTOR_SIZE, 2040 * SECTOR_SIZE, 0));
      KEXPECT_EQ(rd.data[0], 0xab);
      KEXPECT_EQ(rd.data[2041 * SECTOR_SIZE], 0xab);
      KEXPECT(rd.nr_served >= 2u);
      for (u32 i = 0; i < rd.nr_served && i < ram_disk::MAX_SERVED; ++i)
        KEXPECT(!(rd.served[i].flags & IOF_WRITE_SAME));
    }
    {
      ram_disk rd(64, "zo1");
      blk_queue_max_write_same_sectors(rd.q, 16);
      memset(rd.data, 0xab, 64 * SECTOR_SIZE);
      KEXPECT_EQ(blkdev_issue_zeroout(&rd.bdev, 8, 40, GFP_KERNEL), 0);
      KEXPECT(all_bytes(rd.data + 8 * SECTOR_SIZE, 40 * SECTOR_SIZE, 0));
      KEXPECT_EQ(rd.nr_served, 3u);  // 16 + 16 + 8
      KEXPECT(rd.served[0].flags & IOF_WRITE_SAME);
      // A failing write-same falls back to writing zeroes, which fail too.
      rd.fail_with = -EIO;
      u64 mark = ktest::log_mark();
      KEXPECT_EQ(blkdev_issue_zeroout(&rd.bdev, 8, 8, GFP_KERNEL), -EIO);
      KEXPECT(strstr(ktest::log_since(mark), "zo1: WRITE SAME failed. Manually zeroing.") != nullptr);
      KEXPECT_EQ(blkdev_issue_write_same(&rd.bdev, 8, 8, GFP_KERNEL, alloc_page(GFP_KERNEL)), -ENOTSUPP);
    }
  });
}

}  // namespace
}  // namespace zelvo
