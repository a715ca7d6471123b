// Growing a mounted volume: the checks and the plan. Filling up the last
// group, checking a group the caller laid out, and growing to a block
// count in batches of groups laid out here, converting the volume to
// per-meta-group descriptor blocks when the reserve for the classic table
// is missing or used up. The batches themselves are added by
// resize_batch.cpp.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "mballoc.h"
#include "resize.h"

namespace zelvo {

namespace {



u64 reserved_count(super_block* sb) {
  const u8* es = EXT4_SB(sb)->s_disk_super;
  u64 r = ext4_le32(es + s_reserved_block_count_lo);
  if (ext4_has_incompat(sb, incompat_64bit)) r |= static_cast<u64>(ext4_le32(es + s_reserved_block_count_hi)) << 32;
  return r;
}

void put_count(super_block* sb, u32 lo, u32 hi, u64 v) {
  u8* es = EXT4_SB(sb)->s_disk_super;
  ext4_put_le32(es + lo, static_cast<u32>(v));
  if (ext4_has_incompat(sb, incompat_64bit)) ext4_put_le32(es + hi, static_cast<u32>(v >> 32));
}

bool in_range(u64 b, u64 first, u64 count) { return b >= first && b < first + count; }

}  // namespace

void ext4_set_blocks_count(super_block* sb, u64 n) {
  put_count(sb, s_block_count_lo, s_block_count_hi, n);
  EXT4_SB(sb)->s_block_count = n;
}

void ext4_set_reserved_count(super_block* sb, u64 n) {
  put_count(sb, s_reserved_block_count_lo, s_reserved_block_count_hi, n);
}

u64 ext4_reserved_count(super_block* sb) { return reserved_count(sb); }

// ---- Begin and end ----

int ext4_resize_begin(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  if (sbi->s_mount_state & fs_state_error) {
    ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed\n");
    return -EPERM;
  }
  u32 bit = 1u << resize_in_progress;
  if (__atomic_fetch_or(&sbi->resize_flags, bit, __ATOMIC_ACQUIRE) & bit) return -EBUSY;
  return 0;
}

void ext4_resize_end(super_block* sb) {
  __atomic_fetch_and(&EXT4_SB(sb)->resize_flags, ~(1u << resize_in_progress), __ATOMIC_RELEASE);
}

// ---- Geometry ----

u32 ext4_list_backups(super_block* sb, u32* three, u32* five, u32* seven) {
  if (!ext4_has_ro_compat(sb, ro_compat_sparse_super)) return (*three)++;
  u32* min = three;
  u32 mult = 3;
  if (*five < *min) {
    min = five;
    mult = 5;
  }
  if (*seven < *min) {
    min = seven;
    mult = 7;
  }
  u32 ret = *min;
  // Past the largest group number the walk stays at the end.
  *min = *min > 0xFFFFFFFFu / mult ? 0xFFFFFFFFu : *min * mult;
  return ret;
}

u32 ext4_bg_num_gdb(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 first_meta_bg = ext4_le32(sbi->s_disk_super + s_first_meta_group);
  bool meta_bg = ext4_has_incompat(sb, incompat_meta_bg);
  if (!meta_bg || group / sbi->s_desc_per_block < first_meta_bg) {
    if (!ext4_bg_has_super(sbi, group)) return 0;
    return meta_bg && first_meta_bg < sbi->s_desc_blocks ? first_meta_bg : sbi->s_desc_blocks;
  }
  u32 at = group % sbi->s_desc_per_block;
  return at == 0 || at == 1 || at == sbi->s_desc_per_block - 1 ? 1 : 0;
}

u32 ext4_group_overhead_blocks(super_block* sb, u32 group) {
  u32 n = ext4_bg_num_gdb(sb, group);
  if (ext4_bg_has_super(EXT4_SB(sb), group)) n += 1 + ext4_reserved_gdt(sb);
  return n;
}

int verify_reserved_gdb(super_block* sb, u32 end_group, buffer_head* primary) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 blk = primary->b_blocknr;
  u32 per_block = sb->s_blocksize / 4;
  u32 three = 1, five = 5, seven = 7;
  u32 copies = 0;
  for (u32 grp; (grp = ext4_list_backups(sb, &three, &five, &seven)) < end_group;) {
    u64 want = static_cast<u64>(grp) * sbi->s_blocks_per_group + blk;
    // An entry beyond the block cannot exist: the list is full.
    if (copies >= per_block) return -EFBIG;
    if (ext4_le32(primary->b_data + 4 * copies) != want) {
      ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", static_cast<unsigned long long>(blk),
                   static_cast<int>(grp), static_cast<unsigned long long>(want));
      return -EINVAL;
    }
    copies++;
  }
  return static_cast<int>(copies);
}

// ---- Filling up the last group ----

int ext4_group_add_blocks(jbd2_journal_handle*, super_block* sb, u64 block, u64 count) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!count) return 0;
  u32 offset;
  u32 group = ext4_group_of_block(sb, block, &offset);
  if (offset + count > sbi->s_clusters_per_group) {
    ext4_warning(sb, "too much blocks added to group %u\n", group);
    return -EINVAL;
  }
  u32 n = static_cast<u32>(count);
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  buffer_head* bh = gd ? ext4_read_block_bitmap(sb, group) : nullptr;
  if (!bh) return -EIO;
  u64 itable = ext4_inode_table(sb, gd);
  if (in_range(ext4_block_bitmap(sb, gd), block, n) || in_range(ext4_inode_bitmap(sb, gd), block, n) ||
      in_range(block, itable, sbi->s_itable_blocks_per_group) ||
      in_range(block + n - 1, itable, sbi->s_itable_blocks_per_group)) {
    ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", static_cast<unsigned long long>(block),
               static_cast<unsigned long>(n));
    brelse(bh);
    return -EINVAL;
  }
  u32 freed = 0;
  for (u32 i = 0; i < n; ++i) {
    if (mb_test_bit(offset + i, bh->b_data)) freed++;
    else ext4_error(sb, "bit already cleared for block %llu", static_cast<unsigned long long>(block + i));
  }
  int err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (err) {
    brelse(bh);
    return err;
  }
  ext4_buddy e4b;
  err = ext4_mb_load_buddy(sb, group, &e4b);
  if (err) {
    brelse(bh);
    return err;
  }
  ext4_lock_group(sb, group);
  mb_clear_bits(bh->b_data, offset, n);
  mb_free_blocks(nullptr, &e4b, offset, static_cast<s32>(n));
  ext4_free_group_clusters_set(sb, gd, ext4_free_group_clusters(sb, gd) + freed);
  ext4_block_bitmap_csum_set(sb, gd, bh->b_data);
  ext4_group_desc_csum_set(sb, group, gd);
  ext4_unlock_group(sb, group);
  percpu_counter_add(&sbi->s_free_clusters_counter, freed);
  ext4_flex_counts_add(sb, group, freed, 0, 0);
  ext4_mb_unload_buddy(&e4b);
  ext4_dirty_metadata(sb, nullptr, bh);
  ext4_dirty_metadata(sb, nullptr, gd_bh);
  brelse(bh);
  return 0;
}

int ext4_group_extend_no_check(super_block* sb, u64 o_blocks_count, u64 add) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  int err;
  {
    ext4_handle_guard handle(sb, resize_handle, resize_credits(sb));
    if (handle.err) {
      ext4_warning(sb, "error %d on journal start", handle.err);
      return handle.err;
    }
    err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer);
    if (err) return err;
    ext4_set_blocks_count(sb, o_blocks_count + add);
    err = ext4_group_add_blocks(handle.h, sb, o_blocks_count, add);
    if (err) {
      ext4_set_blocks_count(sb, o_blocks_count);
      return err;
    }
    ext4_calculate_overhead(sb);
    err = ext4_commit_super(sb, false);
    if (handle.h && ext4_handle_valid(handle.h)) {
      int stop = ext4_journal_stop(handle.h);
      handle.h = nullptr;
      if (!err) err = stop;
    }
  }
  if (err) return err;
  update_backups(sb, sbi->s_sb_buffer->b_blocknr, sbi->s_disk_super, EXT4_MIN_BLOCK_SIZE, false);
  return 0;
}

namespace {

// Whether the device holds the block (reads it).
bool block_readable(super_block* sb, u64 block) {
  buffer_head* bh = sb_bread(sb, block);
  if (!bh) return false;
  brelse(bh);
  return true;
}

}  // namespace

int ext4_group_extend(super_block* sb, u8*, u64 n_blocks_count) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 o = ext4_blocks_count(sbi);
  if (n_blocks_count == 0 || n_blocks_count == o) return 0;
  if (n_blocks_count > (~0ull >> (sb->s_blocksize_bits - 9))) {
    ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely",
             static_cast<unsigned long long>(n_blocks_count));
    return -EINVAL;
  }
  if (n_blocks_count < o) {
    ext4_warning(sb, "can't shrink FS - resize aborted");
    return -EINVAL;
  }
  u64 last = (o - sbi->s_first_data_block) % sbi->s_blocks_per_group;
  if (last == 0) {
    ext4_warning(sb, "need to use ext2online to resize further");
    return -EPERM;
  }
  u64 add = sbi->s_blocks_per_group - last;
  if (o + add < o) {
    ext4_warning(sb, "blocks_count overflow");
    return -EINVAL;
  }
  if (o + add > n_blocks_count) add = n_blocks_count - o;
  if (o + add < n_blocks_count)
    ext4_warning(sb, "will only finish group (%llu blocks, %u new)", static_cast<unsigned long long>(o + add),
                 static_cast<u32>(add));
  if (!block_readable(sb, o + add - 1)) {
    ext4_warning(sb, "can't read last block, resize aborted");
    return -ENOSPC;
  }
  return ext4_group_extend_no_check(sb, o, add);
}

// ---- Adding one group laid out by the caller ----

namespace {

#define input_warning(...) ::zelvo::__ext4_warning(sb, "verify_group_input", __LINE__, __VA_ARGS__)

int verify_group_input(super_block* sb, resize_group_data* input) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 start = ext4_blocks_count(sbi);
  u64 end = start + input->blocks_count;
  u32 group = input->group;
  u64 itend = input->inode_table + sbi->s_itable_blocks_per_group;
  u32 overhead = ext4_group_overhead_blocks(sb, group);
  u64 metaend = start + overhead;
  input->free_blocks_count = static_cast<s32>(input->blocks_count - 2 - overhead - sbi->s_itable_blocks_per_group);
  auto ull = [](u64 v) { return static_cast<unsigned long long>(v); };
  u64 bb = input->block_bitmap;
  u64 ib = input->inode_bitmap;
  u64 it = input->inode_table;
  if (group != sbi->s_groups_count) {
    input_warning("Cannot add at group %u (only %u groups)", group, sbi->s_groups_count);
  } else if ((start - sbi->s_first_data_block) % sbi->s_blocks_per_group) {
    input_warning("Last group not full");
  } else if (input->reserved_blocks > input->blocks_count / 5) {
    input_warning("Reserved blocks too high (%u)", input->reserved_blocks);
  } else if (input->free_blocks_count < 0) {
    input_warning("Bad blocks count %u", input->blocks_count);
  } else if (!block_readable(sb, end - 1)) {
    input_warning("Cannot read last block (%llu)", ull(end - 1));
  } else if (bb < start || bb >= end) {
    input_warning("Block bitmap not in group (block %llu)", ull(bb));
  } else if (ib < start || ib >= end) {
    input_warning("Inode bitmap not in group (block %llu)", ull(ib));
  } else if (it < start || itend - 1 >= end || itend - 1 < start) {
    input_warning("Inode table not in group (blocks %llu-%llu)", ull(it), ull(itend - 1));
  } else if (ib == bb) {
    input_warning("Block bitmap same as inode bitmap (%llu)", ull(bb));
  } else if (bb >= it && bb < itend) {
    input_warning("Block bitmap (%llu) in inode table (%llu-%llu)", ull(bb), ull(it), ull(itend - 1));
  } else if (ib >= it && ib < itend) {
    input_warning("Inode bitmap (%llu) in inode table (%llu-%llu)", ull(ib), ull(it), ull(itend - 1));
  } else if (bb >= start && bb < metaend) {
    input_warning("Block bitmap (%llu) in GDT table (%llu-%llu)", ull(bb), ull(start), ull(metaend - 1));
  } else if (ib >= start && ib < metaend) {
    input_warning("Inode bitmap (%llu) in GDT table (%llu-%llu)", ull(ib), ull(start), ull(metaend - 1));
  } else if ((it >= start && it < metaend) || (itend - 1 >= start && itend - 1 < metaend)) {
    input_warning("Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)", ull(it), ull(itend - 1), ull(start),
                  ull(metaend - 1));
  } else {
    return 0;
  }
  return -EINVAL;
}

#undef input_warning

// Loads the inode that owns the descriptor reserve.
inode* load_resize_inode(super_block* sb) {
  inode* ri = ext4_iget(sb, resize_ino);
  if (IS_ERR(ri)) ext4_warning(sb, "Error opening resize inode");
  return ri;
}

}  // namespace

int ext4_group_add(super_block* sb, group_add_request* in) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 reserved = ext4_bg_has_super(sbi, in->group) ? ext4_reserved_gdt(sb) : 0;
  u32 gdb_off = in->group % sbi->s_desc_per_block;
  if (gdb_off == 0 && !ext4_has_ro_compat(sb, ro_compat_sparse_super)) {
    ext4_warning(sb, "Can't resize non-sparse filesystem further");
    return -EPERM;
  }
  u64 o = ext4_blocks_count(sbi);
  if (o + in->blocks_count < o) {
    ext4_warning(sb, "blocks_count overflow");
    return -EINVAL;
  }
  if (sbi->s_inode_count + sbi->s_inodes_per_group < sbi->s_inode_count) {
    ext4_warning(sb, "inodes_count overflow");
    return -EINVAL;
  }
  inode* ri = nullptr;
  if (reserved || gdb_off == 0) {
    if (!ext4_has_compat(sb, compat_resize_inode) || !ext4_reserved_gdt(sb)) {
      ext4_warning(sb, "No reserved GDT blocks, can't resize");
      return -EPERM;
    }
    ri = load_resize_inode(sb);
    if (IS_ERR(ri)) return static_cast<int>(PTR_ERR(ri));
  }
  resize_group_data data = {in->group,        in->block_bitmap,    in->inode_bitmap, in->inode_table,
                            in->blocks_count, in->reserved_blocks, in->unused,       0};
  int err = verify_group_input(sb, &data);
  if (!err) err = ext4_mb_alloc_groupinfo(sb, in->group + 1);
  if (!err) {
    u16 flags = 0;
    resize_flex_batch batch = {&data, &flags, 1};
    err = ext4_flex_group_add(sb, ri, &batch);
  }
  if (ri) iput(ri);
  return err;
}

// ---- Growing to a block count ----

namespace {

// Converts the volume to per-meta-group descriptor blocks: the classic
// table stays as it is and describes the groups it covers; new descriptor
// blocks go into the groups they describe.
int ext4_convert_meta_bg(super_block* sb, inode* ri) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
  if (ri) {
    if (ext4_reserved_gdt(sb)) {
      __ext4_error(sb, "ext4_convert_meta_bg", __LINE__, "Unexpected non-zero s_reserved_gdt_blocks");
      return -EPERM;
    }
    ext4_incore_inode* ei = EXT4_I(ri);
    bool consistent = ri->i_blocks == (1u << (sb->s_blocksize_bits - 9)) && ei->i_block_map[resize_dind_slot];
    for (u32 i = 0; i < EXT4_N_BLOCKS; ++i)
      if (i != resize_dind_slot && ei->i_block_map[i]) consistent = false;
    if (!consistent) {
      __ext4_error(sb, "ext4_convert_meta_bg", __LINE__, "corrupted/inconsistent resize inode");
      return -EINVAL;
    }
  }
  ext4_handle_guard handle(sb, resize_handle, resize_credits(sb));
  if (handle.err) return handle.err;
  int err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer);
  if (err) return err;
  u8* es = sbi->s_disk_super;
  sbi->s_compat &= ~compat_resize_inode;
  sbi->s_incompat |= incompat_meta_bg;
  ext4_put_le32(es + s_compat_features, ext4_le32(es + s_compat_features) & ~compat_resize_inode);
  ext4_put_le32(es + s_incompat_features, ext4_le32(es + s_incompat_features) | incompat_meta_bg);
  ext4_put_le32(es + s_first_meta_group, (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block);
  err = ext4_commit_super(sb, false);
  if (ri) {
    ext4_incore_inode* ei = EXT4_I(ri);
    u32 dind = ei->i_block_map[resize_dind_slot];
    ext4_free_blocks(ri, dind, 1);
    ei->i_block_map[resize_dind_slot] = 0;
    ri->i_blocks = 0;
    mark_inode_dirty(ri);
  }
  return err;
}

struct resize_plan {
  u64 n_blocks_count;  // the target of this round
  u32 flexbg_size;
  u32 itb;  // inode-table blocks per group
};

// Sets up the next batch of groups towards the target; false when none is
// left. A batch never crosses a flex-group boundary.
bool setup_next_batch(super_block* sb, resize_flex_batch* batch, const resize_plan& plan) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 o = ext4_blocks_count(sbi);
  u64 n = plan.n_blocks_count;
  if (o == n) return false;
  u32 bpg = sbi->s_blocks_per_group;
  u32 group = static_cast<u32>((o - sbi->s_first_data_block) / bpg);
  u32 n_group = static_cast<u32>((n - 1 - sbi->s_first_data_block) / bpg);
  u32 last = static_cast<u32>((n - 1 - sbi->s_first_data_block) % bpg);
  u32 last_group = group | (plan.flexbg_size - 1);
  if (last_group > n_group) last_group = n_group;
  batch->count = last_group - group + 1;
  bool csum = ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum);
  for (u32 i = 0; i < batch->count; ++i) {
    resize_group_data* g = &batch->groups[i];
    *g = {};
    g->group = group + i;
    g->blocks_count = bpg;
    g->free_blocks_count = static_cast<s32>(bpg - ext4_group_overhead_blocks(sb, group + i));
    batch->bg_flags[i] = csum ? bg_block_uninit | bg_inode_uninit | bg_inode_zeroed : bg_inode_zeroed;
  }
  if (last_group == n_group) {
    u32 i = batch->count - 1;
    // The last group's bitmap must mark its missing tail.
    if (csum) batch->bg_flags[i] &= static_cast<u16>(~bg_block_uninit);
    if (last != bpg - 1) {
      batch->groups[i].blocks_count = last + 1;
      batch->groups[i].free_blocks_count -= static_cast<s32>(bpg - last - 1);
    }
  }
  return true;
}

// Places the batch's bitmaps and inode tables, one kind after the other,
// into the runs of free space the batch's groups start with; false when
// they do not fit.
bool place_tables(super_block* sb, resize_flex_batch* batch, const resize_plan& plan) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 first_group = batch->groups[0].group;
  u64 pos = 0, end = 0;
  // Opens the run that starts at batch group i (after its overhead) and
  // spans the following groups that have none.
  auto open_run = [&](u32 i) {
    pos = ext4_group_first_block(sb, batch->groups[i].group) + ext4_group_overhead_blocks(sb, batch->groups[i].group);
    u32 k = i;
    do {
      end = ext4_group_first_block(sb, batch->groups[k].group) + batch->groups[k].blocks_count;
      k++;
    } while (k < batch->count && !ext4_group_overhead_blocks(sb, batch->groups[k].group));
    return k;
  };
  u32 next = open_run(0);
  auto take = [&](u32 size, u64* where) {
    while (pos + size > end) {
      if (next >= batch->count) return false;
      next = open_run(next);
    }
    *where = pos;
    for (u32 b = 0; b < size; ++b) {
      u32 idx = static_cast<u32>((pos + b - sbi->s_first_data_block) / sbi->s_blocks_per_group) - first_group;
      batch->groups[idx].free_blocks_count--;
      if (plan.flexbg_size > 1) batch->bg_flags[idx] &= static_cast<u16>(~bg_block_uninit);
    }
    pos += size;
    return true;
  };
  for (u32 i = 0; i < batch->count; ++i)
    if (!take(1, &batch->groups[i].block_bitmap)) return false;
  for (u32 i = 0; i < batch->count; ++i)
    if (!take(1, &batch->groups[i].inode_bitmap)) return false;
  for (u32 i = 0; i < batch->count; ++i)
    if (!take(plan.itb, &batch->groups[i].inode_table)) return false;
  return true;
}

void free_batch(resize_flex_batch* batch) {
  kfree(batch->groups);
  kfree(batch->bg_flags);
  kfree(batch);
}

resize_flex_batch* alloc_batch(u32 flexbg_size) {
  if (flexbg_size >= 0x15555555u) return nullptr;
  auto* batch = static_cast<resize_flex_batch*>(kzalloc(sizeof(resize_flex_batch), GFP_NOFS));
  if (!batch) return nullptr;
  batch->groups = static_cast<resize_group_data*>(kzalloc(flexbg_size * sizeof(resize_group_data), GFP_NOFS));
  batch->bg_flags = static_cast<u16*>(kzalloc(flexbg_size * sizeof(u16), GFP_NOFS));
  if (!batch->groups || !batch->bg_flags) {
    free_batch(batch);
    return nullptr;
  }
  return batch;
}

u32 flex_size(super_block* sb) {
  if (!ext4_has_incompat(sb, incompat_flex_bg)) return 1;
  u32 log = EXT4_SB(sb)->s_disk_super[s_flex_group_size_log];
  return log < 31 ? 1u << log : 1;
}

// Adds the batches of groups from the current end up to the round's
// target.
int add_batches(super_block* sb, inode* ri, const resize_plan& plan) {
  resize_flex_batch* batch = alloc_batch(plan.flexbg_size);
  if (!batch) return -ENOMEM;
  int err = 0;
  unsigned long last_update = 0;
  bool started = false;
  while (setup_next_batch(sb, batch, plan)) {
    if (!started) {
      last_update = jiffies;
      started = true;
    } else if (static_cast<long>(jiffies - last_update - 10000) > 0) {
      last_update = jiffies;
      ext4_msg(sb, KERN_INFO, "resized to %llu blocks", static_cast<unsigned long long>(ext4_blocks_count(EXT4_SB(sb))));
    }
    if (!place_tables(sb, batch, plan)) break;
    err = ext4_flex_group_add(sb, ri, batch);
    if (err) break;
  }
  free_batch(batch);
  return err;
}

}  // namespace

int ext4_resize_fs(super_block* sb, u64 n_blocks_count) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!block_readable(sb, n_blocks_count - 1)) {
    ext4_warning(sb, "can't read last block, resize aborted");
    return -ENOSPC;
  }
  u32 bpg = sbi->s_blocks_per_group;
  u32 dpb = sbi->s_desc_per_block;
  inode* ri = nullptr;
  int err = 0;
  u64 target = 0;  // a later round's goal while this one is limited
  for (;;) {
    u64 n = n_blocks_count;
    u64 o = ext4_blocks_count(sbi);
    ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", static_cast<unsigned long long>(o),
             static_cast<unsigned long long>(n));
    if (n < o) {
      ext4_warning(sb, "can't shrink FS - resize aborted");
      err = -EINVAL;
      break;
    }
    if (n == o) break;
    u64 n_group64 = (n - 1 - sbi->s_first_data_block) / bpg;
    if (n_group64 > 0xFFFFFFFFu / sbi->s_inodes_per_group) {
      ext4_warning(sb, "resize would cause inodes_count overflow");
      err = -EINVAL;
      break;
    }
    u32 n_group = static_cast<u32>(n_group64);
    u32 o_group = static_cast<u32>((o - 1 - sbi->s_first_data_block) / bpg);
    u32 offset = static_cast<u32>((o - 1 - sbi->s_first_data_block) % bpg);
    u64 n_desc = (static_cast<u64>(n_group) + dpb) / dpb;
    u64 o_desc = (sbi->s_groups_count + dpb - 1) / dpb;
    bool limited_to_current = false;
    if (ext4_has_compat(sb, compat_resize_inode)) {
      if (ext4_has_incompat(sb, incompat_meta_bg)) {
        ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
        err = -EINVAL;
        break;
      }
      if (n_desc > o_desc + ext4_reserved_gdt(sb)) {
        target = n;
        n_desc = o_desc + ext4_reserved_gdt(sb);
        n = n_desc * dpb * bpg + sbi->s_first_data_block;
        n_group = static_cast<u32>(n_desc * dpb - 1);
        limited_to_current = n <= o;
      }
      if (!ri) {
        ri = load_resize_inode(sb);
        if (IS_ERR(ri)) {
          err = static_cast<int>(PTR_ERR(ri));
          ri = nullptr;
          break;
        }
      }
    }
    if ((!ri && !ext4_has_incompat(sb, incompat_meta_bg)) || limited_to_current) {
      err = ext4_convert_meta_bg(sb, ri);
      if (err) break;
      if (ri) iput(ri);
      ri = nullptr;
      if (target) {
        n_blocks_count = target;
        target = 0;
      }
      continue;
    }
    u64 add = n_group == o_group ? n - o : bpg - 1 - offset;
    if (add > 0) {
      err = ext4_group_extend_no_check(sb, o, add);
      if (err) break;
    }
    if (ext4_blocks_count(sbi) < n) {
      err = ext4_mb_alloc_groupinfo(sb, n_group + 1);
      if (err) break;
      resize_plan plan = {n, flex_size(sb), sbi->s_itable_blocks_per_group};
      err = add_batches(sb, ri, plan);
      if (err) break;
    }
    if (!target) break;
    n_blocks_count = target;
    target = 0;
  }
  if (ri) iput(ri);
  ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", static_cast<unsigned long long>(n_blocks_count));
  return err;
}

}  // namespace zelvo
