// The journal superblock: reading and checking it, writing the log tail,
// features, and the checksums of superblock, descriptor, revoke, commit
// and tagged blocks.
#include <zelvo/bio.h>
#include <zelvo/crc32.h>
#include <zelvo/crypto_hash.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

bool jbd2_has_feature(const jbd2_journal* j, jbd2_feature_word word, u32 bit) {
  if (j->j_format != 2) return false;
  const jbd2_disk_super* sb = j->j_sb;
  u32 value = word == jbd2_compat ? sb->js_feature_compat
              : word == jbd2_incompat ? sb->js_feature_incompat
                                      : sb->js_feature_ro_compat;
  return value & bit;
}

u32 jbd2_journal_tag_bytes(const jbd2_journal* j) {
  u32 n = 8;
  if (jbd2_has_feature(j, jbd2_incompat, jbd2_feature_64bit)) n += 4;
  if (jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2)) n += 2;
  return n;
}

u32 jbd2_chksum(crypto_shash* tfm, u32 seed, const void* data, u32 len) {
  if (!tfm) return __crc32c_le(seed, static_cast<const u8*>(data), len);
  // The hash's running register is preset to the seed and read back: the
  // log's checksums are the bare register, without the final inversion.
  alignas(shash_desc) u8 space[sizeof(shash_desc) + sizeof(u32)];
  auto* desc = reinterpret_cast<shash_desc*>(space);
  BUG_ON(crypto_shash_descsize(tfm) != sizeof(u32));
  desc->tfm = tfm;
  desc->flags = 0;
  u32* reg = static_cast<u32*>(shash_desc_ctx(desc));
  *reg = seed;
  crypto_shash_update(desc, static_cast<const u8*>(data), len);
  return *reg;
}

u32 jbd2_superblock_csum(crypto_shash* tfm, const jbd2_disk_super* sb) {
  jbd2_disk_super copy;
  memcpy(&copy, sb, sizeof copy);
  copy.js_checksum = 0;
  return jbd2_chksum(tfm, 0xFFFFFFFF, &copy, sizeof copy);
}

u32 jbd2_block_tail_csum(jbd2_journal* j, const u8* block) {
  u32 n = j->j_block_size - sizeof(jbd2_block_tail);
  u32 c = jbd2_chksum(j->j_crc32c, j->j_csum_seed, block, n);
  const jbd2_block_tail zero{};
  return jbd2_chksum(j->j_crc32c, c, &zero, sizeof zero);
}

u32 jbd2_commit_block_csum(jbd2_journal* j, const u8* block) {
  // Only cb_chksum[0] is taken as zero: the type and size bytes are zero
  // on disk with csum_v2.
  constexpr u32 at = __builtin_offsetof(jbd2_commit_header, cb_chksum);
  constexpr u32 after = at + sizeof(be32_field);
  u32 c = jbd2_chksum(j->j_crc32c, j->j_csum_seed, block, at);
  const be32_field zero{};
  c = jbd2_chksum(j->j_crc32c, c, &zero, sizeof zero);
  return jbd2_chksum(j->j_crc32c, c, block + after, j->j_block_size - after);
}

u32 jbd2_tag_csum(jbd2_journal* j, u32 tid, const u8* block) {
  be32_field seq;
  seq = tid;
  u32 c = jbd2_chksum(j->j_crc32c, j->j_csum_seed, &seq, sizeof seq);
  return jbd2_chksum(j->j_crc32c, c, block, j->j_block_size);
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
  j->j_sb = jbd2_disk_at<jbd2_disk_super>(bh->b_data);
  return 0;
}

namespace {

// Checks the superblock's identity and geometry against the journal's:
// 0 or -EINVAL (logged). Sets j_format and may shrink j_total_blocks.
int check_super_geometry(jbd2_journal* j) {
  const jbd2_disk_super* sb = j->j_sb;
  if (sb->js_header.hdr_magic != jbd2_magic_number || sb->js_blocksize != j->j_block_size) {
    printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
    return -EINVAL;
  }
  u32 type = sb->js_header.hdr_blocktype;
  if (type == jbd2_block_superblock_v1) j->j_format = 1;
  else if (type == jbd2_block_superblock_v2) j->j_format = 2;
  else {
    printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n");
    return -EINVAL;
  }
  u32 total = sb->js_total_blocks;
  if (total < j->j_total_blocks) j->j_total_blocks = total;
  else if (total > j->j_total_blocks) {
    printk(KERN_WARNING "JBD2: journal file too short\n");
    return -EINVAL;
  }
  u32 first = sb->js_first_log_block;
  if (!first || first >= j->j_total_blocks) {
    printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", first);
    return -EINVAL;
  }
  return 0;
}

// The "crc32c" hash of a journal with csum_v2, made once: 0 or the
// allocation's error (logged).
int get_crc32c(jbd2_journal* j) {
  if (j->j_crc32c) return 0;
  crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
  if (IS_ERR(tfm)) {
    printk(KERN_ERR "JBD: Cannot load crc32c driver.\n");
    return static_cast<int>(PTR_ERR(tfm));
  }
  j->j_crc32c = tfm;
  return 0;
}

// The checksum features of a version-2 superblock: 0, -EINVAL (logged) or
// the hash allocation's error.
int check_super_checksums(jbd2_journal* j) {
  const jbd2_disk_super* sb = j->j_sb;
  bool v1 = jbd2_has_feature(j, jbd2_compat, jbd2_feature_checksum);
  bool v2 = jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2);
  if (v1 && v2) {
    printk(KERN_ERR "JBD: Can't enable checksumming v1 and v2 at the same time!\n");
    return -EINVAL;
  }
  // Features outside the supported sets (such as checksum version 3)
  // would be misread: refuse the journal.
  if (sb->js_feature_ro_compat & ~jbd2_known_ro_compat || sb->js_feature_incompat & ~jbd2_known_incompat) {
    printk(KERN_ERR "JBD2: Unrecognised features on journal\n");
    return -EINVAL;
  }
  if (!v2) return 0;
  if (sb->js_checksum_type != checksum_type_crc32c) {
    printk(KERN_ERR "JBD: Unknown checksum type\n");
    return -EINVAL;
  }
  int err = get_crc32c(j);
  if (err) return err;
  if (sb->js_checksum != jbd2_superblock_csum(j->j_crc32c, sb)) {
    printk(KERN_ERR "JBD: journal checksum error\n");
    return -EINVAL;
  }
  j->j_csum_seed = jbd2_chksum(j->j_crc32c, 0xFFFFFFFF, sb->js_uuid, sizeof sb->js_uuid);
  return 0;
}

}  // namespace

// Reads the superblock (once) and checks it against the journal's size
// and the supported features.
int journal_get_superblock(jbd2_journal* j) {
  int err = jbd2_journal_read_superblock(j);
  if (err) return err;
  // Checked once for this journal: its later loads trust it.
  if (j->j_format && buffer_verified(j->j_sb_bh)) return 0;
  err = check_super_geometry(j);
  if (!err && j->j_format == 2) err = check_super_checksums(j);
  if (err) {
    brelse(j->j_sb_bh);
    j->j_sb_bh = nullptr;
    j->j_sb = nullptr;
    return err;
  }
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
  set_buffer_verified(j->j_sb_bh);
  return 0;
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
  if (jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2))
    j->j_sb->js_checksum = jbd2_superblock_csum(j->j_crc32c, j->j_sb);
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
  j->j_sb->js_tail_tid = tail_tid;
  j->j_sb->js_tail_block = tail_block;
  jbd2_write_superblock(j, rw);
  write_lock(&j->j_state_rwlock);
  j->j_status &= ~jflag_flushed;
  write_unlock(&j->j_state_rwlock);
}

void jbd2_mark_journal_empty(jbd2_journal* j) {
  if (!j->j_sb->js_tail_block) return;
  j->j_sb->js_tail_tid = j->j_tail_tid;
  j->j_sb->js_tail_block = 0;
  jbd2_write_superblock(j, WRITE_FUA);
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
  jbd2_journal_update_sb_log_tail(j, tid, block, WRITE_FUA);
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
  const jbd2_disk_super* sb = j->j_sb;
  return (sb->js_feature_compat & compat) == compat && (sb->js_feature_ro_compat & ro) == ro &&
         (sb->js_feature_incompat & incompat) == incompat;
}

int jbd2_journal_check_available_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  if (!compat && !ro && !incompat) return 1;
  if (j->j_format != 2) return 0;
  return !(compat & ~jbd2_known_compat) && !(ro & ~jbd2_known_ro_compat) && !(incompat & ~jbd2_known_incompat);
}

int jbd2_journal_set_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  if (jbd2_journal_check_used_features(j, compat, ro, incompat)) return 1;
  if (!jbd2_journal_check_available_features(j, compat, ro, incompat)) return 0;
  jbd2_disk_super* sb = j->j_sb;
  if (incompat & jbd2_feature_csum_v2) {
    compat &= ~jbd2_feature_checksum;
    if (!jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2)) {
      if (get_crc32c(j)) return 0;
      sb->js_checksum_type = checksum_type_crc32c;
      sb->js_feature_compat = sb->js_feature_compat & ~jbd2_feature_checksum;
      j->j_csum_seed = jbd2_chksum(j->j_crc32c, 0xFFFFFFFF, sb->js_uuid, sizeof sb->js_uuid);
    }
  }
  if ((compat & jbd2_feature_checksum) && !jbd2_has_feature(j, jbd2_compat, jbd2_feature_checksum))
    sb->js_feature_incompat = sb->js_feature_incompat & ~jbd2_feature_csum_v2;
  sb->js_feature_compat = sb->js_feature_compat | compat;
  sb->js_feature_ro_compat = sb->js_feature_ro_compat | ro;
  sb->js_feature_incompat = sb->js_feature_incompat | incompat;
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
  return 1;
}

void jbd2_journal_clear_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
  jbd2_disk_super* sb = j->j_sb;
  sb->js_feature_compat = sb->js_feature_compat & ~compat;
  sb->js_feature_ro_compat = sb->js_feature_ro_compat & ~ro;
  sb->js_feature_incompat = sb->js_feature_incompat & ~incompat;
  j->j_tag_bytes = jbd2_journal_tag_bytes(j);
}

}  // namespace zelvo
