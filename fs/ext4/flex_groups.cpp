// Flex groups: with flex_bg, runs of 1 << s_flex_group_size_log groups
// whose metadata sits together. The inode allocator spreads directories
// over flex groups rather than groups, and reads the free clusters, free
// inodes and directories of a flex group from a record kept in memory
// instead of summing the descriptors of its groups on every choice.
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ext4.h"

namespace zelvo {

namespace {

// Large arrays (a big volume has thousands of flex groups) fall back to
// virtually contiguous memory.
void* flex_array_alloc(size_t size) {
  void* p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
  return p ? p : vzalloc(size);
}

void flex_array_free(void* p) {
  if (is_vmalloc_or_module_addr(p)) vfree(p);
  else kfree(p);
}

u32 round_up_pow2(u32 n) {
  u32 p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

int ext4_alloc_flex_bg_array(super_block* sb, u32 groups) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_flex_group_size_log || !groups) return 0;
  u32 needed = ((groups - 1) >> sbi->s_flex_group_size_log) + 1;
  if (needed <= sbi->s_flex_groups_allocated) return 0;
  u32 records = round_up_pow2(needed);
  size_t size = static_cast<size_t>(records) * sizeof(ext4_flex_group);
  auto* grown = static_cast<ext4_flex_group*>(flex_array_alloc(size));
  if (!grown) {
    ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", static_cast<int>(size / sizeof(ext4_flex_group)));
    return -ENOMEM;
  }
  write_lock(&sbi->s_flex_groups_lock);
  ext4_flex_group* old = sbi->s_flex_groups;
  if (old) memcpy(grown, old, sbi->s_flex_groups_allocated * sizeof(ext4_flex_group));
  sbi->s_flex_groups = grown;
  sbi->s_flex_groups_allocated = records;
  write_unlock(&sbi->s_flex_groups_lock);
  if (old) flex_array_free(old);
  return 0;
}

int ext4_fill_flex_info(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  sbi->s_flex_group_size_log = 0;
  if (!ext4_has_incompat(sb, incompat_flex_bg)) return 0;
  u32 log = sbi->s_disk_super[s_flex_group_size_log];
  // A log of 0 (one group per flex group) or one too large to shift by
  // leaves the volume without flex-group totals.
  if (!log || log > 31) return 0;
  sbi->s_flex_group_size_log = log;
  int err = ext4_alloc_flex_bg_array(sb, sbi->s_groups_count);
  if (err) {
    ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
    return err;
  }
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) continue;
    ext4_flex_counts_add(sb, g, ext4_free_group_clusters(sb, gd), static_cast<s32>(ext4_free_inodes_count(sb, gd)),
                         static_cast<s32>(ext4_used_dirs_count(sb, gd)));
  }
  return 0;
}

void ext4_free_flex_groups(ext4_sb_info* sbi) {
  if (sbi->s_flex_groups) flex_array_free(sbi->s_flex_groups);
  sbi->s_flex_groups = nullptr;
  sbi->s_flex_groups_allocated = 0;
}

void ext4_flex_counts_add(super_block* sb, u32 group, s64 clusters, s32 inodes, s32 dirs) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_flex_group_size_log) return;
  u32 f = group >> sbi->s_flex_group_size_log;
  read_lock(&sbi->s_flex_groups_lock);
  if (f < sbi->s_flex_groups_allocated) {
    ext4_flex_group* fg = &sbi->s_flex_groups[f];
    if (clusters) atomic64_add(clusters, &fg->free_clusters);
    if (inodes) atomic_add(inodes, &fg->free_inodes);
    if (dirs) atomic_add(dirs, &fg->used_dirs);
  }
  read_unlock(&sbi->s_flex_groups_lock);
}

void ext4_flex_group_stats(super_block* sb, u32 f, orlov_stats* stats) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  *stats = {};
  read_lock(&sbi->s_flex_groups_lock);
  if (f < sbi->s_flex_groups_allocated) {
    ext4_flex_group* fg = &sbi->s_flex_groups[f];
    s64 clusters = atomic64_read(&fg->free_clusters);
    s32 inodes = atomic_read(&fg->free_inodes);
    s32 dirs = atomic_read(&fg->used_dirs);
    // Moves between two counts of one allocation may be seen half done.
    stats->free_clusters = clusters > 0 ? static_cast<u64>(clusters) : 0;
    stats->free_inodes = inodes > 0 ? static_cast<u32>(inodes) : 0;
    stats->used_dirs = dirs > 0 ? static_cast<u32>(dirs) : 0;
  }
  read_unlock(&sbi->s_flex_groups_lock);
}

}  // namespace zelvo
