// Block-group bitmaps: the padding past a group's end, counting free bits,
// and the free count of a never-initialised group agreeing with the bitmap
// built for it.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ext4.h"
#include "mballoc.h"

namespace zelvo {
namespace {

KTEST(ext4_balloc, bitmap_ends_are_padded_from_the_first_bit_given) {
  static const struct {
    u32 start, end;
  } cases[] = {{12, 32768}, {16, 64}, {0, 8}, {40, 40}, {41, 40}};
  u8* map = static_cast<u8*>(kzalloc(4096, GFP_KERNEL));
  KASSERT(map != nullptr);
  for (const auto& c : cases) {
    memset(map, 0, 4096);
    ext4_mark_bitmap_end(c.start, c.end, map);
    u32 wrong = 0;
    for (u32 i = 0; i < 32768; ++i) wrong += mb_test_bit(i, map) != (i >= c.start && i < c.end);
    KEXPECT_EQ(wrong, 0u);
    u32 set = c.end > c.start ? c.end - c.start : 0;
    KEXPECT_EQ(ext4_count_free(map, 4096), 32768 - set);
  }
  kfree(map);
}

// Calls check(sb, group, descriptor) for every never-written group of the
// test images that have such groups; returns how many there were.
template <typename Check>
u32 for_each_never_written_group(Check check) {
  u32 checked = 0;
  static const char* const images[] = {"ext4_uninit.img", "ext4_orlov_noflex.img"};
  for (const char* name : images) {
    ktest::ext4_image img(name);
    if (!img.bytes) return 0;
    ktest::ext4_disk_mount m(img.bytes, img.size);
    if (!m.mounted()) return 0;
    super_block* sb = m.mnt->mnt_sb;
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; ++g) {
      const u8* gd = ext4_get_group_desc(sb, g, nullptr);
      if (!gd || !(ext4_le16(gd + bg_flags) & bg_block_uninit)) continue;
      check(sb, g, gd);
      checked++;
    }
  }
  return checked;
}

KTEST(ext4_balloc, a_built_bitmap_matches_the_free_count_of_a_fresh_group) {
  u32 checked = for_each_never_written_group([](super_block* sb, u32 g, const u8* gd) {
    buffer_head* bh = ext4_read_block_bitmap(sb, g);
    KASSERT(bh != nullptr);
    KEXPECT_EQ(ext4_count_free(bh->b_data, sb->s_blocksize), ext4_free_clusters_after_init(sb, g, gd));
    brelse(bh);
  });
  KEXPECT(checked > 0);
}

// A never-written group's bitmap block may already sit in the cache as a
// plain up-to-date buffer (read or written raw, as the device holds it):
// its reader still builds the bitmap from the group's descriptor.
KTEST(ext4_balloc, a_stale_buffer_of_a_never_written_bitmap_is_built_afresh) {
  u32 checked = for_each_never_written_group([](super_block* sb, u32 g, const u8* gd) {
    buffer_head* raw = sb_getblk(sb, ext4_block_bitmap(sb, gd));
    KASSERT(raw != nullptr);
    lock_buffer(raw);
    memset(raw->b_data, 0xAA, sb->s_blocksize);
    set_buffer_uptodate(raw);
    bh_clear(raw, bh_bitmap_uptodate);
    unlock_buffer(raw);
    brelse(raw);
    buffer_head* bh = ext4_read_block_bitmap(sb, g);
    KASSERT(bh != nullptr);
    KEXPECT(ext4_bitmap_uptodate(bh));
    KEXPECT_EQ(ext4_count_free(bh->b_data, sb->s_blocksize), ext4_free_clusters_after_init(sb, g, gd));
    brelse(bh);
  });
  KEXPECT(checked > 0);
}

}  // namespace
}  // namespace zelvo
