// The allocator's view of each group: a summary record, and a bitmap copy
// with its buddy (free space indexed by aligned power-of-two chunks) held
// in the page cache of an internal inode. Block 2g of that inode is the
// bitmap copy of group g and block 2g+1 its buddy; pages are built on first
// use and rebuilt, after the memory manager dropped them, from the on-disk
// bitmap plus everything only the allocator knows (preallocations, frees
// waiting for their commit).
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/swap.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "mballoc.h"

namespace zelvo {

namespace {

const address_space_operations ext4_mb_buddy_aops = {};

u32 blocks_per_page(super_block* sb) { return PAGE_SIZE >> sb->s_blocksize_bits; }
u32 page_of(super_block* sb, u32 block) { return block / blocks_per_page(sb); }

}  // namespace

// ---- Bit runs ----

u32 mb_find_next_zero_bit(const u8* map, u32 max, u32 from) {
  while (from < max) {
    if ((from & 7) == 0 && map[from >> 3] == 0xFF) {
      from += 8;
      continue;
    }
    if (!mb_test_bit(from, map)) return from;
    from++;
  }
  return max;
}

u32 mb_find_next_bit(const u8* map, u32 max, u32 from) {
  while (from < max) {
    if ((from & 7) == 0 && map[from >> 3] == 0) {
      from += 8;
      continue;
    }
    if (mb_test_bit(from, map)) return from;
    from++;
  }
  return max;
}

void ext4_set_bits(u8* map, u32 first, u32 count) {
  u32 end = first + count;
  while (first < end) {
    if ((first & 31) == 0 && end - first >= 32) {
      memset(map + (first >> 3), 0xFF, 4);
      first += 32;
      continue;
    }
    mb_set_bit(first++, map);
  }
}

void mb_clear_bits(u8* map, u32 first, u32 count) {
  u32 end = first + count;
  while (first < end) {
    if ((first & 31) == 0 && end - first >= 32) {
      memset(map + (first >> 3), 0, 4);
      first += 32;
      continue;
    }
    mb_clear_bit(first++, map);
  }
}

// ---- Group records and locks ----

ext4_groupinfo* ext4_get_group_info(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  return sbi->group_info[group >> sbi->s_desc_per_block_bits][group & (sbi->s_desc_per_block - 1)];
}

// Groups share eight locks; contention is estimated from whether the lock
// was free at the first try, so that busy volumes skip some preallocation
// decisions.
void ext4_lock_group(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  spinlock* lock = &sbi->group_locks[group % 8];
  if (spin_trylock(lock)) {
    if (__atomic_load_n(&sbi->group_lock_contention, __ATOMIC_RELAXED) > 0)
      __atomic_fetch_sub(&sbi->group_lock_contention, 1, __ATOMIC_RELAXED);
    return;
  }
  if (__atomic_load_n(&sbi->group_lock_contention, __ATOMIC_RELAXED) < 8)
    __atomic_fetch_add(&sbi->group_lock_contention, 1, __ATOMIC_RELAXED);
  spin_lock(lock);
}

void ext4_unlock_group(super_block* sb, u32 group) { spin_unlock(&EXT4_SB(sb)->group_locks[group % 8]); }

// The error report may remount or abort the journal, which sleeps: the
// group lock is dropped around it.
void __ext4_grp_locked_error(const char* function, u32 line, super_block* sb, u32 group, const char* fmt, ...) {
  char text[200];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  ext4_unlock_group(sb, group);
  __ext4_error(sb, function, line, "group %u, %s", group, text);
  ext4_lock_group(sb, group);
}

u32 ext4_group_clusters(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (group + 1 < sbi->s_groups_count) return sbi->s_clusters_per_group;
  u64 blocks = ext4_blocks_count(sbi) - sbi->s_first_data_block - static_cast<u64>(group) * sbi->s_blocks_per_group;
  // A resize counts the blocks of groups it is about to add first.
  if (blocks > sbi->s_blocks_per_group) return sbi->s_clusters_per_group;
  return static_cast<u32>((blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
}

u64 ext4_group_first_block(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  return sbi->s_first_data_block + static_cast<u64>(group) * sbi->s_blocks_per_group;
}

int ext4_mb_add_groupinfo(super_block* sb, u32 group, const u8* gd) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 slot = group >> sbi->s_desc_per_block_bits;
  if ((group & (sbi->s_desc_per_block - 1)) == 0) {
    sbi->group_info[slot] =
        static_cast<ext4_groupinfo**>(kzalloc(sbi->s_desc_per_block * sizeof(ext4_groupinfo*), GFP_NOFS));
    if (!sbi->group_info[slot]) {
      printk(KERN_ERR "can't allocate mem for a buddy group\n");
      return -ENOMEM;
    }
  }
  auto* grp = static_cast<ext4_groupinfo*>(kmem_cache_zalloc(ext4_groupinfo_cache(sb), GFP_NOFS));
  if (!grp) {
    printk(KERN_ERR "can't allocate buddy mem\n");
    return -ENOMEM;
  }
  grp->state = 1u << group_need_init;
  // A group whose bitmap was never initialised has all but its metadata
  // free.
  if (gd)
    grp->free_clusters = static_cast<s32>((ext4_le16(gd + bg_flags) & bg_block_uninit)
                                              ? ext4_free_clusters_after_init(sb, group, gd)
                                              : ext4_free_group_clusters(sb, gd));
  INIT_LIST_HEAD(&grp->prealloc_list);
  grp->pending_free_root.rb_node = nullptr;
  init_rwsem(&grp->alloc_sem);
  grp->largest_free_order = -1;
  sbi->group_info[slot][group & (sbi->s_desc_per_block - 1)] = grp;
  return 0;
}

// Makes room in the table of group records for ngroups groups (a volume
// growing while mounted). The old table goes once no allocator can still
// be reading it.
int ext4_mb_alloc_groupinfo(super_block* sb, u32 ngroups) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 slots = (ngroups + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits;
  if (slots <= sbi->group_info_size) return 0;
  auto* table = static_cast<ext4_groupinfo***>(kzalloc(slots * sizeof(ext4_groupinfo**), GFP_NOFS));
  if (!table) {
    printk(KERN_ERR "can't allocate buddy meta group\n");
    return -ENOMEM;
  }
  ext4_groupinfo*** old = sbi->group_info;
  memcpy(table, old, sbi->group_info_size * sizeof(ext4_groupinfo**));
  __atomic_store_n(&sbi->group_info, table, __ATOMIC_RELEASE);
  sbi->group_info_size = slots;
  synchronize_rcu();
  kfree(old);
  return 0;
}

int ext4_mb_init(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 b = sb->s_blocksize_bits;
  if (b + 2 > mb_max_orders) return -EINVAL;
  // The record caches are made with the first volume and live on.
  int err = ext4_init_mballoc();
  if (!err) err = ext4_groupinfo_create_slab(b);
  if (err) return err;
  sbi->buddy_max[0] = 8u << b;
  u32 offset = 0;
  for (u32 k = 1; k <= b + 1; ++k) {
    sbi->buddy_offsets[k] = static_cast<u16>(offset);
    sbi->buddy_max[k] = (4u << b) >> (k - 1);
    if (k <= b) offset += 1u << (b - k);
  }
  sbi->mb_max_to_scan = 200;
  sbi->mb_min_to_scan = 10;
  sbi->mb_order2_req = 2;
  sbi->mb_stream_req = 16;
  u32 prealloc = 512 >> sbi->s_cluster_bits;
  sbi->mb_group_prealloc = prealloc > 32 ? prealloc : 32;
  spin_lock_init(&sbi->sb_misc_lock);
  spin_lock_init(&sbi->stats_lock);
  for (auto& l : sbi->group_locks) spin_lock_init(&l);
  if (ext4_mb_init_locality_groups(sb)) return -ENOMEM;
  u32 slots = (sbi->s_groups_count + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits;
  sbi->group_info = static_cast<ext4_groupinfo***>(kzalloc(slots * sizeof(ext4_groupinfo**), GFP_NOFS));
  if (!sbi->group_info) {
    printk(KERN_ERR "can't allocate buddy meta group\n");
    ext4_mb_release_locality_groups(sb);
    return -ENOMEM;
  }
  sbi->group_info_size = slots;
  sbi->buddy_cache = new_inode_pseudo(sb);
  if (!sbi->buddy_cache) {
    ext4_mb_release(sb);
    return -ENOMEM;
  }
  sbi->buddy_cache->i_ino = 1;
  set_nlink(sbi->buddy_cache, 1);
  sbi->buddy_cache->i_mapping->a_ops = &ext4_mb_buddy_aops;
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    err = ext4_mb_add_groupinfo(sb, g, ext4_get_group_desc(sb, g, nullptr));
    if (err) {
      ext4_mb_release(sb);
      return err;
    }
  }
  ext4_mb_proc_init(sb);
  return 0;
}

namespace {

// Frees the journal never committed (it was released first, so none of
// their callbacks can still run) go with the buddies, and so do the pins
// they held on their group's pages.
void drop_pending_frees(super_block* sb, u32 group, ext4_groupinfo* grp) {
  if (RB_EMPTY_ROOT(&grp->pending_free_root)) return;
  rb_free_all(&grp->pending_free_root,
              [](rb_node* n) { kmem_cache_free(ext4_free_data_cachep, rb_entry(n, ext4_free_data, fd_tree_node)); });
  address_space* mapping = EXT4_SB(sb)->buddy_cache->i_mapping;
  for (u32 block = 2 * group; block < 2 * group + 2; ++block) {
    page* pg = find_get_page(mapping, page_of(sb, block));
    if (!pg) continue;
    page_cache_release(pg);
    page_cache_release(pg);
  }
}

}  // namespace

void ext4_mb_release(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi || !sbi->group_info) return;
  ext4_mb_proc_release(sb);
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    ext4_groupinfo** table = sbi->group_info[g >> sbi->s_desc_per_block_bits];
    ext4_groupinfo* grp = table ? table[g & (sbi->s_desc_per_block - 1)] : nullptr;
    if (!grp) continue;
    // What is left belongs to no one now: the space was never written
    // to the on-disk bitmap, so dropping the records returns it.
    while (!list_empty(&grp->prealloc_list)) {
      auto* pa = list_first_entry(&grp->prealloc_list, ext4_prealloc_space, pa_group_link);
      list_del(&pa->pa_group_link);
      kmem_cache_free(ext4_pspace_cachep, pa);
    }
    drop_pending_frees(sb, g, grp);
    kmem_cache_free(ext4_groupinfo_cache(sb), grp);
  }
  for (u32 i = 0; i < sbi->group_info_size; ++i) kfree(sbi->group_info[i]);
  kfree(sbi->group_info);
  sbi->group_info = nullptr;
  sbi->group_info_size = 0;
  if (sbi->buddy_cache) {
    truncate_inode_pages(sbi->buddy_cache->i_mapping, 0);
    iput(sbi->buddy_cache);
    sbi->buddy_cache = nullptr;
  }
  ext4_mb_release_locality_groups(sb);
  if (sbi->mb_stats) {
    ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", sbi->stat_blocks, sbi->stat_reqs,
             sbi->stat_success);
    ext4_msg(sb, KERN_INFO, "mballoc: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
             sbi->stat_extents_scanned, sbi->stat_goal_hits, sbi->stat_2n_hits, sbi->stat_breaks, sbi->stat_lost);
    ext4_msg(sb, KERN_INFO, "mballoc: %lu generated and it took %llu",
             static_cast<unsigned long>(sbi->stat_buddies_generated),
             static_cast<unsigned long long>(sbi->stat_generation_time));
    ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", sbi->stat_preallocated, sbi->stat_discarded);
  }
}

// ---- Building ----

void ext4_mb_generate_buddy(super_block* sb, u8* buddy, u8* bitmap, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  u32 b = sb->s_blocksize_bits;
  u32 max = ext4_group_clusters(sb, group);
  u32 i = mb_find_next_zero_bit(bitmap, max, 0);
  grp->first_free = static_cast<s32>(i);
  u32 free = 0;
  while (i < max) {
    u32 first = i;
    i = mb_find_next_bit(bitmap, max, i);
    u32 len = i - first;
    grp->fragments++;
    free += len;
    while (len) {
      u32 align = static_cast<u32>(__builtin_ctz(first | (1u << (b + 1))));
      u32 fit = 31 - static_cast<u32>(__builtin_clz(len));
      u32 k = align < fit ? align : fit;
      grp->order_counts[k]++;
      if (k > 0) mb_clear_bit(first >> k, buddy + sbi->buddy_offsets[k]);
      first += 1u << k;
      len -= 1u << k;
    }
    if (i < max) i = mb_find_next_zero_bit(bitmap, max, i);
  }
  if (free != static_cast<u32>(grp->free_clusters)) {
    ext4_grp_locked_error(sb, group, "%u clusters in bitmap, %u in gd", free, static_cast<u32>(grp->free_clusters));
    grp->free_clusters = static_cast<s32>(free);
  }
  grp->largest_free_order = -1;
  for (int k = static_cast<int>(b) + 1; k >= 0; --k)
    if (grp->order_counts[k] > 0) {
      grp->largest_free_order = k;
      break;
    }
  mb_group_clear(grp, group_need_init);
  spin_lock(&sbi->stats_lock);
  sbi->stat_buddies_generated++;
  spin_unlock(&sbi->stats_lock);
}

namespace {

// The bitmap copy of a group: the on-disk bitmap, plus clusters beyond the
// group's end, preallocated clusters and frees not yet committed.
void fill_bitmap_copy(super_block* sb, u32 group, u8* copy, buffer_head* bh) {
  u32 bits = 8u << sb->s_blocksize_bits;
  u32 max = ext4_group_clusters(sb, group);
  ext4_lock_group(sb, group);
  memcpy(copy, bh->b_data, sb->s_blocksize);
  if (max < bits) ext4_set_bits(copy, max, bits - max);
  ext4_mb_generate_from_pa(sb, copy, group);
  ext4_mb_generate_from_pending(sb, copy, group);
  ext4_unlock_group(sb, group);
}

void fill_buddy(super_block* sb, u32 group, u8* buddy, u8* bitmap) {
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  ext4_lock_group(sb, group);
  grp->fragments = 0;
  memset(grp->order_counts, 0, sizeof grp->order_counts);
  memset(buddy, 0xFF, sb->s_blocksize);
  ext4_mb_generate_buddy(sb, buddy, bitmap, group);
  ext4_unlock_group(sb, group);
}

// Bitmap copies one page of the buddy cache can hold (1 KiB blocks).
constexpr u32 max_bitmaps_per_page = PAGE_SIZE / 2048 ? PAGE_SIZE / 2048 : 1;

// Whether block i of the page still needs building: all of them in a new
// page; in a page already filled, those of groups a resize added since.
bool needs_fill(super_block* sb, page* pg, u32 i, bool was_uptodate) {
  u32 group = (pg->index * blocks_per_page(sb) + i) / 2;
  if (group >= EXT4_SB(sb)->s_groups_count) return false;
  return !was_uptodate || mb_group_test(ext4_get_group_info(sb, group), group_need_init);
}

// Reads the on-disk bitmaps of the page's bitmap copies: every read is
// started before the first is waited for.
int read_page_bitmaps(super_block* sb, page* pg, bool was_uptodate, buffer_head** bhs) {
  u32 per_page = blocks_per_page(sb);
  for (u32 i = 0; i < per_page; i += 2) {
    if ((pg->index * per_page + i) & 1 || !needs_fill(sb, pg, i, was_uptodate)) continue;
    bhs[i / 2] = ext4_read_block_bitmap_nowait(sb, (pg->index * per_page + i) / 2);
    if (!bhs[i / 2]) return -ENOMEM;
  }
  for (u32 i = 0; i < per_page; i += 2)
    if (bhs[i / 2] && ext4_wait_block_bitmap(sb, (pg->index * per_page + i) / 2, bhs[i / 2])) return -EIO;
  return 0;
}

// Fills one locked page of the buddy cache: the bitmap copies and buddies
// of the blocks it holds. bitmap is the copy of the group whose buddy this
// page holds when that copy lies in another page.
int ext4_mb_init_cache(page* pg, u8* bitmap) {
  inode* cache = page_mapping_cache(pg)->host;
  super_block* sb = cache->i_sb;
  u32 per_page = blocks_per_page(sb);
  u8* data = static_cast<u8*>(page_address(pg));
  bool was_uptodate = PageUptodate(pg);
  buffer_head* bhs[max_bitmaps_per_page] = {};
  int err = read_page_bitmaps(sb, pg, was_uptodate, bhs);
  for (u32 i = 0; i < per_page && !err; ++i) {
    if (!needs_fill(sb, pg, i, was_uptodate)) continue;
    u32 block = pg->index * per_page + i;
    u8* at = data + (i << sb->s_blocksize_bits);
    if ((block & 1) == 0) {
      fill_bitmap_copy(sb, block / 2, at, bhs[i / 2]);
      bitmap = at;
    } else if (bitmap) {
      fill_buddy(sb, block / 2, at, bitmap);
      bitmap = nullptr;
    } else {
      err = -EIO;
    }
  }
  for (buffer_head* bh : bhs) brelse(bh);
  if (!err) SetPageUptodate(pg);
  return err;
}

u8* block_in(super_block* sb, page* pg, u32 block) {
  return static_cast<u8*>(page_address(pg)) + ((block % blocks_per_page(sb)) << sb->s_blocksize_bits);
}

// The page holding block of the buddy cache, filled and referenced.
page* get_cache_page(super_block* sb, u32 block, u8* bitmap, int* err) {
  address_space* mapping = EXT4_SB(sb)->buddy_cache->i_mapping;
  page* pg = find_get_page(mapping, page_of(sb, block));
  if (pg && PageUptodate(pg)) return pg;
  if (pg) page_cache_release(pg);
  pg = find_or_create_page(mapping, page_of(sb, block), GFP_NOFS);
  if (!pg) {
    *err = -EIO;
    return nullptr;
  }
  if (!PageUptodate(pg)) {
    *err = ext4_mb_init_cache(pg, bitmap);
    if (*err) {
      unlock_page(pg);
      page_cache_release(pg);
      return nullptr;
    }
  }
  unlock_page(pg);
  return pg;
}

}  // namespace

int ext4_mb_init_group(super_block* sb, u32 group) {
  ext4_buddy e4b;
  int err = ext4_mb_load_buddy(sb, group, &e4b);
  if (!err) ext4_mb_unload_buddy(&e4b);
  return err;
}

int ext4_mb_load_buddy(super_block* sb, u32 group, ext4_buddy* e4b) {
  e4b->block_bits = static_cast<u16>(sb->s_blocksize_bits);
  e4b->group_info = ext4_get_group_info(sb, group);
  e4b->sb = sb;
  e4b->group = group;
  e4b->bitmap_page = e4b->buddy_page = nullptr;
  e4b->bitmap_data = e4b->buddy_data = nullptr;
  int err = 0;
  // A group never built since mount is built in a fresh page pass, so a
  // page shared with other built groups is filled for this one only.
  if (mb_group_test(e4b->group_info, group_need_init)) {
    address_space* mapping = EXT4_SB(sb)->buddy_cache->i_mapping;
    for (u32 block = 2 * group; block <= 2 * group + 1; ++block) {
      page* pg = find_or_create_page(mapping, page_of(sb, block), GFP_NOFS);
      if (!pg) return -EIO;
      if (mb_group_test(e4b->group_info, group_need_init) || !PageUptodate(pg)) {
        u8* bitmap = block & 1 ? e4b->bitmap_data : nullptr;
        if ((block & 1) && page_of(sb, block) == page_of(sb, block - 1)) bitmap = nullptr;
        err = ext4_mb_init_cache(pg, bitmap);
      }
      if (!err && !(block & 1)) e4b->bitmap_data = block_in(sb, pg, block);
      unlock_page(pg);
      if (err) {
        page_cache_release(pg);
        if (e4b->bitmap_page) page_cache_release(e4b->bitmap_page);
        e4b->bitmap_page = nullptr;
        e4b->bitmap_data = nullptr;
        return err;
      }
      if (!(block & 1)) e4b->bitmap_page = pg;
      else page_cache_release(pg);
    }
    page_cache_release(e4b->bitmap_page);
    e4b->bitmap_page = nullptr;
    e4b->bitmap_data = nullptr;
  }
  e4b->bitmap_page = get_cache_page(sb, 2 * group, nullptr, &err);
  if (!e4b->bitmap_page) return err;
  e4b->bitmap_data = block_in(sb, e4b->bitmap_page, 2 * group);
  bool shared = page_of(sb, 2 * group) == page_of(sb, 2 * group + 1);
  e4b->buddy_page = get_cache_page(sb, 2 * group + 1, shared ? nullptr : e4b->bitmap_data, &err);
  if (!e4b->buddy_page) {
    page_cache_release(e4b->bitmap_page);
    e4b->bitmap_page = nullptr;
    e4b->bitmap_data = nullptr;
    return err;
  }
  e4b->buddy_data = block_in(sb, e4b->buddy_page, 2 * group + 1);
  mark_page_accessed(e4b->bitmap_page);
  mark_page_accessed(e4b->buddy_page);
  return 0;
}

void ext4_mb_unload_buddy(ext4_buddy* e4b) {
  if (e4b->bitmap_page) page_cache_release(e4b->bitmap_page);
  if (e4b->buddy_page) page_cache_release(e4b->buddy_page);
  e4b->bitmap_page = e4b->buddy_page = nullptr;
}

// ---- Operations on a loaded group ----

u8* mb_find_buddy(ext4_buddy* e4b, int order, u32* max) {
  ext4_sb_info* sbi = EXT4_SB(e4b->sb);
  if (order > e4b->block_bits + 1) {
    *max = 0;
    return nullptr;
  }
  if (order == 0) {
    *max = sbi->buddy_max[0];
    return e4b->bitmap_data;
  }
  *max = sbi->buddy_max[order];
  return e4b->buddy_data + sbi->buddy_offsets[order];
}

int mb_find_order_for_block(ext4_buddy* e4b, u32 block) {
  u32 max;
  for (int k = 1; k <= e4b->block_bits + 1; ++k) {
    u8* bb = mb_find_buddy(e4b, k, &max);
    if (!mb_test_bit(block >> k, bb)) return k;
  }
  return 0;
}

int mb_find_extent(ext4_buddy* e4b, u32 block, s32 needed, ext4_free_extent* ex) {
  if (mb_test_bit(block, e4b->bitmap_data)) {
    *ex = {};
    return 0;
  }
  int k = mb_find_order_for_block(e4b, block);
  u32 j = block >> k;
  ex->fe_start = static_cast<s32>(block);
  ex->fe_group = e4b->group;
  ex->fe_len = static_cast<s32>((1u << k) - (block - (j << k)));
  u32 max;
  while (needed > ex->fe_len && mb_find_buddy(e4b, k, &max)) {
    if (j + 1 >= max) break;
    u32 next = (j + 1) << k;
    if (mb_test_bit(next, e4b->bitmap_data)) break;
    k = mb_find_order_for_block(e4b, next);
    j = next >> k;
    ex->fe_len += 1 << k;
  }
  return ex->fe_len;
}

namespace {

void recompute_largest(ext4_buddy* e4b) {
  ext4_groupinfo* grp = e4b->group_info;
  grp->largest_free_order = -1;
  for (int k = e4b->block_bits + 1; k >= 0; --k)
    if (grp->order_counts[k] > 0) {
      grp->largest_free_order = k;
      return;
    }
}

}  // namespace

u32 mb_mark_used(ext4_buddy* e4b, ext4_free_extent* ex) {
  ext4_groupinfo* grp = e4b->group_info;
  ext4_sb_info* sbi = EXT4_SB(e4b->sb);
  u32 start = static_cast<u32>(ex->fe_start);
  u32 len = static_cast<u32>(ex->fe_len);
  grp->free_clusters -= ex->fe_len;
  if (grp->first_free == ex->fe_start) grp->first_free += ex->fe_len;
  bool left_free = start > 0 && !mb_test_bit(start - 1, e4b->bitmap_data);
  bool right_free = start + len < sbi->buddy_max[0] && !mb_test_bit(start + len, e4b->bitmap_data);
  if (left_free && right_free) grp->fragments++;
  else if (!left_free && !right_free) grp->fragments--;
  u32 split = 0;
  u32 cur = start;
  u32 left = len;
  u32 max;
  while (left) {
    int k = mb_find_order_for_block(e4b, cur);
    if ((cur & ((1u << k) - 1)) == 0 && left >= (1u << k)) {
      if (k > 0) mb_set_bit(cur >> k, mb_find_buddy(e4b, k, &max));
      grp->order_counts[k]--;
      cur += 1u << k;
      left -= 1u << k;
      continue;
    }
    if (!split) split = left | (static_cast<u32>(k) << 16);
    mb_set_bit(cur >> k, mb_find_buddy(e4b, k, &max));
    grp->order_counts[k]--;
    u32 p = (cur >> (k - 1)) & ~1u;
    if (k - 1 > 0) {
      u8* lower = mb_find_buddy(e4b, k - 1, &max);
      mb_clear_bit(p, lower);
      mb_clear_bit(p + 1, lower);
    }
    grp->order_counts[k - 1] += 2;
  }
  recompute_largest(e4b);
  ext4_set_bits(e4b->bitmap_data, start, len);
  return split;
}

void mb_free_blocks(inode* inode, ext4_buddy* e4b, u32 first, s32 count) {
  ext4_groupinfo* grp = e4b->group_info;
  super_block* sb = e4b->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 end = first + static_cast<u32>(count);
  bool left_free = first > 0 && !mb_test_bit(first - 1, e4b->bitmap_data);
  bool right_free = end < sbi->buddy_max[0] && !mb_test_bit(end, e4b->bitmap_data);
  for (u32 c = first; c < end; ++c) {
    // A cluster already free is reported and left alone: counting it again
    // would let the buddy offer more space than the group has.
    if (!mb_test_bit(c, e4b->bitmap_data)) {
      ext4_grp_locked_error(sb, e4b->group, "inode %u, block %llu: freeing already freed block (bit %u)",
                 inode ? static_cast<u32>(inode->i_ino) : 0u,
                 static_cast<unsigned long long>(ext4_group_first_block(sb, e4b->group) +
                                                 (static_cast<u64>(c) << sbi->s_cluster_bits)),
                 c);
      continue;
    }
    if (c < static_cast<u32>(grp->first_free)) grp->first_free = static_cast<s32>(c);
    grp->free_clusters++;
    mb_clear_bit(c, e4b->bitmap_data);
    grp->order_counts[0]++;
    u32 p = c;
    u32 max;
    for (int k = 0;; ++k) {
      p &= ~1u;
      u8* cur = mb_find_buddy(e4b, k, &max);
      u8* up = mb_find_buddy(e4b, k + 1, &max);
      if (!up || mb_test_bit(p, cur) || mb_test_bit(p + 1, cur)) break;
      if (k > 0) {
        mb_set_bit(p, cur);
        mb_set_bit(p + 1, cur);
      }
      grp->order_counts[k] -= 2;
      grp->order_counts[k + 1]++;
      mb_clear_bit(p / 2, up);
      p /= 2;
    }
  }
  if (left_free && right_free) grp->fragments--;
  else if (!left_free && !right_free) grp->fragments++;
  recompute_largest(e4b);
}

}  // namespace zelvo
