// The log's blocks as the journal writes them: descriptors that never
// name more copies than the commit's write batch holds, checksums through
// the "crc32c" hash, the file system's commit hook, and the write kinds
// that make the commit and superblock durable with and without barriers.
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// Tags in the descriptor block at log block b, counted as replay reads them.
u32 tags_in(journal_disk& d, jbd2_journal* j, u32 b) {
  const u8* block = d.log(b);
  u32 end = bs - (jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2) ? sizeof(jbd2_block_tail) : 0);
  u32 n = 0;
  for (u32 off = sizeof(jbd2_block_header); off + j->j_tag_bytes <= end;) {
    u16 flags = jbd2_disk_at<jbd2_block_tag>(block + off)->tag_flags;
    n++;
    off += j->j_tag_bytes + ((flags & tag_flag_same_uuid) ? 0 : jbd2_tag_uuid_bytes);
    if (flags & tag_flag_last_tag) break;
  }
  return n;
}

// 200 blocks in one transaction take several descriptors, each naming at
// most a write batch less one (its own block) of copies, and all of them
// replay after a power cut.
KTEST(jbd2_format, descriptors_split_at_the_write_batch) {
  static const sb_fields formats[] = {{}, {.incompat = jbd2_feature_csum_v2 | jbd2_feature_64bit}};
  constexpr u32 blocks = 200;
  for (const auto& f : formats) {
    journal_disk d(f);
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    KEXPECT_EQ(j->j_write_batch_size, bs / 12);
    jbd2_journal_handle* h = jbd2_journal_start(j, blocks);
    KASSERT(!IS_ERR(h));
    for (u32 k = 0; k < blocks; ++k) log_block(d, h, 300 + k, k + 1);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    u32 tid = j->j_committed_tid;
    u32 descriptors = 0, tags = 0;
    for (u32 b = 1; b < jlen; ++b) {
      const auto* hdr = jbd2_disk_at<jbd2_block_header>(d.log(b));
      if (hdr->hdr_magic != jbd2_magic_number || hdr->hdr_sequence != tid || hdr->hdr_blocktype != jbd2_block_descriptor)
        continue;
      u32 n = tags_in(d, j, b);
      KEXPECT(n <= j->j_write_batch_size - 1);
      descriptors++;
      tags += n;
    }
    KEXPECT_EQ(descriptors, 3u);
    KEXPECT_EQ(tags, blocks);
    crash(d, j);
    j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    bool all = true;
    for (u32 k = 0; k < blocks; ++k) all = all && holds(d, 300 + k, k + 1);
    KEXPECT(all);
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  }
}

// A journal with version-2 checksums hashes through "crc32c" with the
// register preset to the seed and read back bare: the same values as the
// direct computation, and a superblock whose stored checksum verifies.
KTEST(jbd2_format, checksums_go_through_the_crc32c_hash) {
  {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    KEXPECT(j->j_crc32c == nullptr);
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  }
  journal_disk d({.incompat = jbd2_feature_csum_v2});
  jbd2_journal* j = d.journal();
  j->j_status |= jflag_barrier;  // the superblock writes reach the media
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KASSERT(j->j_crc32c != nullptr);
  u8 data[61];
  for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(i * 13 + 5);
  const u32 seeds[] = {0xFFFFFFFFu, 0u, j->j_csum_seed};
  for (u32 seed : seeds)
    KEXPECT_EQ(jbd2_chksum(j->j_crc32c, seed, data, sizeof data), __crc32c_le(seed, data, sizeof data));
  KEXPECT_EQ(j->j_csum_seed, __crc32c_le(0xFFFFFFFF, d.super()->js_uuid, 16));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  jbd2_disk_super sb;
  memcpy(&sb, d.super(), sizeof sb);
  u32 stored = sb.js_checksum;
  sb.js_checksum = 0;
  KEXPECT_EQ(stored, __crc32c_le(0xFFFFFFFF, reinterpret_cast<const u8*>(&sb), sizeof sb));
}

struct hook_calls {
  u32 count;
  u32 last_tid;
  jbd2_journal* journal;
} hook_seen;

void count_commit(jbd2_journal* j, jbd2_transaction* t) {
  hook_seen.count++;
  hook_seen.last_tid = t->t_id;
  hook_seen.journal = j;
}

KTEST(jbd2_format, commit_hook_runs_after_each_commit) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  j->j_commit_hook = count_commit;
  hook_seen = {};
  KASSERT_EQ(jbd2_journal_load(j), 0);
  for (u32 round = 1; round <= 2; ++round) {
    jbd2_journal_handle* h = jbd2_journal_start(j, 1);
    KASSERT(!IS_ERR(h));
    log_block(d, h, 300, round);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    KEXPECT_EQ(hook_seen.count, round);
    KEXPECT_EQ(hook_seen.last_tid, j->j_committed_tid);
  }
  KEXPECT_EQ(hook_seen.journal, j);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// With barriers the commit block and the superblock go out with forced
// unit access; without them they are plain writes and a cache flush makes
// the commit durable.
KTEST(jbd2_format, write_kinds_follow_the_barrier_flag) {
  static const bool barriers[] = {true, false};
  for (bool barrier : barriers) {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    if (barrier) j->j_status |= jflag_barrier;
    u32 fua = d.disk.fua_writes, flushes = d.disk.flushes;
    jbd2_journal_handle* h = jbd2_journal_start(j, 1);
    KASSERT(!IS_ERR(h));
    log_block(d, h, 300, 1);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    KEXPECT_EQ(d.disk.fua_writes > fua, barrier);
    KEXPECT(d.disk.flushes > flushes);
    fua = d.disk.fua_writes;
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
    KEXPECT_EQ(d.disk.fua_writes > fua, barrier);
  }
}

}  // namespace
}  // namespace zelvo
