// Replay of the log at load: a scan pass finds the end of the last
// complete transaction, a revoke pass collects the revoke records, and a
// replay pass writes every logged copy that no later revoke hides to its
// home block.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

namespace {

struct recovery_info {
  u32 start_transaction;
  u32 end_transaction;
  u32 nr_replays;
  u32 nr_revokes;
  u32 nr_revoke_hits;
};

enum pass_kind { pass_scan = 0, pass_revoke = 1, pass_replay = 2 };

bool csum_v2(jbd2_journal* j) { return jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2); }

u32 wrap(jbd2_journal* j, u32 block) {
  while (block >= j->j_log_end) block = j->j_log_first + (block - j->j_log_end);
  return block;
}

bool tail_ok(jbd2_journal* j, buffer_head* bh) {
  if (!csum_v2(j)) return true;
  return jbd2_tail_of(bh->b_data, j->j_block_size)->tail_checksum == jbd2_block_tail_csum(j, bh->b_data);
}

// Where a descriptor block's tags end: before its tail with csum_v2.
u32 tags_end(jbd2_journal* j) { return j->j_block_size - (csum_v2(j) ? sizeof(jbd2_block_tail) : 0); }

// The tag at byte off of a descriptor block and the offset of the next one.
const jbd2_block_tag* tag_at(const u8* block, u32 off) { return jbd2_disk_at<jbd2_block_tag>(block + off); }
u32 next_tag_offset(jbd2_journal* j, u32 off, u16 flags) {
  return off + j->j_tag_bytes + ((flags & tag_flag_same_uuid) ? 0 : jbd2_tag_uuid_bytes);
}

// Tags of a descriptor block, counted as replay walks them.
u32 count_tags(jbd2_journal* j, const u8* block) {
  u32 end = tags_end(j);
  u32 n = 0;
  for (u32 off = sizeof(jbd2_block_header); off + j->j_tag_bytes <= end;) {
    u16 flags = tag_at(block, off)->tag_flags;
    n++;
    off = next_tag_offset(j, off, flags);
    if (flags & tag_flag_last_tag) break;
  }
  return n;
}

u64 tag_block(jbd2_journal* j, const jbd2_block_tag* tag) {
  u64 b = tag->tag_blocknr;
  if (j->j_tag_bytes >= sizeof(jbd2_block_tag)) b |= static_cast<u64>(tag->tag_blocknr_high) << 32;
  return b;
}

u64 fs_blocks(jbd2_journal* j) {
  return static_cast<u64>(i_size_read(j->j_fs_bdev->bd_inode)) / j->j_block_size;
}

int replay_descriptor(jbd2_journal* j, buffer_head* desc, u32 seq, u32* next_block, recovery_info* info) {
  int result = 0;
  u32 end = tags_end(j);
  for (u32 off = sizeof(jbd2_block_header); off + j->j_tag_bytes <= end;) {
    const jbd2_block_tag* tag = tag_at(desc->b_data, off);
    u16 flags = tag->tag_flags;
    u32 io_block = *next_block;
    *next_block = jbd2_log_next(j, *next_block);
    int err;
    buffer_head* obh = jread(j, io_block, &err);
    if (!obh) {
      printk(KERN_ERR "JBD2: IO error %d recovering block %ld in log\n", err, static_cast<long>(io_block));
      result = err;
    } else {
      u64 home = tag_block(j, tag);
      if (jbd2_journal_test_revoke(j, home, seq)) {
        brelse(obh);
        info->nr_revoke_hits++;
      } else if (csum_v2(j) && tag->tag_checksum != jbd2_tag_csum16(j, seq, obh->b_data)) {
        brelse(obh);
        result = -EIO;
        printk(KERN_ERR "JBD: Invalid checksum recovering block %llu in log\n", static_cast<unsigned long long>(home));
      } else if (home >= fs_blocks(j)) {
        // A tag naming a block past the device is damage, not a write.
        brelse(obh);
        result = -EIO;
        printk(KERN_ERR "JBD2: block %llu in log is beyond the device\n", static_cast<unsigned long long>(home));
      } else {
        buffer_head* nbh = __getblk(j->j_fs_bdev, home, j->j_block_size);
        if (!nbh) {
          printk(KERN_ERR "JBD2: Out of memory during recovery.\n");
          brelse(obh);
          return -ENOMEM;
        }
        lock_buffer(nbh);
        memcpy(nbh->b_data, obh->b_data, j->j_block_size);
        if (flags & tag_flag_escape) jbd2_disk_at<jbd2_block_header>(nbh->b_data)->hdr_magic = jbd2_magic_number;
        set_buffer_uptodate(nbh);
        mark_buffer_dirty(nbh);
        info->nr_replays++;
        unlock_buffer(nbh);
        brelse(obh);
        brelse(nbh);
      }
    }
    off = next_tag_offset(j, off, flags);
    if (flags & tag_flag_last_tag) break;
  }
  return result;
}

int do_one_pass(jbd2_journal* j, recovery_info* info, pass_kind pass) {
  u32 next_tid = j->j_sb->js_tail_tid;
  u32 next_block = j->j_sb->js_tail_block;
  if (pass == pass_scan) info->start_transaction = next_tid;
  bool v1 = jbd2_has_feature(j, jbd2_compat, jbd2_feature_checksum);
  bool async = jbd2_has_feature(j, jbd2_incompat, jbd2_feature_async_commit);
  u32 crc = 0xFFFFFFFF;
  int result = 0;
  // The log holds at most as many blocks as its area: a loop around it
  // without an end is a damaged log, not a reason to spin.
  u32 budget = 2 * (j->j_log_end - j->j_log_first) + 2;
  for (;;) {
    cond_resched();
    if (!budget--) break;
    if (pass != pass_scan && !tid_gt(info->end_transaction, next_tid)) break;
    int err;
    buffer_head* bh = jread(j, next_block, &err);
    if (!bh) return err;
    next_block = jbd2_log_next(j, next_block);
    const u8* b = bh->b_data;
    const jbd2_block_header* hdr = jbd2_disk_at<jbd2_block_header>(b);
    if (hdr->hdr_magic != jbd2_magic_number || hdr->hdr_sequence != next_tid) {
      brelse(bh);
      break;
    }
    u32 type = hdr->hdr_blocktype;
    if (type == jbd2_block_descriptor) {
      if (!tail_ok(j, bh)) {
        brelse(bh);
        return -EIO;
      }
      if (pass == pass_scan && v1 && !info->end_transaction) {
        crc = crc32_be(crc, b, j->j_block_size);
        u32 n = count_tags(j, b);
        bool failed = false;
        for (u32 i = 0; i < n; ++i) {
          buffer_head* obh = jread(j, next_block, &err);
          if (!obh) {
            printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", err,
                   static_cast<unsigned long>(next_block));
            next_block = jbd2_log_next(j, next_block);
            failed = true;
            break;
          }
          crc = crc32_be(crc, obh->b_data, j->j_block_size);
          brelse(obh);
          next_block = jbd2_log_next(j, next_block);
        }
        brelse(bh);
        (void)failed;
        continue;
      }
      if (pass != pass_replay) {
        next_block = wrap(j, next_block + count_tags(j, b));
        brelse(bh);
        continue;
      }
      err = replay_descriptor(j, bh, next_tid, &next_block, info);
      if (err == -ENOMEM) {
        brelse(bh);
        return err;
      }
      if (err) result = err;
      brelse(bh);
      continue;
    }
    if (type == jbd2_block_commit) {
      if (pass == pass_scan && v1) {
        if (info->end_transaction) {
          j->j_failed_commit_tid = info->end_transaction;
          brelse(bh);
          break;
        }
        const jbd2_commit_header* cb = jbd2_disk_at<jbd2_commit_header>(b);
        u32 stored = cb->cb_chksum[0];
        bool good = (stored == crc && cb->cb_chksum_type == checksum_type_crc32 && cb->cb_chksum_size == 4) ||
                    (cb->cb_chksum_type == 0 && cb->cb_chksum_size == 0 && stored == 0);
        crc = 0xFFFFFFFF;
        if (!good) {
          info->end_transaction = next_tid;
          if (!async) {
            j->j_failed_commit_tid = next_tid;
            brelse(bh);
            break;
          }
        }
      }
      if (pass == pass_scan && csum_v2(j) &&
          jbd2_disk_at<jbd2_commit_header>(b)->cb_chksum[0] != jbd2_commit_block_csum(j, b)) {
        info->end_transaction = next_tid;
        if (!async) {
          j->j_failed_commit_tid = next_tid;
          brelse(bh);
          break;
        }
      }
      brelse(bh);
      next_tid++;
      continue;
    }
    if (type == jbd2_block_revoke) {
      if (pass != pass_revoke) {
        brelse(bh);
        continue;
      }
      if (!tail_ok(j, bh)) {
        brelse(bh);
        return -EINVAL;
      }
      u32 rec = jbd2_has_feature(j, jbd2_incompat, jbd2_feature_64bit) ? sizeof(be64_field) : sizeof(be32_field);
      u32 used = jbd2_disk_at<jbd2_revoke_header>(b)->rb_count;
      if (used > j->j_block_size) used = j->j_block_size;
      for (u32 off = sizeof(jbd2_revoke_header); off + rec <= used; off += rec) {
        u64 block = rec == sizeof(be64_field) ? u64{jbd2_disk_at<be64_field>(b + off)[0]}
                                              : u64{jbd2_disk_at<be32_field>(b + off)[0]};
        err = jbd2_journal_set_revoke(j, block, next_tid);
        if (err) {
          brelse(bh);
          return err;
        }
        info->nr_revokes++;
      }
      brelse(bh);
      continue;
    }
    brelse(bh);
    break;
  }
  if (pass == pass_scan) {
    if (!info->end_transaction) info->end_transaction = next_tid;
  } else if (next_tid != info->end_transaction) {
    printk(KERN_ERR "JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_tid,
           info->end_transaction);
    if (!result) result = -EIO;
  }
  return result;
}

}  // namespace

buffer_head* jread(jbd2_journal* j, u32 lblk, int* err) {
  if (lblk >= j->j_total_blocks) {
    printk(KERN_ERR "JBD2: corrupted journal superblock\n");
    *err = -EIO;
    return nullptr;
  }
  u64 pblk;
  *err = jbd2_journal_bmap(j, lblk, &pblk);
  if (*err) return nullptr;
  buffer_head* bh = __bread(j->j_log_bdev, pblk, j->j_block_size);
  if (!bh) {
    printk(KERN_ERR "JBD2: Failed to read block at offset %u\n", lblk);
    *err = -EIO;
  }
  return bh;
}

int jbd2_journal_recover(jbd2_journal* j) {
  const jbd2_disk_super* sb = j->j_sb;
  if (!sb->js_tail_block) {
    j->j_next_tid = sb->js_tail_tid + 1;
    return 0;
  }
  recovery_info info{};
  int err = do_one_pass(j, &info, pass_scan);
  if (!err) err = do_one_pass(j, &info, pass_revoke);
  if (!err) err = do_one_pass(j, &info, pass_replay);
  info.end_transaction++;
  j->j_next_tid = info.end_transaction;
  jbd2_journal_clear_revoke(j);
  int err2 = sync_blockdev(j->j_fs_bdev);
  if (!err) err = err2;
  err2 = blkdev_issue_flush(j->j_fs_bdev);
  if (!err && err2 != -EOPNOTSUPP) err = err2;
  return err;
}

int jbd2_journal_skip_recovery(jbd2_journal* j) {
  recovery_info info{};
  int err = do_one_pass(j, &info, pass_scan);
  if (err) {
    printk(KERN_ERR "JBD2: error %d scanning journal\n", err);
    j->j_next_tid++;
  } else {
    j->j_next_tid = info.end_transaction + 1;
  }
  return err;
}

}  // namespace zelvo
