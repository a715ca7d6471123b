// The volume as a mount sets it up: what the superblock says about
// stripes, extra inode space, hash signedness and metadata overhead, the
// stamping of a writable mount, and the descriptor fields' two halves.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/statfs.h>
#include <zelvo/timekeeping.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_disk_mount;
using ktest::ext4_image;

void put_le16(ext4_image* img, u32 offset, u16 v) { ext4_put_le16(img->bytes + 1024 + offset, v); }
void put_le32(ext4_image* img, u32 offset, u32 v) { img->put_le32(1024 + offset, v); }

// The stripe the allocator aligns to: the option, else the RAID stripe
// width, else the stride; unset or wider than a group gives way to the
// next; one block is none.
KTEST(ext4_super, stripe_comes_from_the_option_or_the_raid_geometry) {
  static const struct {
    const char* options;
    u16 stride;
    u32 width;
    u32 stripe;
  } cases[] = {
      {"", 0, 0, 0},      {"", 4, 0, 4},      {"", 4, 16, 16},           {"", 4, 70000, 4},
      {"", 1, 0, 0},      {"stripe=8", 4, 16, 8}, {"stripe=70000", 4, 0, 4},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    put_le16(&img, s_raid_stride, c.stride);
    put_le32(&img, s_raid_stripe_width, c.width);
    img.fix_super_csum();
    ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY, c.options);
    KASSERT(m.mounted());
    KEXPECT_EQ(EXT4_SB(m.mnt->mnt_sb)->s_stripe, c.stripe);
  }
}

// New inodes get the extra space the volume asks for, within the inode.
KTEST(ext4_super, extra_inode_space_follows_the_superblock_within_the_inode) {
  static const struct {
    bool feature;
    u16 want, min;
    u16 expect;
    bool message;
  } cases[] = {
      {false, 64, 64, 28, false}, {true, 64, 0, 64, false}, {true, 0, 48, 48, false}, {true, 200, 0, 28, true},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_isize.img");
    KASSERT(img.bytes != nullptr);
    u32 ro = img.le32(1024 + s_ro_compat_features) & ~ro_compat_extra_isize;
    put_le32(&img, s_ro_compat_features, c.feature ? ro | ro_compat_extra_isize : ro);
    put_le16(&img, s_want_extra_inode_size, c.want);
    put_le16(&img, s_min_extra_inode_size, c.min);
    img.fix_super_csum();
    u64 mark = ktest::log_mark();
    ext4_disk_mount m(img.bytes, img.size);
    KASSERT(m.mounted());
    KEXPECT_EQ(EXT4_SB(m.mnt->mnt_sb)->s_want_extra_isize, c.expect);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "required extra inode space notavailable") != nullptr, c.message);
  }
}

// A volume that does not say how its names were hashed is marked as
// hashed with signed chars; one that says unsigned keeps that.
KTEST(ext4_super, hash_signedness_is_recorded_when_missing) {
  static const struct {
    u32 misc;
    u32 expect_misc;
    u32 hash_unsigned;
  } cases[] = {{0, sbflag_signed_hash, 0}, {sbflag_unsigned_hash, sbflag_unsigned_hash, 3}};
  for (const auto& c : cases) {
    ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    put_le32(&img, s_misc_flags, c.misc);
    img.fix_super_csum();
    ext4_disk_mount m(img.bytes, img.size);
    KASSERT(m.mounted());
    ext4_sb_info* sbi = EXT4_SB(m.mnt->mnt_sb);
    KEXPECT_EQ(ext4_le32(sbi->s_disk_super + s_misc_flags), c.expect_misc);
    KEXPECT_EQ(sbi->s_hash_unsigned, c.hash_unsigned);
  }
}

// The overhead of a volume: the count mkfs stored, else counted at mount.
u64 overhead_of(const char* name, bool keep_stored) {
  ext4_image img(name);
  if (!img.bytes) return 0;
  if (!keep_stored) {
    put_le32(&img, s_overhead_clusters, 0);
    img.fix_super_csum();
  }
  ext4_disk_mount m(img.bytes, img.size);
  return m.mounted() ? EXT4_SB(m.mnt->mnt_sb)->s_overhead : 0;
}

// The overhead is taken as mkfs stored it, or counted: a journal kept in
// the volume counts; with bigalloc, the clusters the groups' metadata
// share with nothing else (mkfs also counts the reserved descriptor
// blocks, so the count may only be smaller).
KTEST(ext4_super, metadata_overhead_is_stored_or_counted) {
  KEXPECT_EQ(overhead_of("ext4_1k.img", true), 1180u);
  KEXPECT_EQ(overhead_of("ext4_bigalloc_4k.img", true), 4u);
  u64 journalled = overhead_of("ext4_1k.img", false);
  u64 plain = overhead_of("ext4_1k_nj.img", false);
  KEXPECT_EQ(journalled - plain, 1024u);  // the journal's blocks
  static const char* const bigalloc[] = {"ext4_bigalloc.img", "ext4_bigalloc16_nj.img", "ext4_bigalloc_4k.img"};
  for (const char* name : bigalloc) {
    u64 counted = overhead_of(name, false);
    KEXPECT(counted > 0);
    KEXPECT(counted <= overhead_of(name, true));
  }
}

// A writable mount counts itself in the superblock and gives the first
// reason to check the volume.
KTEST(ext4_super, writable_mounts_count_themselves_and_advise_checks) {
  ktest::tasks_up();  // timekeeping, whose wall clock the test sets
  // A day after the last check, which was at second 1000.
  timespec saved;
  getnstimeofday(&saved);
  timespec now{1000 + 86400, 0};
  do_settimeofday(&now);
  static const struct {
    const char* image;
    u16 mount_count, max_count;
    u32 interval;
    const char* advice;
  } cases[] = {
      {"ext4_1k.img", 0, 20, 0, nullptr},
      {"ext4_1k_nj.img", 4, 5, 0, nullptr},
      {"ext4_1k.img", 5, 5, 0, "maximal mount count reached"},
      {"ext4_1k_nj.img", 0, 20, 86400, "checktime reached"},
      {"ext4_1k_nj.img", 0, 20, 86401, nullptr},
  };
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    put_le16(&img, s_mount_count, c.mount_count);
    put_le16(&img, s_max_mount_count, c.max_count);
    put_le32(&img, s_check_interval, c.interval);
    put_le32(&img, s_last_check_time, 1000);
    img.fix_super_csum();
    u64 mark = ktest::log_mark();
    ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    const u8* es = EXT4_SB(m.mnt->mnt_sb)->s_disk_super;
    KEXPECT_EQ(ext4_le16(es + s_mount_count), c.mount_count + 1u);
    const char* log = ktest::log_since(mark);
    if (c.advice) EXPECT_LOGGED(log, c.advice);
    else KEXPECT(!strstr(log, "running e2fsck is recommended"));
  }
  do_settimeofday(&saved);
}

// Setting a feature on a revision-0 volume makes it revision 1 with the
// inode size and first inode revision 0 implied.
KTEST(ext4_super, revision_0_is_raised_before_a_feature_is_set) {
  ext4_image img("ext2_xattr.img");
  KASSERT(img.bytes != nullptr);
  KASSERT(ext4_le16(img.bytes + 1024 + s_inode_size) == EXT4_GOOD_OLD_INODE_SIZE);
  put_le32(&img, s_revision, 0);
  put_le32(&img, s_first_inode, 0);
  put_le16(&img, s_inode_size, 0);
  ext4_disk_mount m(img.bytes, img.size, "ext2");
  KASSERT(m.mounted());
  u64 mark = ktest::log_mark();
  ext4_update_dynamic_rev(m.mnt->mnt_sb);
  const u8* es = EXT4_SB(m.mnt->mnt_sb)->s_disk_super;
  KEXPECT_EQ(ext4_le32(es + s_revision), 1u);
  KEXPECT_EQ(ext4_le32(es + s_first_inode), EXT4_GOOD_OLD_FIRST_INO);
  KEXPECT_EQ(ext4_le16(es + s_inode_size), EXT4_GOOD_OLD_INODE_SIZE);
  EXPECT_LOGGED(ktest::log_since(mark), "updating to rev 1 because of new feature flag");
  // Once raised, nothing changes.
  mark = ktest::log_mark();
  ext4_update_dynamic_rev(m.mnt->mnt_sb);
  KEXPECT(!strstr(ktest::log_since(mark), "updating to rev"));
}

// Block fields of a descriptor: both halves with 64-byte descriptors, the
// low one only (the high bytes untouched) with 32-byte ones.
KTEST(ext4_super, descriptor_block_setters_write_the_halves_the_size_has) {
  static const struct {
    void (*set)(super_block*, u8*, u64);
    u64 (*get)(super_block*, const u8*);
    u32 hi;
  } fields[] = {
      {ext4_block_bitmap_set, ext4_block_bitmap, bg_block_bitmap_hi},
      {ext4_inode_bitmap_set, ext4_inode_bitmap, bg_inode_bitmap_hi},
      {ext4_inode_table_set, ext4_inode_table, bg_inode_table_hi},
  };
  ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ext4_disk_mount m(img.bytes, img.size);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 saved = sbi->s_desc_size;
  static const u32 sizes[] = {32, 64};
  for (u32 size : sizes) {
    sbi->s_desc_size = size;
    for (const auto& f : fields) {
      u8 gd[64];
      memset(gd, 0xAA, sizeof gd);
      f.set(sb, gd, 0x0000000700000005ull);
      KEXPECT_EQ(f.get(sb, gd), size == 64 ? 0x0000000700000005ull : 5ull);
      KEXPECT_EQ(ext4_le32(gd + f.hi), size == 64 ? 7u : 0xAAAAAAAAu);
    }
  }
  sbi->s_desc_size = saved;
}

// "sb=<n>" at the start of the options mounts from the superblock copy at
// n KiB (any C base), the options going on after it; anything else after
// the number is reported, and a mount the options allow uses the primary
// superblock.
KTEST(ext4_super, superblock_copy_named_by_the_first_option) {
  static const struct {
    const char* options;
    u64 location;
    const char* message;
  } cases[] = {
      {"sb=1025", 1025, nullptr},
      {"sb=0x401,nodelalloc", 1025, nullptr},
      {"nodelalloc", 1, nullptr},
      {"sb=1025x", 1, "Invalid sb= value: sb=1025x"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_groups.img");
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY, c.options);
    if (c.message) KEXPECT(strstr(ktest::log_since(mark), c.message) != nullptr);
    if (c.message && !m.mounted()) continue;
    if (!KEXPECT(m.mounted())) continue;
    ext4_sb_info* sbi = EXT4_SB(m.mnt->mnt_sb);
    KEXPECT_EQ(sbi->s_sb_location, c.location);
    KEXPECT_EQ(sbi->s_sb_buffer->b_blocknr, c.location);  // 1 KiB blocks
  }
}

}  // namespace
}  // namespace zelvo
