// Bios on their own: allocation classes, adding fragments, completion and
// splitting.
#include <zelvo/bio.h>

#include "blk_test_disk.h"
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

namespace zelvo {

using blk_test::bio_result;
using blk_test::ram_disk;

KTEST(bio, allocation_picks_the_biovec_class) {
  blk_test::setup_block_layer();
  struct {
    u32 nr;
    bool inline_array;
    u32 class_idx;
    u32 capacity;
  } cases[] = {
      {0, false, BVEC_CLASS_NONE, 0},
      {4, true, BVEC_CLASS_NONE, 4},
      {5, false, 2, 16},
      {129, false, 5, 256},
  };
  for (auto& c : cases) {
    bio* b = bio_alloc(GFP_KERNEL, c.nr);
    KEXPECT(b != nullptr);
    if (!b) continue;
    KEXPECT_EQ(bio_class_idx(b), c.class_idx);
    KEXPECT_EQ(b->bi_max_vecs, c.capacity);
    KEXPECT_EQ(b->bi_io_vec == b->bi_inline_vecs, c.inline_array);
    if (!c.nr) KEXPECT(b->bi_io_vec == nullptr);
    KEXPECT(bio_flagged(b, BIOS_UPTODATE));
    bio_put(b);
  }
  KEXPECT(bio_alloc(GFP_KERNEL, 257) == nullptr);
  KEXPECT(bio_kmalloc(GFP_KERNEL, 1025) == nullptr);
  bio* big = bio_kmalloc(GFP_KERNEL, 1024);
  KEXPECT(big != nullptr);
  if (big) bio_put(big);
}

KTEST(bio, add_page_grows_the_last_fragment_or_refuses) {
  ram_disk rd(64);
  page* pg = alloc_page(GFP_KERNEL);
  bio* b = bio_alloc(GFP_KERNEL, 2);
  b->bi_bdev = &rd.bdev;
  KEXPECT_EQ(bio_add_page(b, pg, 1024, 0), 1024);
  // The next fragment of the same page extends the first biovec.
  KEXPECT_EQ(bio_add_page(b, pg, 512, 1024), 512);
  KEXPECT_EQ(b->bi_vcnt, 1u);
  KEXPECT_EQ(b->bi_io_vec[0].bv_len, 1536u);
  KEXPECT_EQ(b->bi_size, 1536u);

  // The soft limit refuses a fragment even with free slots.
  blk_queue_max_hw_sectors(rd.q, 8);
  KEXPECT_EQ(bio_add_page(b, pg, 4096, 0), 0);
  KEXPECT_EQ(b->bi_vcnt, 1u);
  KEXPECT_EQ(b->bi_size, 1536u);

  bio* clone = bio_clone_bioset(b, GFP_KERNEL, fs_bio_set);
  KEXPECT(bio_flagged(clone, BIOS_CLONED));
  KEXPECT_EQ(clone->bi_size, 1536u);
  KEXPECT_EQ(bio_add_page(clone, pg, 512, 1536), 0);
  bio_put(clone);
  bio_put(b);
  __free_page(pg);
}

KTEST(bio, endio_turns_a_silent_failure_into_eio) {
  blk_test::setup_block_layer();
  bio_result res;
  bio* b = bio_alloc(GFP_KERNEL, 0);
  b->bi_end_io = blk_test::record_end_io;
  b->bi_private = &res;
  bio_clear_flag(b, BIOS_UPTODATE);
  bio_endio(b, 0);
  KEXPECT_EQ(res.error, -EIO);
  bio_set_flag(b, BIOS_UPTODATE);
  bio_endio(b, -ENOSPC);
  KEXPECT_EQ(res.error, -ENOSPC);
  KEXPECT(!(bio_flagged(b, BIOS_UPTODATE)));
  KEXPECT_EQ(res.calls, 2);
  bio_put(b);
}

KTEST(bio, split_ends_the_bio_after_both_halves_and_the_release) {
  ram_disk rd(64);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res;
  bio* b = blk_test::page_bio(&rd, 10, pg, &res);
  bio_split_pair* bp = bio_split(b, 3);
  KEXPECT_EQ(bp->bio1.bi_size, 3u * 512);
  KEXPECT_EQ(bp->bio2.bi_sector, 13u);
  KEXPECT_EQ(bp->bio2.bi_size, 4096u - 3 * 512);
  KEXPECT_EQ(bp->bio2.bi_io_vec[0].bv_offset, 3u * 512);
  bio_endio(&bp->bio1, -EIO);
  bio_endio(&bp->bio2, -ENOSPC);
  KEXPECT_EQ(res.calls, 0);
  bio_pair_release(bp);
  KEXPECT_EQ(res.calls, 1);
  KEXPECT_EQ(res.error, -ENOSPC);
  bio_put(b);
  __free_page(pg);
}

}  // namespace zelvo
