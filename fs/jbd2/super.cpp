// The journal superblock: reading and checking it, writing the log tail,
// features, and the checksums of superblock, descriptor, revoke, commit
// and tagged blocks.
#include <zelvo/bio.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

bool jbd2_has_feature(const jbd2_journal* j, u32 word, u32 bit) {
  if (j->j_format != 2) return false;
  return jbd2_be32(j->j_sb + word) & bit;
}

u32 jbd2_journal_tag_bytes(const jbd2_journal* j) {
  u32 n = 8;
  if (jbd2_has_feature(j, js_feature_incompat, jbd2_feature_64bit)) n += 4;
  if (jbd2_has_feature(j, js_feature_incompat, jbd2_feature_csum_v2)) n += 2;
  return n;
}

u32 jbd2_superblock_csum(const u8* sb) {
  u8 copy[jbd2_super_size];
  memcpy(copy, sb, sizeof copy);
  jbd2_put_be32(copy + js_checksum, 0);
  return __crc32c_le(0xFFFFFFFF, copy, sizeof copy);
}

u32 jbd2_block_tail_csum(jbd2_journal* j, const u8* block) {
  u32 n = j->j_block_size;
  u32 c = __crc32c_le(j->j_csum_seed, block, n - 4);
  const u8 zero[4] = {};
  return __crc32c_le(c, zero, 4);
}

u32 jbd2_commit_block_csum(jbd2_journal* j, const u8* block) {
  u32 c = __crc32c_le(j->j_csum_seed, block, cb_chksum);
  const u8 zero[4] = {};
  c = __crc32c_le(c, zero, 4);
  return __crc32c_le(c, block + cb_chksum + 4, j->j_block_size - cb_chksum - 4);
}

u32 jbd2_tag_csum(jbd2_journal* j, u32 tid, const u8* block) {
  u8 seq[4];
  jbd2_put_be32(seq, tid);
  u32 c = __crc32c_le(j->j_csum_seed, seq, 4);
  return __crc32c_le(c, block, j->j_block_size);
}

int jbd2_journal_read_superblock(jbd2_journal* j) {
  if (j->j_sb_bh) return 0;
  // A journal file starts with its superblock; on a device of its own the
  // superblock sits at the block given at creation.
  u64 block = j->j_start_block;
  if (j->j_journal_inode) {
    int err = jbd2_journal_bmap(j, 0, &block);
    if (err) return err;
  }
  buffer_head* bh = __bread(j->j_log_bdev, block, j->j_block_size);
  if (!bh) {
    printk(KERN_ERR "JBD2: IO error reading journal superblock\n");
    return -EIO;
  }
  j->j_sb_bh = bh;
  j->j_sb = bh->b_data;
  return 0;
}

// Reads the superblock (once) and checks it against the journal's size
// and the supported features.
int journal_get_superblock(jbd2_journal* j) {
  int rerr = jbd2_journal_read_superblock(j);
  if (rerr) return rerr;
  const u8* sb = j->j_sb;
  int err = -EINVAL;
  u32 type = jbd2_be32(sb + 4);
  u32 total = jbd2_be32(sb + js_total_blocks);
  u32 first = jbd2_be32(sb + js_first_log_block);
  if (jbd2_be32(sb) != jbd2_magic_number || jbd2_be32(sb + js_blocksize) != j->j_block_size) {
    printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
    goto fail;
  }
  if (type == jbd2_block_superblock_v1) j->j_format = 1;
  else if (type == jbd2_block_superblock_v2) j->j_format = 2;
  else {
    printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n");
    goto fail;
  }
  if (total < j->j_total_blocks) j->j_total_blocks = total;
  else if (total > j->j_total_blocks) {
    printk(KERN_WARNING "JBD2: journal file too short\n");
    goto fail;
  }
  if (!first || first >= j->j_total_blocks) {
    printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", first);
    goto fail;
  }
  if (j->j_format == 2) {
    bool v1 = jbd2_has_feature(j, js_feature_compat, jbd2_feature_checksum);
    bool v2 = jbd2_has_feature(j, js_feature_incompat, jbd2_feature_csum_v2);
    if (v1 && v2) {
      printk(KERN_ERR "JBD: Can't enable checksumming v1 and v2 at the same time!\n");
      goto fail;
    }
    // Features outside the supported sets (such as checksum version 3)
    // would be misread: refuse the journal.
    if (jbd2_be32(sb + js_feature_ro_compat) & ~jbd2_known_ro_compat ||
        jbd2_be32(sb + js_feature_incompat) & ~jbd2_known_incompat) {
      printk(KERN_ERR "JBD2: Unrecognised features on journal\n");
      goto fail;
    }
    if (v2) {
      if (sb[js_checksum_type] != checksum_type_crc32c) {
        printk(KERN_ERR "JBD: Unknown checksum type\n");
        goto fail;
      }
      if (jbd2_be32(sb + js_checksum) != jbd2_superblock_csum(sb)) {
        printk(KERN_ERR "JBD: journal checksum error\n");
        goto fail;
      }
      j->j_csum_seed = __crc32c_le(0xFFFFFFFF, sb + js_uuid, 16);
    }
  }
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
  return 0;
fail:
  brelse(j->j_sb_bh);
  j->j_sb_bh = nullptr;
  j->j_sb = nullptr;
  return err;
}

// Writes the superblock synchronously (with forced unit access when asked
// and the journal uses barriers); errors are logged, not returned.
void jbd2_write_superblock(jbd2_journal* j, u32 rw) {
  buffer_head* bh = j->j_sb_bh;
  if (!(j->j_status & jflag_barrier)) rw = WRITE_SYNC;
  lock_buffer(bh);
  if (buffer_write_io_error(bh)) {
    printk(KERN_ERR "JBD2: previous I/O error detected for journal superblock update for %s.\n", j->j_dev_name);
    bh_clear(bh, BHF_WRITE_ERROR);
    set_buffer_uptodate(bh);
  }
  if (jbd2_has_feature(j, js_feature_incompat, jbd2_feature_csum_v2))
    jbd2_put_be32(j->j_sb + js_checksum, jbd2_superblock_csum(j->j_sb));
  get_bh(bh);
  bh->b_end_io = end_buffer_write_sync;
  submit_bh(rw, bh);
  wait_on_buffer(bh);
  if (buffer_write_io_error(bh)) {
    bh_clear(bh, BHF_WRITE_ERROR);
    set_buffer_uptodate(bh);
    printk(KERN_ERR "JBD2: Error %d detected when updating journal superblock for %s.\n", -EIO, j->j_dev_name);
  }
}

void jbd2_journal_update_sb_log_tail(jbd2_journal* j, u32 tail_tid, u32 tail_block, u32 rw) {
  jbd2_put_be32(j->j_sb + js_tail_tid, tail_tid);
  jbd2_put_be32(j->j_sb + js_tail_block, tail_block);
  jbd2_write_superblock(j, rw);
  write_lock(&j->j_state_rwlock);
  j->j_status &= ~jflag_flushed;
  write_unlock(&j->j_state_rwlock);
}

void jbd2_mark_journal_empty(jbd2_journal* j) {
  if (!jbd2_be32(j->j_sb + js_tail_block)) return;
  jbd2_put_be32(j->j_sb + js_tail_tid, j->j_tail_tid);
  jbd2_put_be32(j->j_sb + js_tail_block, 0);
  jbd2_write_superblock(j, WRITE_SYNC | IOF_FUA);
  write_lock(&j->j_state_rwlock);
  j->j_status |= jflag_flushed;
  write_unlock(&j->j_state_rwlock);
}

int jbd2_journal_get_log_tail(jbd2_journal* j, u32* tid, u32* block) {
  read_lock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  if (jbd2_transaction* t = j->j_checkpoint_ring) {
    *tid = t->t_id;
    *block = t->t_first_log_block;
  } else if (j->j_committing_transaction) {
    *tid = j->j_committing_transaction->t_id;
    *block = j->j_committing_transaction->t_first_log_block;
  } else if (j->j_running_transaction) {
    *tid = j->j_running_transaction->t_id;
    *block = j->j_log_head;
  } else {
    *tid = j->j_next_tid;
    *block = j->j_log_head;
  }
  int movable = tid_gt(*tid, j->j_tail_tid);
  spin_unlock(&j->j_list_spinlock);
  read_unlock(&j->j_state_rwlock);
  return movable;
}

void __jbd2_update_log_tail(jbd2_journal* j, u32 tid, u32 block) {
  // The superblock names the new tail before the space behind it is
  // reused: a replay never starts in blocks already overwritten.
  jbd2_journal_update_sb_log_tail(j, tid, block, WRITE_SYNC | IOF_FUA);
  write_lock(&j->j_state_rwlock);
  u32 freed = block - j->j_log_tail;
  if (block < j->j_log_tail) freed += j->j_log_end - j->j_log_first;
  j->j_log_free += freed;
  j->j_tail_tid = tid;
  j->j_log_tail = block;
  write_unlock(&j->j_state_rwlock);
}

void jbd2_update_log_tail(jbd2_journal* j, u32 tid, u32 block) {
  mutex_lock(&j->j_checkpoint_mutex);
  read_lock(&j->j_state_rwlock);
  bool ahead = tid_gt(tid, j->j_tail_tid);
  read_unlock(&j->j_state_rwlock);
  if (ahead) __jbd2_update_log_tail(j, tid, block);
  mutex_unlock(&j->j_checkpoint_mutex);
}

int jbd2_journal_check_used_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  if (!compat && !ro && !incompat) return 1;
  if (!j->j_format && journal_get_superblock(j)) return 0;
  if (j->j_format == 1) return 0;
  const u8* sb = j->j_sb;
  return (jbd2_be32(sb + js_feature_compat) & compat) == compat &&
         (jbd2_be32(sb + js_feature_ro_compat) & ro) == ro &&
         (jbd2_be32(sb + js_feature_incompat) & incompat) == incompat;
}

int jbd2_journal_check_available_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  if (!compat && !ro && !incompat) return 1;
  if (j->j_format != 2) return 0;
  return !(compat & ~jbd2_known_compat) && !(ro & ~jbd2_known_ro_compat) && !(incompat & ~jbd2_known_incompat);
}

int jbd2_journal_set_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  if (jbd2_journal_check_used_features(j, compat, ro, incompat)) return 1;
  if (!jbd2_journal_check_available_features(j, compat, ro, incompat)) return 0;
  u8* sb = j->j_sb;
  if (incompat & jbd2_feature_csum_v2) {
    compat &= ~jbd2_feature_checksum;
    if (!jbd2_has_feature(j, js_feature_incompat, jbd2_feature_csum_v2)) {
      sb[js_checksum_type] = checksum_type_crc32c;
      jbd2_put_be32(sb + js_feature_compat, jbd2_be32(sb + js_feature_compat) & ~jbd2_feature_checksum);
      j->j_csum_seed = __crc32c_le(0xFFFFFFFF, sb + js_uuid, 16);
    }
  }
  if ((compat & jbd2_feature_checksum) && !jbd2_has_feature(j, js_feature_compat, jbd2_feature_checksum))
    jbd2_put_be32(sb + js_feature_incompat, jbd2_be32(sb + js_feature_incompat) & ~jbd2_feature_csum_v2);
  jbd2_put_be32(sb + js_feature_compat, jbd2_be32(sb + js_feature_compat) | compat);
  jbd2_put_be32(sb + js_feature_ro_compat, jbd2_be32(sb + js_feature_ro_compat) | ro);
  jbd2_put_be32(sb + js_feature_incompat, jbd2_be32(sb + js_feature_incompat) | incompat);
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
  return 1;
}

void jbd2_journal_clear_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  u8* sb = j->j_sb;
  jbd2_put_be32(sb + js_feature_compat, jbd2_be32(sb + js_feature_compat) & ~compat);
  jbd2_put_be32(sb + js_feature_ro_compat, jbd2_be32(sb + js_feature_ro_compat) & ~ro);
  jbd2_put_be32(sb + js_feature_incompat, jbd2_be32(sb + js_feature_incompat) & ~incompat);
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
}

}  // namespace zelvo
