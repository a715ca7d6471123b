// Revoke records: written by the transaction that recorded them (each
// transaction its own, through the table switch at commit), cancelled by
// logging the block again, packed into revoke blocks up to their tail,
// read back by recovery, and refused for a buffer revoked twice.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// The revoke blocks transaction tid wrote, in log order, with the bytes
// in use of each.
struct revoke_blocks_of {
  static constexpr u32 max = 4;
  u32 blocks[max];
  u32 count = 0;
  revoke_blocks_of(journal_disk& d, u32 tid) {
    for (u32 b = 1; b < jlen && count < max; ++b) {
      const auto* h = jbd2_disk_at<jbd2_block_header>(d.log(b));
      if (h->hdr_magic == jbd2_magic_number && h->hdr_blocktype == jbd2_block_revoke && h->hdr_sequence == tid)
        blocks[count++] = b;
    }
  }
  u32 used(journal_disk& d, u32 i) const { return jbd2_disk_at<jbd2_revoke_header>(d.log(blocks[i]))->rb_count; }
  // How often a 4-byte record of nr appears in the blocks.
  u32 records_of(journal_disk& d, u32 nr) const {
    u32 n = 0;
    for (u32 i = 0; i < count; ++i)
      for (u32 off = sizeof(jbd2_revoke_header); off + 4 <= used(d, i); off += 4)
        n += jbd2_disk_at<be32_field>(d.log(blocks[i]) + off)[0] == nr;
    return n;
  }
};

void commit_one(jbd2_journal* j, journal_disk& d, u32 nr, u32 seed) {
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  KASSERT(!IS_ERR(h));
  log_block(d, h, nr, seed);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
}

u32 commit_revoke(jbd2_journal* j, u32 nr) {
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  KEXPECT_EQ(jbd2_journal_revoke(h, nr, nullptr), 0);
  u32 tid = h->h_transaction->t_id;
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  return tid;
}

// Each transaction writes its own records, once, and a block logged
// again in the revoking transaction loses its record: replay must write
// that newer copy.
KTEST(jbd2_revoke, records_follow_their_transaction) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  commit_one(j, d, 320, 1);
  u32 first = commit_revoke(j, 320);
  commit_one(j, d, 320, 2);
  u32 second = commit_revoke(j, 320);
  revoke_blocks_of in_first(d, first), in_second(d, second);
  KEXPECT_EQ(in_first.count, 1u);
  KEXPECT_EQ(in_first.records_of(d, 320), 1u);
  KEXPECT_EQ(in_second.count, 1u);
  KEXPECT_EQ(in_second.records_of(d, 320), 1u);

  // Revoked, then logged again by the same transaction.
  commit_one(j, d, 321, 3);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  KEXPECT_EQ(jbd2_journal_revoke(h, 321, nullptr), 0);
  log_block(d, h, 321, 4);
  u32 relogged = h->h_transaction->t_id;
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  KEXPECT_EQ(revoke_blocks_of(d, relogged).count, 0u);
  crash(d, j);
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 321, 4));
  KEXPECT(zero(d, 320));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// With 64-bit records and block tails a revoke block of 1 KiB holds 125
// records (16 + 125 x 8 = 1016 bytes, the tail after them); the 126th
// opens a second one. Recovery reads every record back.
KTEST(jbd2_revoke, full_revoke_block_stops_before_its_tail) {
  journal_disk d({.incompat = jbd2_feature_csum_v2 | jbd2_feature_64bit | jbd2_feature_revoke});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  commit_one(j, d, 700, 5);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  KASSERT(!IS_ERR(h));
  u32 tid = h->h_transaction->t_id;
  // The running transaction's table, filled directly: that many logged
  // blocks would not fit this small log.
  for (u32 k = 0; k < 126; ++k) KEXPECT_EQ(jbd2_journal_set_revoke(j, 700 + k, tid), 0);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  revoke_blocks_of written(d, tid);
  KASSERT_EQ(written.count, 2u);
  KEXPECT_EQ(written.used(d, 0), 1016u);
  KEXPECT_EQ(written.used(d, 1), 24u);
  // The table the commit wrote from is empty again.
  KEXPECT_EQ(j->j_revoke_tables[0]->hash_records + j->j_revoke_tables[1]->hash_records, 0u);
  crash(d, j);
  u64 mark = ktest::log_mark();
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(zero(d, 700));
  KEXPECT(strstr(ktest::log_since(mark), "JBD2") == nullptr);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// The caller's buffer revoked a second time in one transaction means the
// block was freed twice: refused, and the first revoke stands.
KTEST(jbd2_revoke, buffer_revoked_twice_is_refused) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  commit_one(j, d, 330, 6);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  buffer_head* bh = __getblk(d.bdev, 330, bs);
  get_bh(bh);  // the first revoke forgets the buffer, which takes a reference
  KEXPECT_EQ(jbd2_journal_revoke(h, 330, bh), 0);
  KEXPECT(buffer_revoked(bh));
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(jbd2_journal_revoke(h, 330, bh), -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "inconsistent data on disk") != nullptr);
  u32 tid = h->h_transaction->t_id;
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  // The commit leaves the buffer unmarked for the next transaction.
  KEXPECT(!buffer_revoked(bh));
  brelse(bh);
  KEXPECT_EQ(revoke_blocks_of(d, tid).records_of(d, 330), 1u);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

}  // namespace
}  // namespace zelvo
