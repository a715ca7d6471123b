// The file allocation table: reading and writing entries of the three
// widths, keeping the FAT copies identical, allocating and freeing cluster
// chains and counting free clusters. FAT buffers are dirtied against the
// volume's FAT inode so that normal buffer write-back (and fsync) writes them.
#include "fat.h"

#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

struct fat_ent_ops {
  void (*ent_blocknr)(super_block*, int, int*, u64*);
  void (*ent_set_ptr)(fat_ent_cursor*, int);
  int (*ent_bread)(super_block*, fat_ent_cursor*, int, u64);
  int (*ent_get)(fat_ent_cursor*);
  void (*ent_put)(fat_ent_cursor*, int);
  int (*ent_next)(fat_ent_cursor*);
};

namespace {

spinlock fat12_entry_lock;

// Buffers one chain operation batches before mirroring them.
constexpr int FAT_MAX_BHS = 2 * FAT_ALLOC_BATCH;

void fat12_ent_blocknr(super_block* sb, int entry, int* offset, u64* blocknr) {
  fat_volume* v = MSDOS_SB(sb);
  int bytes = entry + (entry >> 1);
  WARN_ON(!fat_valid_entry(v, entry));
  *offset = bytes & (sb->s_blocksize - 1);
  *blocknr = v->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat_ent_blocknr(super_block* sb, int entry, int* offset, u64* blocknr) {
  fat_volume* v = MSDOS_SB(sb);
  int bytes = entry << v->fatent_shift;
  WARN_ON(!fat_valid_entry(v, entry));
  *offset = bytes & (sb->s_blocksize - 1);
  *blocknr = v->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat12_ent_set_ptr(fat_ent_cursor* fatent, int offset) {
  buffer_head** bhs = fatent->bhs;
  if (fatent->nr_bhs == 1) {
    fatent->u.ent12_p[0] = reinterpret_cast<u8*>(bhs[0]->b_data) + offset;
    fatent->u.ent12_p[1] = reinterpret_cast<u8*>(bhs[0]->b_data) + offset + 1;
  } else {
    fatent->u.ent12_p[0] = reinterpret_cast<u8*>(bhs[0]->b_data) + offset;
    fatent->u.ent12_p[1] = reinterpret_cast<u8*>(bhs[1]->b_data);
  }
}

void fat16_ent_set_ptr(fat_ent_cursor* fatent, int offset) {
  fatent->u.ent16_p = reinterpret_cast<u16*>(reinterpret_cast<u8*>(fatent->bhs[0]->b_data) + offset);
}

void fat32_ent_set_ptr(fat_ent_cursor* fatent, int offset) {
  fatent->u.ent32_p = reinterpret_cast<u32*>(reinterpret_cast<u8*>(fatent->bhs[0]->b_data) + offset);
}

int fat12_ent_bread(super_block* sb, fat_ent_cursor* fatent, int offset, u64 blocknr) {
  buffer_head** bhs = fatent->bhs;
  fatent->fat_inode = MSDOS_SB(sb)->fat_inode;
  bhs[0] = sb_bread(sb, blocknr);
  if (!bhs[0]) goto err;
  if ((offset + 1) < static_cast<int>(sb->s_blocksize)) {
    fatent->nr_bhs = 1;
  } else {
    // The entry's second byte is the next block's first.
    blocknr++;
    bhs[1] = sb_bread(sb, blocknr);
    if (!bhs[1]) goto err_brelse;
    fatent->nr_bhs = 2;
  }
  fat12_ent_set_ptr(fatent, offset);
  return 0;

err_brelse:
  brelse(bhs[0]);
err:
  fat_msg(sb, KERN_ERR, "FAT read failed (blocknr %llu)", static_cast<unsigned long long>(blocknr));
  return -EIO;
}

int fat_ent_bread(super_block* sb, fat_ent_cursor* fatent, int offset, u64 blocknr) {
  const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
  fatent->fat_inode = MSDOS_SB(sb)->fat_inode;
  fatent->bhs[0] = sb_bread(sb, blocknr);
  if (!fatent->bhs[0]) {
    fat_msg(sb, KERN_ERR, "FAT read failed (blocknr %llu)", static_cast<unsigned long long>(blocknr));
    return -EIO;
  }
  fatent->nr_bhs = 1;
  ops->ent_set_ptr(fatent, offset);
  return 0;
}

int fat12_ent_get(fat_ent_cursor* fatent) {
  u8** ent12_p = fatent->u.ent12_p;
  int next;
  spin_lock(&fat12_entry_lock);
  if (fatent->entry & 1) next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
  else next = (*ent12_p[1] << 8) | *ent12_p[0];
  spin_unlock(&fat12_entry_lock);
  next &= 0x0FFF;
  if (next >= static_cast<int>(BAD_FAT12)) next = FAT_ENT_EOF;
  return next;
}

int fat16_ent_get(fat_ent_cursor* fatent) {
  int next = *fatent->u.ent16_p;
  if (next >= static_cast<int>(BAD_FAT16)) next = FAT_ENT_EOF;
  return next;
}

int fat32_ent_get(fat_ent_cursor* fatent) {
  int next = static_cast<int>(*fatent->u.ent32_p & 0x0FFFFFFF);
  if (next >= static_cast<int>(BAD_FAT32)) next = FAT_ENT_EOF;
  return next;
}

void fat12_ent_put(fat_ent_cursor* fatent, int new_value) {
  u8** ent12_p = fatent->u.ent12_p;
  if (new_value == FAT_ENT_EOF) new_value = EOF_FAT12;
  spin_lock(&fat12_entry_lock);
  if (fatent->entry & 1) {
    *ent12_p[0] = static_cast<u8>((new_value << 4) | (*ent12_p[0] & 0x0F));
    *ent12_p[1] = static_cast<u8>(new_value >> 4);
  } else {
    *ent12_p[0] = static_cast<u8>(new_value & 0xFF);
    *ent12_p[1] = static_cast<u8>((*ent12_p[1] & 0xF0) | (new_value >> 8));
  }
  spin_unlock(&fat12_entry_lock);
  mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
  if (fatent->nr_bhs == 2) mark_buffer_dirty_inode(fatent->bhs[1], fatent->fat_inode);
}

void fat16_ent_put(fat_ent_cursor* fatent, int new_value) {
  if (new_value == FAT_ENT_EOF) new_value = EOF_FAT16;
  *fatent->u.ent16_p = static_cast<u16>(new_value);
  mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
}

void fat32_ent_put(fat_ent_cursor* fatent, int new_value) {
  WARN_ON(new_value & 0xF0000000);
  u32 keep = *fatent->u.ent32_p & 0xF0000000u;
  *fatent->u.ent32_p = static_cast<u32>(new_value) | keep;
  mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
}

int fat12_ent_next(fat_ent_cursor* fatent) {
  u8** ent12_p = fatent->u.ent12_p;
  buffer_head** bhs = fatent->bhs;
  u8* nextp = ent12_p[1] + 1 + (fatent->entry & 1);
  fatent->entry++;
  if (fatent->nr_bhs == 1) {
    u8* end = reinterpret_cast<u8*>(bhs[0]->b_data) + (bhs[0]->b_size - 2);
    if (nextp < end) {
      ent12_p[0] = nextp - 1;
      ent12_p[1] = nextp;
      return 1;
    }
  } else {
    ent12_p[0] = nextp - 1;
    ent12_p[1] = nextp;
    brelse(bhs[0]);
    bhs[0] = bhs[1];
    fatent->nr_bhs = 1;
    return 1;
  }
  ent12_p[0] = nullptr;
  ent12_p[1] = nullptr;
  return 0;
}

int fat16_ent_next(fat_ent_cursor* fatent) {
  const buffer_head* bh = fatent->bhs[0];
  fatent->entry++;
  if (reinterpret_cast<u8*>(fatent->u.ent16_p) < reinterpret_cast<u8*>(bh->b_data) + (bh->b_size - 2)) {
    fatent->u.ent16_p++;
    return 1;
  }
  fatent->u.ent16_p = nullptr;
  return 0;
}

int fat32_ent_next(fat_ent_cursor* fatent) {
  const buffer_head* bh = fatent->bhs[0];
  fatent->entry++;
  if (reinterpret_cast<u8*>(fatent->u.ent32_p) < reinterpret_cast<u8*>(bh->b_data) + (bh->b_size - 4)) {
    fatent->u.ent32_p++;
    return 1;
  }
  fatent->u.ent32_p = nullptr;
  return 0;
}

const fat_ent_ops fat12_ops = {fat12_ent_blocknr, fat12_ent_set_ptr, fat12_ent_bread,
                                      fat12_ent_get,     fat12_ent_put,     fat12_ent_next};
const fat_ent_ops fat16_ops = {fat_ent_blocknr, fat16_ent_set_ptr, fat_ent_bread,
                                      fat16_ent_get,   fat16_ent_put,     fat16_ent_next};
const fat_ent_ops fat32_ops = {fat_ent_blocknr, fat32_ent_set_ptr, fat_ent_bread,
                                      fat32_ent_get,   fat32_ent_put,     fat32_ent_next};

void lock_fat(fat_volume* v) { mutex_lock(&v->fat_lock); }
void unlock_fat(fat_volume* v) { mutex_unlock(&v->fat_lock); }

// Whether the cursor already holds the block(s) of its entry.
bool fat_ent_update_ptr(super_block* sb, fat_ent_cursor* fatent, int offset, u64 blocknr) {
  fat_volume* v = MSDOS_SB(sb);
  const fat_ent_ops* ops = v->fatent_ops;
  buffer_head** bhs = fatent->bhs;
  if (!fatent->nr_bhs || bhs[0]->b_blocknr != blocknr) return false;
  if (is_fat12(v)) {
    if ((offset + 1) < static_cast<int>(sb->s_blocksize)) {
      if (fatent->nr_bhs == 2) {
        WARN_ON(true);
        return false;
      }
    } else {
      if (fatent->nr_bhs != 2) return false;
      if (bhs[1]->b_blocknr != (blocknr + 1)) return false;
    }
  }
  ops->ent_set_ptr(fatent, offset);
  return true;
}

// Copies FAT blocks to the other FATs.
int fat_mirror_bhs(super_block* sb, buffer_head** bhs, int nr_bhs) {
  fat_volume* v = MSDOS_SB(sb);
  int err = 0;
  for (int copy = 1; copy < v->fats; copy++) {
    u64 backup_fat = static_cast<u64>(v->fat_length) * copy;
    for (int n = 0; n < nr_bhs; n++) {
      buffer_head* c_bh = sb_getblk(sb, backup_fat + bhs[n]->b_blocknr);
      if (!c_bh) return -ENOMEM;
      lock_buffer(c_bh);
      memcpy(c_bh->b_data, bhs[n]->b_data, sb->s_blocksize);
      set_buffer_uptodate(c_bh);
      unlock_buffer(c_bh);
      mark_buffer_dirty_inode(c_bh, v->fat_inode);
      if (sb->s_flags & MS_SYNCHRONOUS) err = sync_dirty_buffer(c_bh);
      brelse(c_bh);
      if (err) return err;
    }
  }
  return err;
}

// Adds the cursor's buffers to bhs, each once. A chain mostly stays in the
// block of its previous entry, the last one collected, so the search runs
// from the end.
void fat_collect_bhs(buffer_head** bhs, int* nr_bhs, fat_ent_cursor* fatent) {
  for (int n = 0; n < fatent->nr_bhs; n++) {
    int i = *nr_bhs - 1;
    while (i >= 0 && fatent->bhs[n] != bhs[i]) i--;
    if (i < 0) {
      get_bh(fatent->bhs[n]);
      bhs[(*nr_bhs)++] = fatent->bhs[n];
    }
  }
}

int fat_ent_read_block(super_block* sb, fat_ent_cursor* fatent) {
  const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
  u64 blocknr;
  int offset;
  fatent_brelse(fatent);
  ops->ent_blocknr(sb, fatent->entry, &offset, &blocknr);
  return ops->ent_bread(sb, fatent, offset, blocknr);
}

// The entry of cluster, for a cursor whose last read succeeded (or that
// holds no block). A chain that goes on to the next cluster mostly stays in
// the FAT block the cursor holds: the cursor then steps on to it instead of
// looking the block up again.
int fat_ent_read_on(inode* inode, fat_ent_cursor* fatent, int cluster) {
  fat_volume* v = MSDOS_SB(inode->i_sb);
  const fat_ent_ops* ops = v->fatent_ops;
  if (fatent->nr_bhs && cluster == fatent->entry + 1 && fat_valid_entry(v, cluster) && ops->ent_next(fatent))
    return ops->ent_get(fatent);
  return fat_ent_read(inode, fatent, cluster);
}

int fat_trim_clusters(super_block* sb, u32 clus, u32 nr_clus) {
  fat_volume* v = MSDOS_SB(sb);
  u32 shift = sb->s_blocksize_bits - 9;
  return blkdev_issue_discard(sb->s_bdev, fat_clus_to_blknr(v, static_cast<int>(clus)) << shift,
                              static_cast<u64>(nr_clus) * v->sec_per_clus << shift, GFP_NOFS, 0);
}

}  // namespace

void fat_ent_access_init(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  mutex_init(&v->fat_lock);
  switch (v->fat_bits) {
    case 32:
      v->fatent_shift = 2;
      v->fatent_ops = &fat32_ops;
      break;
    case 16:
      v->fatent_shift = 1;
      v->fatent_ops = &fat16_ops;
      break;
    case 12:
      v->fatent_shift = -1;
      v->fatent_ops = &fat12_ops;
      break;
  }
}

int fat_ent_read(inode* inode, fat_ent_cursor* fatent, int entry) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const fat_ent_ops* ops = v->fatent_ops;
  if (!fat_valid_entry(v, entry)) {
    fatent_brelse(fatent);
    fat_fs_error(sb, "invalid access to FAT (entry 0x%08x)", entry);
    return -EIO;
  }
  fatent_set_entry(fatent, entry);
  int offset;
  u64 blocknr;
  ops->ent_blocknr(sb, entry, &offset, &blocknr);
  if (!fat_ent_update_ptr(sb, fatent, offset, blocknr)) {
    fatent_brelse(fatent);
    int err = ops->ent_bread(sb, fatent, offset, blocknr);
    if (err) return err;
  }
  return ops->ent_get(fatent);
}

int fat_ent_write(inode* inode, fat_ent_cursor* fatent, int new_value, int wait) {
  super_block* sb = inode->i_sb;
  const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
  ops->ent_put(fatent, new_value);
  if (wait) {
    int err = fat_sync_bhs(fatent->bhs, fatent->nr_bhs);
    if (err) return err;
  }
  return fat_mirror_bhs(sb, fatent->bhs, fatent->nr_bhs);
}

int fat_sync_bhs(buffer_head** bhs, int nr_bhs) {
  int err = 0;
  for (int i = 0; i < nr_bhs; i++) write_dirty_buffer(bhs[i], WRITE);
  for (int i = 0; i < nr_bhs; i++) {
    wait_on_buffer(bhs[i]);
    if (!err && !buffer_uptodate(bhs[i])) err = -EIO;
  }
  return err;
}

int fat_alloc_clusters(inode* inode, int* cluster, int nr_cluster) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const fat_ent_ops* ops = v->fatent_ops;
  fat_ent_cursor prev_ent, fatent;
  buffer_head* bhs[FAT_MAX_BHS];
  int i, count, err, nr_bhs, idx_clus;

  BUG_ON(nr_cluster > FAT_ALLOC_BATCH);
  lock_fat(v);
  if (v->free_clusters != 0xFFFFFFFF && v->free_clus_valid && v->free_clusters < static_cast<u32>(nr_cluster)) {
    unlock_fat(v);
    return -ENOSPC;
  }
  err = nr_bhs = idx_clus = 0;
  count = FAT_START_ENT;
  fatent_init(&prev_ent);
  fatent_init(&fatent);
  fatent_set_entry(&fatent, static_cast<int>(v->prev_free + 1));
  while (count < static_cast<int>(v->max_cluster)) {
    if (fatent.entry >= static_cast<int>(v->max_cluster)) fatent.entry = FAT_START_ENT;
    fatent_set_entry(&fatent, fatent.entry);
    err = fat_ent_read_block(sb, &fatent);
    if (err) goto out;
    // Every entry of this block that names a cluster: the last FAT block
    // goes on past the data area, and its zero entries there are no free
    // clusters.
    do {
      if (fatent.entry >= static_cast<int>(v->max_cluster)) break;
      if (ops->ent_get(&fatent) == FAT_ENT_FREE) {
        int entry = fatent.entry;
        ops->ent_put(&fatent, FAT_ENT_EOF);
        if (prev_ent.nr_bhs) ops->ent_put(&prev_ent, entry);
        fat_collect_bhs(bhs, &nr_bhs, &fatent);
        v->prev_free = static_cast<u32>(entry);
        if (v->free_clusters != 0xFFFFFFFF) v->free_clusters--;
        cluster[idx_clus] = entry;
        idx_clus++;
        if (idx_clus == nr_cluster) goto out;
        // The previous entry is kept to link the next one to it.
        prev_ent = fatent;
      }
      count++;
      if (count == static_cast<int>(v->max_cluster)) break;
    } while (ops->ent_next(&fatent));
  }
  // Not enough free clusters: the FAT is full and the count is known.
  v->free_clusters = 0;
  v->free_clus_valid = 1;
  err = -ENOSPC;

out:
  unlock_fat(v);
  mark_fsinfo_dirty(sb);
  fatent_brelse(&fatent);
  if (!err) {
    if (inode_needs_sync(inode)) err = fat_sync_bhs(bhs, nr_bhs);
    if (!err) err = fat_mirror_bhs(sb, bhs, nr_bhs);
  }
  for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
  if (err && idx_clus) fat_free_clusters(inode, cluster[0]);
  return err;
}

int fat_free_clusters(inode* inode, int cluster) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const fat_ent_ops* ops = v->fatent_ops;
  fat_ent_cursor fatent;
  buffer_head* bhs[FAT_MAX_BHS];
  int i, err, nr_bhs;
  int first_cl = cluster, dirty_fsinfo = 0;

  nr_bhs = 0;
  fatent_init(&fatent);
  lock_fat(v);
  do {
    cluster = fat_ent_read_on(inode, &fatent, cluster);
    if (cluster < 0) {
      err = cluster;
      goto error;
    } else if (cluster == FAT_ENT_FREE) {
      fat_fs_error(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
      err = -EIO;
      goto error;
    }
    if (v->options.discard) {
      // One discard per run of consecutive clusters.
      if (cluster != fatent.entry + 1) {
        int nr_clus = fatent.entry - first_cl + 1;
        fat_trim_clusters(sb, static_cast<u32>(first_cl), static_cast<u32>(nr_clus));
        first_cl = cluster;
      }
    }
    ops->ent_put(&fatent, FAT_ENT_FREE);
    if (v->free_clusters != 0xFFFFFFFF) {
      v->free_clusters++;
      dirty_fsinfo = 1;
    }
    if (nr_bhs + fatent.nr_bhs > FAT_MAX_BHS) {
      if (sb->s_flags & MS_SYNCHRONOUS) {
        err = fat_sync_bhs(bhs, nr_bhs);
        if (err) goto error;
      }
      err = fat_mirror_bhs(sb, bhs, nr_bhs);
      if (err) goto error;
      for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
      nr_bhs = 0;
    }
    fat_collect_bhs(bhs, &nr_bhs, &fatent);
  } while (cluster != FAT_ENT_EOF);

  if (sb->s_flags & MS_SYNCHRONOUS) {
    err = fat_sync_bhs(bhs, nr_bhs);
    if (err) goto error;
  }
  err = fat_mirror_bhs(sb, bhs, nr_bhs);
error:
  fatent_brelse(&fatent);
  for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
  unlock_fat(v);
  if (dirty_fsinfo) mark_fsinfo_dirty(sb);
  return err;
}

int fat_count_free_clusters(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  const fat_ent_ops* ops = v->fatent_ops;
  fat_ent_cursor fatent;
  int err = 0, free;

  lock_fat(v);
  if (v->free_clusters != 0xFFFFFFFF && v->free_clus_valid) goto out;
  {
    u32 reada_blocks = 131072 >> sb->s_blocksize_bits;
    if (!reada_blocks) reada_blocks = 1;
    u32 rest = v->fat_length;
    free = 0;
    fatent_init(&fatent);
    fatent_set_entry(&fatent, FAT_START_ENT);
    while (fatent.entry < static_cast<int>(v->max_cluster)) {
      int offset;
      u64 blocknr;
      ops->ent_blocknr(sb, fatent.entry, &offset, &blocknr);
      u64 index = blocknr - v->fat_start;
      if (index % reada_blocks == 0 && rest) {
        u32 n = rest < reada_blocks ? rest : reada_blocks;
        for (u32 b = 0; b < n; b++) sb_breadahead(sb, blocknr + b);
        rest -= n;
      }
      err = fat_ent_read_block(sb, &fatent);
      if (err) goto out;
      do {
        if (ops->ent_get(&fatent) == FAT_ENT_FREE) free++;
      } while (ops->ent_next(&fatent) && fatent.entry < static_cast<int>(v->max_cluster));
    }
    v->free_clusters = static_cast<u32>(free);
    v->free_clus_valid = 1;
    mark_fsinfo_dirty(sb);
    fatent_brelse(&fatent);
  }
out:
  unlock_fat(v);
  return err;
}

}  // namespace zelvo
