// Revoke records. A block freed while the log still holds copies of it
// gets a record (block, ID of the freeing transaction): replay must not
// write those older copies over whatever the block holds next. The journal
// keeps two hash tables of records: the running transaction records into
// the current one, and at commit start the tables are switched, so that the
// committing transaction writes its records out of the other table into
// revoke blocks while the next transaction already records again. Recovery
// reads revoke blocks back into the current table.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

namespace {

u32 log2_of(u32 n) {
  u32 shift = 0;
  while ((1u << shift) < n) ++shift;
  return shift;
}

// Folds the high word of the block number into the low one, then spreads
// the bits so that neighbouring blocks land in different buckets.
u32 revoke_hash(const jbd2_revoke_table* table, u64 block) {
  s32 h = static_cast<s32>(static_cast<u32>(block) ^ static_cast<u32>(block >> 32));
  u32 hu = static_cast<u32>(h);
  u32 shift = table->hash_shift;
  u32 spread = static_cast<u32>(h >> 13) ^ (hu << ((shift - 6) & 31)) ^ (hu << ((shift - 12) & 31));
  return spread & (table->hash_size - 1);
}

list_head* revoke_bucket(jbd2_revoke_table* table, u64 block) { return &table->hash_table[revoke_hash(table, block)]; }

// The record of block in the current table, or null; j_revoke_spinlock held.
jbd2_revoke_record* find_revoke_record(jbd2_journal* j, u64 block) {
  list_head* bucket = revoke_bucket(j->j_revoke_current, block);
  jbd2_revoke_record* record;
  list_for_each_entry(record, bucket, rr_hash) if (record->rr_block == block) return record;
  return nullptr;
}

// Records are small: their allocation is retried rather than failed, so
// that a free never goes unrecorded.
jbd2_revoke_record* alloc_revoke_record() {
  jbd2_revoke_record* record;
  while (!(record = static_cast<jbd2_revoke_record*>(kmem_cache_alloc(jbd2_revoke_record_cache, GFP_NOFS))))
    schedule();
  return record;
}

// Files record for (block, tid) at the head of its bucket of the current
// table; j_revoke_spinlock held.
void file_revoke_record(jbd2_journal* j, jbd2_revoke_record* record, u64 block, u32 tid) {
  record->rr_block = block;
  record->rr_tid = tid;
  jbd2_revoke_table* table = j->j_revoke_current;
  list_add(&record->rr_hash, revoke_bucket(table, block));
  table->hash_records++;
}

void free_revoke_record(jbd2_revoke_table* table, jbd2_revoke_record* record) {
  list_del(&record->rr_hash);
  table->hash_records--;
  kmem_cache_free(jbd2_revoke_record_cache, record);
}

void empty_revoke_table(jbd2_revoke_table* table) {
  for (u32 i = 0; i < table->hash_size; ++i)
    while (!list_empty(&table->hash_table[i]))
      free_revoke_record(table, list_first_entry(&table->hash_table[i], jbd2_revoke_record, rr_hash));
}

// The table the committing transaction's records are in.
jbd2_revoke_table* committing_revoke_table(jbd2_journal* j) {
  return j->j_revoke_current == j->j_revoke_tables[0] ? j->j_revoke_tables[1] : j->j_revoke_tables[0];
}

u32 revoke_record_size(jbd2_journal* j) {
  return jbd2_has_feature(j, jbd2_incompat, jbd2_feature_64bit) ? 8 : 4;
}

u32 revoke_tail_size(jbd2_journal* j) {
  return jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2) ? sizeof(jbd2_block_tail) : 0;
}

}  // namespace

jbd2_revoke_table* jbd2_journal_init_revoke_table(u32 buckets) {
  auto* table = static_cast<jbd2_revoke_table*>(kmem_cache_zalloc(jbd2_revoke_table_cache, GFP_KERNEL));
  if (!table) return nullptr;
  table->hash_size = buckets;
  table->hash_shift = log2_of(buckets);
  table->hash_table = static_cast<list_head*>(kmalloc(buckets * sizeof(list_head), GFP_KERNEL));
  if (!table->hash_table) {
    kmem_cache_free(jbd2_revoke_table_cache, table);
    return nullptr;
  }
  for (u32 i = 0; i < buckets; ++i) INIT_LIST_HEAD(&table->hash_table[i]);
  return table;
}

void jbd2_journal_destroy_revoke_table(jbd2_revoke_table* table) {
  for (u32 i = 0; i < table->hash_size; ++i) BUG_ON(!list_empty(&table->hash_table[i]));
  kfree(table->hash_table);
  kmem_cache_free(jbd2_revoke_table_cache, table);
}

int jbd2_journal_init_revoke(jbd2_journal* j, u32 buckets) {
  BUG_ON(!buckets || (buckets & (buckets - 1)));
  BUG_ON(j->j_revoke_tables[0] || j->j_revoke_tables[1]);
  j->j_revoke_tables[0] = jbd2_journal_init_revoke_table(buckets);
  if (!j->j_revoke_tables[0]) return -ENOMEM;
  j->j_revoke_tables[1] = jbd2_journal_init_revoke_table(buckets);
  if (!j->j_revoke_tables[1]) {
    jbd2_journal_destroy_revoke_table(j->j_revoke_tables[0]);
    j->j_revoke_tables[0] = nullptr;
    return -ENOMEM;
  }
  j->j_revoke_current = j->j_revoke_tables[1];
  return 0;
}

// Records left by a transaction an abort dropped go with the tables.
void jbd2_journal_destroy_revoke(jbd2_journal* j) {
  j->j_revoke_current = nullptr;
  for (jbd2_revoke_table*& table : j->j_revoke_tables) {
    if (!table) continue;
    empty_revoke_table(table);
    jbd2_journal_destroy_revoke_table(table);
    table = nullptr;
  }
}

int jbd2_journal_revoke(jbd2_journal_handle* h, u64 blocknr, buffer_head* bh) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  // A journal that cannot take revoke blocks (format version 1) has never
  // logged a revoke: the block is only given up.
  if (!jbd2_journal_set_features(j, 0, 0, jbd2_feature_revoke)) {
    if (bh) jbd2_journal_forget(h, bh);
    return 0;
  }
  buffer_head* cached = bh ? nullptr : __find_get_block(j->j_fs_bdev, blocknr, j->j_block_size);
  buffer_head* known = bh ? bh : cached;
  if (known) {
    // The buffer revoked twice in one transaction: freed twice.
    if (buffer_revoked(known)) {
      printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke", "!buffer_revoked(bh)");
      printk(KERN_ERR "inconsistent data on disk\n");
      brelse(cached);
      return -EIO;
    }
    // Marked so that taking the block into a transaction again cancels
    // the record.
    set_buffer_revoked(known);
    set_buffer_revokevalid(known);
    if (bh) jbd2_journal_forget(h, bh);
    else brelse(cached);
  }
  // One record per block and transaction is enough.
  jbd2_revoke_record* record = alloc_revoke_record();
  spin_lock(&j->j_revoke_spinlock);
  if (!find_revoke_record(j, blocknr)) {
    file_revoke_record(j, record, blocknr, t->t_id);
    record = nullptr;
  }
  spin_unlock(&j->j_revoke_spinlock);
  if (record) kmem_cache_free(jbd2_revoke_record_cache, record);
  return 0;
}

// The buffer is logged by the handle's transaction again: a record of its
// block in that transaction would hide the new copy from replay. The
// buffer's revoke bits spare the search when it is known not revoked.
int jbd2_journal_cancel_revoke(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_journal* j = h->h_transaction->t_owner_journal;
  bool need_cancel;
  if (test_set_buffer_revokevalid(bh)) {
    need_cancel = test_clear_buffer_revoked(bh);
  } else {
    need_cancel = true;
    clear_buffer_revoked(bh);
  }
  if (!need_cancel) return 0;
  int removed = 0;
  spin_lock(&j->j_revoke_spinlock);
  if (jbd2_revoke_record* record = find_revoke_record(j, bh->b_blocknr)) {
    free_revoke_record(j->j_revoke_current, record);
    removed = 1;
  }
  spin_unlock(&j->j_revoke_spinlock);
  // Another buffer head of the block in the cache carries the same mark.
  if (buffer_head* other = __find_get_block(bh->b_bdev, bh->b_blocknr, bh->b_size)) {
    if (other != bh) clear_buffer_revoked(other);
    brelse(other);
  }
  return removed;
}

// At commit start, before the switch: the records of the current table
// leave the running transaction, and so do their buffers' marks.
void jbd2_clear_buffer_revoked_flags(jbd2_journal* j) {
  jbd2_revoke_table* table = j->j_revoke_current;
  for (u32 i = 0; i < table->hash_size; ++i) {
    jbd2_revoke_record* record;
    list_for_each_entry(record, &table->hash_table[i], rr_hash) {
      if (buffer_head* bh = __find_get_block(j->j_fs_bdev, record->rr_block, j->j_block_size)) {
        clear_buffer_revoked(bh);
        brelse(bh);
      }
    }
  }
}

// The committing transaction keeps the current table; the next one
// records into the other, which its last commit left empty. The caller
// holds j_state_rwlock with no handle open on the transaction.
void jbd2_journal_switch_revoke_table(jbd2_journal* j) {
  j->j_revoke_current = committing_revoke_table(j);
  BUG_ON(j->j_revoke_current->hash_records);
}

namespace {

u32 revoke_blocks(jbd2_journal* j, const jbd2_revoke_table* table) {
  u32 per_block = (j->j_block_size - sizeof(jbd2_revoke_header) - revoke_tail_size(j)) / revoke_record_size(j);
  return (table->hash_records + per_block - 1) / per_block;
}

}  // namespace

u32 jbd2_running_revoke_blocks(jbd2_journal* j) {
  spin_lock(&j->j_revoke_spinlock);
  u32 blocks = revoke_blocks(j, j->j_revoke_current);
  spin_unlock(&j->j_revoke_spinlock);
  return blocks;
}

u32 jbd2_committing_revoke_blocks(jbd2_journal* j) {
  spin_lock(&j->j_revoke_spinlock);
  u32 blocks = revoke_blocks(j, committing_revoke_table(j));
  spin_unlock(&j->j_revoke_spinlock);
  return blocks;
}

namespace {

// One revoke block being filled, filed on the committing transaction's
// log-control list, which the commit waits for.
struct revoke_block_writer {
  jbd2_journal* j;
  jbd2_transaction* t;
  u32 rw;
  jbd2_journal_head* descriptor = nullptr;
  u32 fill = 0;

  void flush() {
    if (!descriptor) return;
    buffer_head* bh = jh2bh(descriptor);
    descriptor = nullptr;
    // An abort meanwhile: the commit drops the block unwritten.
    if (is_journal_aborted(j)) return;
    jbd2_disk_at<jbd2_revoke_header>(bh->b_data)->rb_count = fill;
    if (revoke_tail_size(j)) jbd2_tail_of(bh->b_data, j->j_block_size)->tail_checksum = jbd2_block_tail_csum(j, bh->b_data);
    set_buffer_jwrite(bh);
    bh_set(bh, BHF_DIRTY);
    write_dirty_buffer(bh, rw);
  }

  bool open() {
    descriptor = jbd2_journal_get_descriptor_buffer(j);
    if (!descriptor) return false;
    buffer_head* bh = jh2bh(descriptor);
    jbd2_block_header* h = &jbd2_disk_at<jbd2_revoke_header>(bh->b_data)->rb_header;
    h->hdr_magic = jbd2_magic_number;
    h->hdr_blocktype = jbd2_block_revoke;
    h->hdr_sequence = t->t_id;
    jbd2_journal_file_buffer(descriptor, t, list_log_control);
    fill = sizeof(jbd2_revoke_header);
    return true;
  }

  // A record that gets no block is dropped: the log cannot take more.
  void write(u64 blocknr) {
    u32 size = revoke_record_size(j);
    if (descriptor && fill + size > j->j_block_size - revoke_tail_size(j)) flush();
    if (!descriptor && !open()) return;
    u8* at = jh2bh(descriptor)->b_data + fill;
    if (size == sizeof(be64_field)) jbd2_disk_at<be64_field>(at)[0] = blocknr;
    else jbd2_disk_at<be32_field>(at)[0] = static_cast<u32>(blocknr);
    fill += size;
  }
};

}  // namespace

// Every record leaves the table, written or not (an aborted journal only
// frees them), so that the next switch finds it empty.
void jbd2_journal_write_revoke_records(jbd2_journal* j, jbd2_transaction* t, u32 rw) {
  jbd2_revoke_table* table = committing_revoke_table(j);
  revoke_block_writer writer{j, t, rw};
  for (u32 i = 0; i < table->hash_size; ++i) {
    list_head* bucket = &table->hash_table[i];
    while (!list_empty(bucket)) {
      auto* record = list_first_entry(bucket, jbd2_revoke_record, rr_hash);
      if (!is_journal_aborted(j)) writer.write(record->rr_block);
      spin_lock(&j->j_revoke_spinlock);
      free_revoke_record(table, record);
      spin_unlock(&j->j_revoke_spinlock);
    }
  }
  writer.flush();
}

// ---- Recovery's table ----

int jbd2_journal_set_revoke(jbd2_journal* j, u64 blocknr, u32 tid) {
  spin_lock(&j->j_revoke_spinlock);
  jbd2_revoke_record* record = find_revoke_record(j, blocknr);
  if (record && tid_gt(tid, record->rr_tid)) record->rr_tid = tid;
  spin_unlock(&j->j_revoke_spinlock);
  if (record) return 0;
  record = alloc_revoke_record();
  spin_lock(&j->j_revoke_spinlock);
  file_revoke_record(j, record, blocknr, tid);
  spin_unlock(&j->j_revoke_spinlock);
  return 0;
}

int jbd2_journal_test_revoke(jbd2_journal* j, u64 blocknr, u32 tid) {
  spin_lock(&j->j_revoke_spinlock);
  jbd2_revoke_record* record = find_revoke_record(j, blocknr);
  bool revoked = record && !tid_gt(tid, record->rr_tid);
  spin_unlock(&j->j_revoke_spinlock);
  return revoked;
}

void jbd2_journal_clear_revoke(jbd2_journal* j) {
  spin_lock(&j->j_revoke_spinlock);
  empty_revoke_table(j->j_revoke_current);
  spin_unlock(&j->j_revoke_spinlock);
}

}  // namespace zelvo
