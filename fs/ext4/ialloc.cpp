// Inode numbers: where a new inode goes (directories spread over the
// volume, everything else kept near its directory), taking its bit in the
// group's inode bitmap with the descriptor counts, and giving it back.
#include "ext4.h"
#include "mballoc.h"

#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

bool ialloc_test_bit(const u8* map, u32 bit) { return (map[bit >> 3] >> (bit & 7)) & 1; }
void ialloc_set_bit(u8* map, u32 bit) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] | (1u << (bit & 7))); }
void ialloc_clear_bit(u8* map, u32 bit) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] & ~(1u << (bit & 7))); }

// Fills the inode bitmap of a group whose inodes were never used (mke2fs
// left it unwritten): no inode taken, the bits past the group's inodes
// set. Runs under the group lock, which settles who fills it.
void ext4_init_inode_bitmap(super_block* sb, buffer_head* bh) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  memset(bh->b_data, 0, sb->s_blocksize);
  for (u32 bit = sbi->s_inodes_per_group; bit < 8 * sb->s_blocksize; ++bit) ialloc_set_bit(bh->b_data, bit);
  set_buffer_uptodate(bh);
  bh_set(bh, bh_bitmap_uptodate);
}

// The buffer of a group's inode bitmap: read and checked, or only taken
// when the group's bitmap was never written (filled under the lock).
buffer_head* ialloc_bitmap_buffer(super_block* sb, u32 g, const u8* gd, bool uninit) {
  if (!uninit) return ext4_read_inode_bitmap(sb, g);
  u64 block = ext4_inode_bitmap(sb, gd);
  if (!ext4_block_in_volume(EXT4_SB(sb), block, 1)) return nullptr;
  return sb_getblk(sb, block);
}

u32 ialloc_groups_count(ext4_sb_info* sbi) {
  // Pairs with online resize, which publishes new groups after their
  // descriptors.
  u32 n = __atomic_load_n(&sbi->s_groups_count, __ATOMIC_ACQUIRE);
  return n;
}

// log2 of the groups per flex group; 0 without flex groups.
u32 ialloc_flex_bits(super_block* sb) { return EXT4_SB(sb)->s_flex_group_size_log; }

u32 ialloc_free_inodes_of(super_block* sb, u32 group) {
  const u8* gd = ext4_get_group_desc(sb, group, nullptr);
  return gd ? ext4_free_inodes_count(sb, gd) : 0;
}

bool ialloc_has_free_clusters(super_block* sb, u32 group) {
  const u8* gd = ext4_get_group_desc(sb, group, nullptr);
  return gd && ext4_free_group_clusters(sb, gd);
}

}  // namespace

// A snapshot of group g from its descriptor, or with flex_size > 1 of
// flex group g from the totals kept in memory.
void get_orlov_stats(super_block* sb, u32 g, u32 flex_size, orlov_stats* stats) {
  if (flex_size > 1) {
    ext4_flex_group_stats(sb, g, stats);
    return;
  }
  *stats = {};
  const u8* gd = ext4_get_group_desc(sb, g, nullptr);
  if (!gd) return;
  stats->free_inodes = ext4_free_inodes_count(sb, gd);
  stats->free_clusters = ext4_free_group_clusters(sb, gd);
  stats->used_dirs = ext4_used_dirs_count(sb, gd);
}

// A group's inode bitmap, read and checked once per read against its
// checksum; null (reported) when it cannot be read or trusted.
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group) {
  buffer_head* gd_bh;
  const u8* gd = ext4_get_group_desc(sb, group, &gd_bh);
  if (!gd) return nullptr;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 block = ext4_inode_bitmap(sb, gd);
  if (!ext4_block_in_volume(sbi, block, 1)) {
    ext4_error(sb, "Invalid inode bitmap block %llu in block_group %u", static_cast<unsigned long long>(block), group);
    return nullptr;
  }
  buffer_head* bh = sb_getblk(sb, block);
  if (bh && !ext4_bitmap_uptodate(bh)) {
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
      bh_set(bh, bh_bitmap_uptodate);
      unlock_buffer(bh);
    } else {
      bh_clear(bh, BHF_BITMAP_VERIFIED);
      if (bh_submit_read(bh)) {
        brelse(bh);
        bh = nullptr;
      } else {
        bh_set(bh, bh_bitmap_uptodate);
      }
    }
  }
  if (!bh) {
    ext4_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
               static_cast<unsigned long long>(block));
    return nullptr;
  }
  if (bh_test(bh, BHF_BITMAP_VERIFIED)) return bh;
  if (!ext4_inode_bitmap_csum_verify(sb, group, gd, bh, sbi->s_inodes_per_group / 8)) {
    ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group,
               static_cast<unsigned long long>(block));
    brelse(bh);
    return nullptr;
  }
  bh_set(bh, BHF_BITMAP_VERIFIED);
  return bh;
}

u32 ext4_count_free_inodes(super_block* sb) {
  u32 n = 0;
  u32 groups = ialloc_groups_count(EXT4_SB(sb));
  for (u32 g = 0; g < groups; ++g) {
    n += ialloc_free_inodes_of(sb, g);
    cond_resched();
  }
  return n;
}

u32 ext4_count_dirs(super_block* sb) {
  u32 n = 0;
  u32 groups = ialloc_groups_count(EXT4_SB(sb));
  for (u32 g = 0; g < groups; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd) n += ext4_used_dirs_count(sb, gd);
  }
  return n;
}

namespace {

// Where a directory made in the root (or below a directory marked as a
// top of a hierarchy) starts its search: a hash of its name, so that
// unrelated trees go to different parts of the volume.
u32 ialloc_top_dir_start(super_block* sb, const hashed_name* name) {
  u32 start;
  if (name) {
    dx_hash_info h{0, 0, dx_hash_half_md4, EXT4_SB(sb)->s_hash_seed};
    ext4fs_dirhash(name->name, name->len, &h);
    start = h.hash;
  } else {
    get_random_bytes(&start, sizeof start);
  }
  return start;
}

// The last resort: from the parent's group on, a group with at least the
// average of free inodes, then any with a free inode.
int ialloc_fallback_group(super_block* sb, u32 parent_group, u32 freei, u32* group) {
  u32 real = ialloc_groups_count(EXT4_SB(sb));
  u32 avefreei = freei / real;
  for (;;) {
    for (u32 i = 0; i < real; ++i) {
      u32 g = (parent_group + i) % real;
      u32 f = ialloc_free_inodes_of(sb, g);
      if (f && f >= avefreei) {
        *group = g;
        return 0;
      }
    }
    if (!avefreei) return -1;
    avefreei = 0;
  }
}

}  // namespace

int find_group_orlov(super_block* sb, inode* parent, u32* group, u16 mode, const hashed_name* name) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* pi = EXT4_I(parent);
  u32 real = ialloc_groups_count(sbi);
  u32 bits = ialloc_flex_bits(sb);
  u32 flex = 1u << bits;
  u32 ngroups = flex > 1 ? (real + flex - 1) >> bits : real;
  u32 parent_group = pi->i_group >> bits;
  u32 ipg = sbi->s_inodes_per_group;
  // Exact sums: on a small volume the per-CPU slack of a plain read is a
  // good part of a group's inodes, and stale averages send every
  // directory to the fallback.
  u32 freei = static_cast<u32>(percpu_counter_sum_positive(&sbi->s_free_inodes_counter));
  u32 avefreei = freei / ngroups;
  u64 freec = static_cast<u64>(percpu_counter_read_positive(&sbi->s_free_clusters_counter));
  u64 avefreec = freec / ngroups;
  u32 ndirs = static_cast<u32>(percpu_counter_sum_positive(&sbi->s_dirs_counter));
  orlov_stats stats;
  bool found = false;
  u32 g = 0;

  bool top = S_ISDIR(mode) &&
             ((sb->s_root && parent == sb->s_root->d_inode) || (pi->i_inode_flags & inode_flag_topdir));
  if (top) {
    // The qualifying group with the fewest directories.
    u32 start = ialloc_top_dir_start(sb, name) % ngroups;
    u32 best = ipg;
    for (u32 i = 0; i < ngroups; ++i) {
      u32 c = (start + i) % ngroups;
      get_orlov_stats(sb, c, flex, &stats);
      if (!stats.free_inodes || stats.used_dirs >= best || stats.free_inodes < avefreei ||
          stats.free_clusters < avefreec)
        continue;
      g = c;
      best = stats.used_dirs;
      found = true;
    }
  } else {
    // Near the parent: the first group from its last child's on that is
    // neither crowded with directories nor short of space.
    u32 max_dirs = ndirs / ngroups + ipg / 16;
    s64 min_inodes = static_cast<s64>(avefreei) - static_cast<s64>(ipg) * flex / 4;
    if (min_inodes < 1) min_inodes = 1;
    s32 min_clusters = static_cast<s32>(avefreec - static_cast<u64>(sbi->s_clusters_per_group) * flex / 4);
    u64 min_c = static_cast<u64>(static_cast<s64>(min_clusters));
    u32 start = pi->i_alloc_group_hint != ~0u ? pi->i_alloc_group_hint >> bits : parent_group;
    for (u32 i = 0; i < ngroups && !found; ++i) {
      u32 c = (start + i) % ngroups;
      get_orlov_stats(sb, c, flex, &stats);
      if (stats.used_dirs >= max_dirs || stats.free_inodes < static_cast<u64>(min_inodes) ||
          stats.free_clusters < min_c)
        continue;
      g = c;
      found = true;
    }
  }
  if (found) {
    if (flex == 1) {
      *group = g;
      return 0;
    }
    // The first member of the flex group with a free inode.
    for (u32 i = g * flex; i < g * flex + flex && i < real; ++i) {
      if (ialloc_free_inodes_of(sb, i)) {
        *group = i;
        return 0;
      }
    }
  }
  return ialloc_fallback_group(sb, pi->i_group, freei, group);
}

namespace {

// With flex groups: the first group of the parent's flex group with a
// free inode, then of the flex group its last child went to; else the
// placement of a directory below it decides, from the next flex group.
int find_group_flex_other(super_block* sb, inode* parent, u32* group, u16 mode) {
  ext4_incore_inode* pi = EXT4_I(parent);
  u32 real = ialloc_groups_count(EXT4_SB(sb));
  u32 flex = 1u << ialloc_flex_bits(sb);
  u32 pg = pi->i_group & ~(flex - 1);
  for (int round = 0; round < 2; ++round) {
    u32 last = pg + flex < real ? pg + flex : real;
    for (u32 g = pg; g < last; ++g) {
      if (ialloc_free_inodes_of(sb, g)) {
        *group = g;
        return 0;
      }
    }
    if (round || pi->i_alloc_group_hint == ~0u) break;
    pg = pi->i_alloc_group_hint & ~(flex - 1);
  }
  *group = pg + flex > real ? 0 : pg + flex;
  return find_group_orlov(sb, parent, group, mode, nullptr);
}

}  // namespace

int find_group_other(super_block* sb, inode* parent, u32* group, u16 mode) {
  if (ialloc_flex_bits(sb)) return find_group_flex_other(sb, parent, group, mode);
  u32 real = ialloc_groups_count(EXT4_SB(sb));
  u32 pg = EXT4_I(parent)->i_group;
  *group = pg;
  if (pg < real && ialloc_free_inodes_of(sb, pg) && ialloc_has_free_clusters(sb, pg)) return 0;
  // Hashed probes at growing distances, so that the files of unrelated
  // directories do not all pile into the same neighbouring groups.
  u32 h = (pg + static_cast<u32>(parent->i_ino)) % real;
  for (u32 i = 1; i < real; i <<= 1) {
    h += i;
    if (h >= real) h -= real;
    if (ialloc_free_inodes_of(sb, h) && ialloc_has_free_clusters(sb, h)) {
      *group = h;
      return 0;
    }
  }
  // Any free inode, space or not.
  for (u32 i = 0; i < real; ++i) {
    u32 g = (pg + 1 + i) % real;
    if (ialloc_free_inodes_of(sb, g)) {
      *group = g;
      return 0;
    }
  }
  return -1;
}

namespace {

// Moves the volume's and the flex group's counts by one inode of group g
// (delta -1 taken, +1 given back), after the descriptor moved.
void ialloc_count(super_block* sb, u32 g, s32 delta, bool dir) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  percpu_counter_add(&sbi->s_free_inodes_counter, delta);
  if (dir) percpu_counter_add(&sbi->s_dirs_counter, -delta);
  ext4_flex_counts_add(sb, g, 0, delta, dir ? -delta : 0);
}

// A creation without a handle gets one only once a group offers a clear
// bit from start on: 1 with the handle started, 0 when there is none, else
// the error of the start.
int ialloc_start_handle(super_block* sb, const u8* bitmap, bool uninit, u32 start, ext4_ialloc_handle* handle) {
  u32 n = EXT4_SB(sb)->s_inodes_per_group;
  u32 bit = start;
  // A bitmap never written has every inode free; it is filled later.
  if (!uninit)
    while (bit < n && ialloc_test_bit(bitmap, bit)) ++bit;
  if (bit >= n) return 0;
  jbd2_journal_handle* h = __ext4_journal_start_sb(sb, handle->line, handle->type, handle->credits);
  if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
  handle->h = h;
  return 1;
}

// Takes the first clear bit from start on in the group's bitmap, with the
// descriptor's counts; 0 when the group has none, -EIO when its bitmap or
// descriptor is unusable, else the 1-based index in the group.
s64 ialloc_take_in_group(super_block* sb, u32 g, u32 start, bool dir, ext4_ialloc_handle* handle) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, g, &gd_bh));
  if (!gd) return -EIO;
  if (!ext4_free_inodes_count(sb, gd)) return 0;
  bool counts_unused = ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum);
  // The background zeroing of the group's inode table waits while an
  // inode is placed (itable_init.cpp).
  rw_semaphore* alloc_sem = &ext4_get_group_info(sb, g)->alloc_sem;
  down_read(alloc_sem);
  bool uninit = ext4_le16(gd + bg_flags) & bg_inode_uninit;
  buffer_head* bh = ialloc_bitmap_buffer(sb, g, gd, uninit);
  // A group whose block bitmap was never written gets it with its first
  // inode: the bitmap (built in memory) is read before the lock is taken.
  buffer_head* block_bh = nullptr;
  u32 clusters_after_init = 0;
  if (bh && counts_unused && (ext4_le16(gd + bg_flags) & bg_block_uninit)) {
    block_bh = ext4_read_block_bitmap(sb, g);
    if (!block_bh) {
      brelse(bh);
      bh = nullptr;
    } else {
      clusters_after_init = ext4_free_clusters_after_init(sb, g, gd);
    }
  }
  if (!bh) {
    up_read(alloc_sem);
    return -EIO;
  }
  int err = handle->h ? 1 : ialloc_start_handle(sb, bh->b_data, uninit, start, handle);
  if (err <= 0) {
    brelse(block_bh);
    brelse(bh);
    up_read(alloc_sem);
    return err;
  }
  err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (!err && block_bh) err = ext4_journal_get_write_access(sb, block_bh);
  if (err) {
    brelse(block_bh);
    brelse(bh);
    up_read(alloc_sem);
    return err;
  }
  bool block_init = false;
  s64 clusters_moved = 0;
  s64 taken = 0;
  u32 reserved = 0;
  ext4_lock_group(sb, g);
  // Another creator may have filled the bitmap and taken an inode since.
  uninit = ext4_le16(gd + bg_flags) & bg_inode_uninit;
  if (uninit) ext4_init_inode_bitmap(sb, bh);
  for (u32 bit = start; bit < sbi->s_inodes_per_group; ++bit) {
    if (ialloc_test_bit(bh->b_data, bit)) continue;
    if (g == 0 && bit + 1 < sbi->s_first_inode) {
      // A reserved inode is never handed out, whatever its bit says.
      reserved = bit + 1;
      break;
    }
    ialloc_set_bit(bh->b_data, bit);
    taken = bit + 1;
    break;
  }
  if (taken) {
    if (uninit) ext4_put_le16(gd + bg_flags, static_cast<u16>(ext4_le16(gd + bg_flags) & ~bg_inode_uninit));
    ext4_free_inodes_set(sb, gd, ext4_free_inodes_count(sb, gd) - 1);
    if (dir) ext4_used_dirs_set(sb, gd, ext4_used_dirs_count(sb, gd) + 1);
    if (counts_unused) {
      u32 used = uninit ? 0 : sbi->s_inodes_per_group - ext4_itable_unused_count(sb, gd);
      if (taken > used) ext4_itable_unused_set(sb, gd, sbi->s_inodes_per_group - static_cast<u32>(taken));
    }
    if (block_bh && (ext4_le16(gd + bg_flags) & bg_block_uninit)) {
      ext4_put_le16(gd + bg_flags, static_cast<u16>(ext4_le16(gd + bg_flags) & ~bg_block_uninit));
      clusters_moved = static_cast<s64>(clusters_after_init) - ext4_free_group_clusters(sb, gd);
      ext4_free_group_clusters_set(sb, gd, clusters_after_init);
      ext4_block_bitmap_csum_set(sb, gd, block_bh->b_data);
      block_init = true;
    }
    ext4_inode_bitmap_csum_set(sb, gd, bh->b_data);
    ext4_group_desc_csum_set(sb, g, gd);
  }
  ext4_unlock_group(sb, g);
  if (block_init) ext4_dirty_metadata(sb, nullptr, block_bh);
  brelse(block_bh);
  if (reserved) ext4_error(sb, "reserved inode found cleared - inode=%u", reserved);
  if (taken) {
    ialloc_count(sb, g, -1, dir);
    if (clusters_moved) {
      percpu_counter_add(&sbi->s_free_clusters_counter, clusters_moved);
      ext4_flex_counts_add(sb, g, clusters_moved, 0, 0);
    }
    ext4_dirty_metadata(sb, nullptr, bh);
    ext4_dirty_metadata(sb, nullptr, gd_bh);
  }
  brelse(bh);
  up_read(alloc_sem);
  return taken;
}

}  // namespace

u32 ext4_take_inode(super_block* sb, u32 group, u32 start_bit, bool dir, ext4_ialloc_handle* handle, int* err) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ngroups = ialloc_groups_count(sbi);
  for (u32 pass = 0; pass < ngroups; ++pass) {
    s64 taken = ialloc_take_in_group(sb, group, start_bit, dir, handle);
    if (taken < 0) {
      *err = static_cast<int>(taken);
      return 0;
    }
    if (taken) {
      *err = 0;
      return group * sbi->s_inodes_per_group + static_cast<u32>(taken);
    }
    group = group + 1 < ngroups ? group + 1 : 0;
    start_bit = 0;
  }
  *err = -ENOSPC;
  return 0;
}

void ext4_free_inode(jbd2_journal_handle*, inode* inode) {
  super_block* sb = inode->i_sb;
  u32 ino = inode->i_ino;
  bool dir = S_ISDIR(inode->i_mode);
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (ino < sbi->s_first_inode || ino > sbi->s_inode_count) {
    ext4_error(sb, "reserved or nonexistent inode %u", ino);
    return;
  }
  u32 g = (ino - 1) / sbi->s_inodes_per_group;
  u32 bit = (ino - 1) % sbi->s_inodes_per_group;
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, g, &gd_bh));
  // The number stays taken: without its descriptor nothing can be counted.
  if (!gd) {
    ext4_std_error(sb, -ESRCH);
    return;
  }
  buffer_head* bh = ext4_read_inode_bitmap(sb, g);
  if (!bh) return;
  int err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (err) {
    ext4_std_error(sb, err);
    brelse(bh);
    return;
  }
  ext4_lock_group(sb, g);
  bool was_set = ialloc_test_bit(bh->b_data, bit);
  if (was_set) {
    ialloc_clear_bit(bh->b_data, bit);
    ext4_free_inodes_set(sb, gd, ext4_free_inodes_count(sb, gd) + 1);
    if (dir) ext4_used_dirs_set(sb, gd, ext4_used_dirs_count(sb, gd) - 1);
    ext4_inode_bitmap_csum_set(sb, gd, bh->b_data);
    ext4_group_desc_csum_set(sb, g, gd);
  }
  ext4_unlock_group(sb, g);
  if (was_set) {
    ialloc_count(sb, g, 1, dir);
    ext4_dirty_metadata(sb, nullptr, bh);
    ext4_dirty_metadata(sb, nullptr, gd_bh);
  } else {
    ext4_error(sb, "bit already cleared for inode %u", ino);
  }
  brelse(bh);
}

}  // namespace zelvo
