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
  u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, bitmap, sbi->s_clusters_per_group / 8);
  put_csum(sb, gd, bg_block_bitmap_csum_lo, bg_block_bitmap_csum_hi, 58, c);
}

void ext4_inode_bitmap_csum_set(super_block* sb, u8* gd, const u8* bitmap) {
  if (!ext4_has_metadata_csum(sb)) return;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, bitmap, sbi->s_inodes_per_group / 8);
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

bool ext4_block_bitmap_csum_verify(super_block* sb, u32 group, const u8* gd, buffer_head* bh) {
  if (!ext4_has_metadata_csum(sb)) return true;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, bh->b_data, sbi->s_clusters_per_group / 8);
  return csum_matches(sb, gd, bg_block_bitmap_csum_lo, bg_block_bitmap_csum_hi, 58, c);
}

bool ext4_inode_bitmap_csum_verify(super_block* sb, u32 group, const u8* gd, buffer_head* bh, u32 size) {
  if (!ext4_has_metadata_csum(sb)) return true;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, bh->b_data, size);
  return csum_matches(sb, gd, bg_inode_bitmap_csum_lo, bg_inode_bitmap_csum_hi, 60, c);
}

u32 ext4_num_base_meta_clusters(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  return (ext4_group_overhead_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

namespace {

// Counts the clusters of a group's own bitmaps and inode table beyond its
// base metadata, each cluster once; only blocks that lie in the group.
struct overhead_count {
  super_block* sb;
  u32 group;
  u64 start;
  u32 n;  // clusters counted contiguously from the group's start
  u32 bb = ~0u, ib = ~0u, it = ~0u;  // clusters counted apart from n

  bool in_group(u64 block) const {
    u32 owner;
    ext4_get_group_no_and_offset(sb, block, &owner, nullptr);
    return block >= start && owner == group;
  }
  u32 cluster(u64 block) const { return static_cast<u32>((block - start) >> EXT4_SB(sb)->s_cluster_bits); }
  // A bitmap block: extends the run when it follows it, else recorded.
  void bitmap(u64 block, u32* slot, u32 other) {
    if (!in_group(block)) return;
    u32 c = cluster(block);
    if (c < n || c == other) return;
    if (c == n) n++;
    else *slot = c;
  }
  void table_block(u64 block) {
    if (!in_group(block)) return;
    u32 c = cluster(block);
    if (c < n || c == bb || c == ib || c == it) return;
    if (c != n) it = c;
    n++;
  }
};

}  // namespace

u32 ext4_num_overhead_clusters(super_block* sb, u32 group, const u8* gd) {
  overhead_count oc{sb, group, ext4_group_first_block(sb, group), ext4_num_base_meta_clusters(sb, group)};
  oc.bitmap(ext4_block_bitmap(sb, gd), &oc.bb, ~0u);
  oc.bitmap(ext4_inode_bitmap(sb, gd), &oc.ib, oc.bb);
  u64 table = ext4_inode_table(sb, gd);
  for (u32 i = 0; i < EXT4_SB(sb)->s_itable_blocks_per_group; ++i) oc.table_block(table + i);
  return oc.n + (oc.bb != ~0u) + (oc.ib != ~0u);
}

u32 ext4_free_clusters_after_init(super_block* sb, u32 group, const u8* gd) {
  u32 clusters = ext4_group_clusters(sb, group);
  u32 used = ext4_num_overhead_clusters(sb, group, gd);
  return used < clusters ? clusters - used : 0;
}

void ext4_get_group_no_and_offset(super_block* sb, u64 block, u32* group, u32* offset) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 rel = block - sbi->s_first_data_block;
  if (offset) *offset = static_cast<u32>((rel % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
  if (group) *group = static_cast<u32>(rel / sbi->s_blocks_per_group);
}

u32 ext4_count_free(const u8* bitmap, u32 bytes) {
  u32 used = 0;
  for (u32 i = 0; i < bytes; ++i) used += static_cast<u32>(__builtin_popcount(bitmap[i]));
  return bytes * 8 - used;
}

u64 ext4_count_free_clusters(super_block* sb) {
  u64 free = 0;
  for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd) free += ext4_free_group_clusters(sb, gd);
  }
  return free;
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
bool ext4_has_free_clusters(ext4_sb_info* sbi, s64 n, u32 flags) {
  s64 free = positive(percpu_counter_read(&sbi->s_free_clusters_counter));
  s64 dirty = positive(percpu_counter_read(&sbi->s_dirty_clusters_counter));
  s64 root = static_cast<s64>(reserved_clusters(sbi));
  s64 watermark = static_cast<s64>(percpu_counter_batch) * nr_cpu_ids * 4;
  if (free - (n + root + dirty) < watermark) {
    free = positive(percpu_counter_sum(&sbi->s_free_clusters_counter));
    dirty = positive(percpu_counter_sum(&sbi->s_dirty_clusters_counter));
  }
  if (free >= n + root + dirty) return true;
  // The blocks kept for the reserved-blocks user or group, the superuser
  // and allocations that may dig into them.
  return (may_use_reserved(sbi) || (flags & mb_use_root_blocks)) && free >= n + dirty;
}

int ext4_claim_free_clusters(ext4_sb_info* sbi, s64 n, u32 flags) {
  if (!ext4_has_free_clusters(sbi, n, flags)) return -ENOSPC;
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
