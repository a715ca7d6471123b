// Block groups and their bitmaps as the write side uses them: reading and
// checking bitmaps with their checksums, and descriptor updates. Inodes
// are allocated in ialloc.cpp, blocks by the multi-block allocator
// (mballoc*.cpp).
#include "ext4.h"
#include "../jbd2/jbd2.h"
#include "mballoc.h"
#include "resize.h"

#include <zelvo/capability.h>
#include <zelvo/cpumask.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

namespace {

constexpr u32 bg_block_bitmap_csum_lo = 0x18;
constexpr u32 bg_inode_bitmap_csum_lo = 0x1A;
constexpr u32 bg_block_bitmap_csum_hi = 0x38;
constexpr u32 bg_inode_bitmap_csum_hi = 0x3A;

void put_csum(super_block* sb, u8* gd, u32 lo, u32 hi, u32 hi_min_size, u32 c) {
  ext4_put_le16(gd + lo, static_cast<u16>(c));
  if (EXT4_SB(sb)->s_desc_size >= hi_min_size) ext4_put_le16(gd + hi, static_cast<u16>(c >> 16));
}

bool csum_matches(super_block* sb, const u8* gd, u32 lo, u32 hi, u32 hi_min_size, u32 c) {
  u32 stored = ext4_le16(gd + lo);
  if (EXT4_SB(sb)->s_desc_size >= hi_min_size) stored |= static_cast<u32>(ext4_le16(gd + hi)) << 16;
  else c &= 0xFFFF;
  return stored == c;
}

}  // namespace

void ext4_block_bitmap_csum_set(super_block* sb, u8* gd, const u8* bitmap) {
  if (!ext4_has_metadata_csum(sb)) return;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi->s_checksum_seed, bitmap, sbi->s_clusters_per_group / 8);
  put_csum(sb, gd, bg_block_bitmap_csum_lo, bg_block_bitmap_csum_hi, 58, c);
}

void ext4_inode_bitmap_csum_set(super_block* sb, u8* gd, const u8* bitmap) {
  if (!ext4_has_metadata_csum(sb)) return;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi->s_checksum_seed, bitmap, sbi->s_inodes_per_group / 8);
  put_csum(sb, gd, bg_inode_bitmap_csum_lo, bg_inode_bitmap_csum_hi, 60, c);
}

void ext4_group_desc_csum_set(super_block* sb, u32 group, u8* gd) {
  if (!ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum)) return;
  ext4_put_le16(gd + bg_checksum, ext4_group_desc_csum(sb, group, gd));
}

namespace {

void set_count(super_block* sb, u8* gd, u32 lo, u32 hi, u32 v) {
  ext4_put_le16(gd + lo, static_cast<u16>(v));
  if (EXT4_SB(sb)->s_desc_size >= 64) ext4_put_le16(gd + hi, static_cast<u16>(v >> 16));
}

}  // namespace

void ext4_free_group_clusters_set(super_block* sb, u8* gd, u32 v) { set_count(sb, gd, bg_free_clusters_lo, bg_free_clusters_hi, v); }
void ext4_free_inodes_set(super_block* sb, u8* gd, u32 v) { set_count(sb, gd, bg_free_inodes_lo, bg_free_inodes_hi, v); }
void ext4_used_dirs_set(super_block* sb, u8* gd, u32 v) { set_count(sb, gd, bg_used_dirs_lo, bg_used_dirs_hi, v); }
void ext4_itable_unused_set(super_block* sb, u8* gd, u32 v) {
  set_count(sb, gd, bg_itable_free_tail_lo, bg_itable_free_tail_hi, v);
}

namespace {

// Blocks at the start of a group that hold a superblock copy and
// descriptor blocks (with their reserve), in clusters.
u32 base_meta_clusters(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  return (ext4_group_overhead_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

// Sets the bits of a group's own bitmaps and inode table (those that lie
// in it: with flex groups they may sit elsewhere); the clusters newly set.
u32 mark_group_metadata(super_block* sb, u32 group, const u8* gd, u8* map) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  bool flex = sbi->s_incompat & incompat_flex_bg;
  u32 marked = 0;
  auto mark = [&](u64 block) {
    u32 offset;
    if (flex && ext4_group_of_block(sb, block, &offset) != group) return;
    if (!flex) ext4_group_of_block(sb, block, &offset);
    if (map[offset >> 3] & (1u << (offset & 7))) return;
    map[offset >> 3] = static_cast<u8>(map[offset >> 3] | (1u << (offset & 7)));
    marked++;
  };
  mark(ext4_block_bitmap(sb, gd));
  mark(ext4_inode_bitmap(sb, gd));
  for (u32 i = 0; i < sbi->s_itable_blocks_per_group; ++i) mark(ext4_inode_table(sb, gd) + i);
  return marked;
}

// The block bitmap of a group mke2fs left uninitialised, built in the
// buffer: its metadata in use, the bits past the group's end set. A group
// whose descriptor fails its checksum is made full instead, so that
// nothing is allocated from it.
void init_block_bitmap(super_block* sb, u32 group, u8* gd, u8* map) {
  u32 bits = 8 * sb->s_blocksize;
  if (!ext4_group_desc_csum_verify(sb, group, gd)) {
    ext4_error(sb, "Checksum bad for group %u", group);
    // The volume's and flex group's counts follow the descriptor's.
    s64 clusters = ext4_free_group_clusters(sb, gd);
    s32 inodes = static_cast<s32>(ext4_free_inodes_count(sb, gd));
    ext4_sb_info* sbi = EXT4_SB(sb);
    percpu_counter_sub(&sbi->s_free_clusters_counter, clusters);
    percpu_counter_sub(&sbi->s_free_inodes_counter, inodes);
    ext4_flex_counts_add(sb, group, -clusters, -inodes, 0);
    ext4_free_group_clusters_set(sb, gd, 0);
    ext4_free_inodes_set(sb, gd, 0);
    ext4_itable_unused_set(sb, gd, 0);
    memset(map, 0xFF, sb->s_blocksize);
    ext4_block_bitmap_csum_set(sb, gd, map);
    return;
  }
  memset(map, 0, sb->s_blocksize);
  u32 base = base_meta_clusters(sb, group);
  for (u32 c = 0; c < base; ++c) map[c >> 3] = static_cast<u8>(map[c >> 3] | (1u << (c & 7)));
  mark_group_metadata(sb, group, gd, map);
  for (u32 c = ext4_group_clusters(sb, group); c < bits; ++c) map[c >> 3] = static_cast<u8>(map[c >> 3] | (1u << (c & 7)));
  ext4_block_bitmap_csum_set(sb, gd, map);
  ext4_group_desc_csum_set(sb, group, gd);
}

// The bitmap block, read if it is not in memory; a read (the first, or
// one after a failed write) makes it unverified.
buffer_head* read_bitmap_block(super_block* sb, u64 block) {
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh || bh_uptodate_or_lock(bh)) return bh;
  bh_clear(bh, BHF_BITMAP_VERIFIED);
  if (!bh_submit_read(bh)) return bh;
  brelse(bh);
  return nullptr;
}

// Whether the bitmap in bh matches the checksum its group descriptor keeps
// (on volumes without checksums, always).
bool bitmap_csum_ok(super_block* sb, const u8* gd, buffer_head* bh, bool inode_bitmap) {
  if (!ext4_has_metadata_csum(sb) || bh_test(bh, BHF_BITMAP_VERIFIED)) return true;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 bytes = (inode_bitmap ? sbi->s_inodes_per_group : sbi->s_clusters_per_group) / 8;
  u32 c = ext4_chksum(sbi->s_checksum_seed, bh->b_data, bytes);
  bool ok = inode_bitmap ? csum_matches(sb, gd, bg_inode_bitmap_csum_lo, bg_inode_bitmap_csum_hi, 60, c)
                         : csum_matches(sb, gd, bg_block_bitmap_csum_lo, bg_block_bitmap_csum_hi, 58, c);
  if (ok) bh_set(bh, BHF_BITMAP_VERIFIED);
  return ok;
}

}  // namespace

u32 ext4_free_clusters_after_init(super_block* sb, u32 group, const u8* gd) {
  u8* map = static_cast<u8*>(kzalloc(sb->s_blocksize, GFP_NOFS));
  if (!map) return 0;
  u32 used = base_meta_clusters(sb, group);
  for (u32 c = 0; c < used; ++c) map[c >> 3] = static_cast<u8>(map[c >> 3] | (1u << (c & 7)));
  used += mark_group_metadata(sb, group, gd, map);
  kfree(map);
  u32 clusters = ext4_group_clusters(sb, group);
  return used < clusters ? clusters - used : 0;
}

// A bitmap block of a group, read and checked; null (reported) when it
// cannot be trusted. The block bitmap of a group never initialised is
// built in memory instead; it reaches the disk with the first allocation
// from the group, which clears the group's flag.
buffer_head* ext4_read_bitmap(super_block* sb, u32 group, bool inode_bitmap) {
  buffer_head* gd_bh;
  const u8* gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd) return nullptr;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 block = inode_bitmap ? ext4_inode_bitmap(sb, gd) : ext4_block_bitmap(sb, gd);
  if (!ext4_block_in_volume(sbi, block, 1)) {
    ext4_error(sb, "Invalid %s bitmap block %llu in block_group %u", inode_bitmap ? "inode" : "block",
               static_cast<unsigned long long>(block), group);
    return nullptr;
  }
  if (!inode_bitmap && (ext4_le16(gd + bg_flags) & bg_block_uninit)) {
    buffer_head* bh = sb_getblk(sb, block);
    if (!bh) return nullptr;
    lock_buffer(bh);
    if (!buffer_uptodate(bh)) {
      init_block_bitmap(sb, group, const_cast<u8*>(gd), bh->b_data);
      set_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    return bh;
  }
  buffer_head* bh = read_bitmap_block(sb, block);
  if (!bh) {
    ext4_error(sb, "Cannot read %s bitmap - block_group = %u, %s_bitmap = %llu", inode_bitmap ? "inode" : "block",
               group, inode_bitmap ? "inode" : "block", static_cast<unsigned long long>(block));
    return nullptr;
  }
  if (!bitmap_csum_ok(sb, gd, bh, inode_bitmap)) {
    ext4_error(sb, "Corrupt %s bitmap - block_group = %u", inode_bitmap ? "inode" : "block", group);
    brelse(bh);
    return nullptr;
  }
  return bh;
}

u32 ext4_group_of_block(super_block* sb, u64 block, u32* offset) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 rel = block - sbi->s_first_data_block;
  if (offset) *offset = static_cast<u32>((rel % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
  return static_cast<u32>(rel / sbi->s_blocks_per_group);
}

namespace {

s64 positive(s64 v) { return v < 0 ? 0 : v; }

u64 reserved_clusters(ext4_sb_info* sbi) {
  const u8* es = sbi->s_disk_super;
  u64 blocks = ext4_le32(es + s_reserved_block_count_lo);
  if (sbi->s_incompat & incompat_64bit) blocks |= static_cast<u64>(ext4_le32(es + s_reserved_block_count_hi)) << 32;
  return blocks >> sbi->s_cluster_bits;
}

// The task may dig into the reserved clusters: it is the reserved-blocks
// user, or in their group (when that is not root's), or may override
// resource limits.
bool may_use_reserved(const ext4_sb_info* sbi) {
  if (uid_eq(current_cred()->fsuid, make_kuid(&init_user_ns, sbi->s_reserved_uid))) return true;
  if (sbi->s_reserved_gid && in_group_p(make_kgid(&init_user_ns, sbi->s_reserved_gid))) return true;
  return capable(CAP_SYS_RESOURCE);
}

}  // namespace

// The counters are read without summing while space is plentiful, and
// summed exactly near the mark where their per-CPU drift could matter.
bool ext4_has_free_clusters(ext4_sb_info* sbi, s64 n) {
  s64 free = positive(percpu_counter_read(&sbi->s_free_clusters_counter));
  s64 dirty = positive(percpu_counter_read(&sbi->s_dirty_clusters_counter));
  s64 root = static_cast<s64>(reserved_clusters(sbi));
  s64 watermark = static_cast<s64>(percpu_counter_batch) * nr_cpu_ids * 4;
  if (free - (n + root + dirty) < watermark) {
    free = positive(percpu_counter_sum(&sbi->s_free_clusters_counter));
    dirty = positive(percpu_counter_sum(&sbi->s_dirty_clusters_counter));
  }
  if (free >= n + root + dirty) return true;
  // The blocks kept for the reserved-blocks user or group, and the
  // superuser.
  return may_use_reserved(sbi) && free >= n + dirty;
}

int ext4_claim_free_clusters(ext4_sb_info* sbi, s64 n) {
  if (!ext4_has_free_clusters(sbi, n)) return -ENOSPC;
  percpu_counter_add(&sbi->s_dirty_clusters_counter, n);
  return 0;
}

// Blocks freed by a transaction are reusable once it commits: after
// -ENOSPC a commit may give space back. At most four retries.
bool ext4_should_retry_alloc(super_block* sb, int* retries) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!ext4_has_free_clusters(sbi, 1) || (*retries)++ >= 4 || !sbi->s_journal) return false;
  if (jbd2_journal_current_handle(sbi->s_journal)) return false;
  return ext4_force_commit(sb) == 0;
}

}  // namespace zelvo
