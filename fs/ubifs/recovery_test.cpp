// Recovery after an unclean unmount: master nodes chosen from damaged
// master LEBs, journal LEBs whose tails a cut left half-written, the
// repairs a read-only mount leaves to the read-write remount, and inode
// sizes corrected from what replay saw. The damage is written into the
// LEBs of a mkfs.ubifs volume on the simulated NAND.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ubifs_writable.h"
#include "ubifs.h"

namespace zelvo {

namespace {

using ktest::ubifs_writable;

// Fills master slots 0 to last (none when last < 0: the LEB is unmapped);
// the newest node carries tag in its highest-inode field. With garbage, the
// slot after it is not erased.
void write_master_leb(ubifs_info* c, int lnum, int last, u64 tag, bool garbage) {
  if (last < 0) {
    KEXPECT_EQ(ubifs_leb_unmap(c, lnum), 0);
    return;
  }
  int sz = c->mst_node_alsz;
  auto* buf = static_cast<u8*>(kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL));
  memset(buf, 0xFF, static_cast<size_t>(c->leb_size));
  for (int k = 0; k <= last; k++) {
    u8* slot = buf + k * sz;
    memcpy(slot, c->mst_node, UBIFS_MST_NODE_SZ);
    put_le64(slot, MST_HIGHEST_INUM, k == last ? tag : 70 + k);
    ubifs_prepare_node(c, slot, UBIFS_MST_NODE_SZ, 1);
  }
  int len = (last + 1) * sz;
  if (garbage) {
    memset(buf + len, 0x5A, 16);
    len += sz;
  }
  KEXPECT_EQ(ubifs_leb_change(c, lnum, buf, len), 0);
  kfree(buf);
}

// Both master LEBs hold exactly one node, at offset 0, with the recovery
// flag, and the two agree.
void expect_master_rewritten(ubifs_info* c, u64 tag) {
  u8 copy[UBIFS_MST_NODE_SZ];
  for (int lnum = UBIFS_MST_LNUM; lnum <= UBIFS_MST_LNUM + 1; lnum++) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    KASSERT(!IS_ERR(sleb));
    KEXPECT_EQ(sleb->nodes_cnt, 1);
    auto* snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
    KEXPECT_EQ(snod->offs, 0);
    KEXPECT(get_le32(snod->node, MST_FLAGS) & UBIFS_MST_RCVRY);
    KEXPECT_EQ(get_le64(snod->node, MST_HIGHEST_INUM), tag);
    if (lnum == UBIFS_MST_LNUM)
      memcpy(copy, snod->node, sizeof(copy));
    else
      KEXPECT_EQ(memcmp(copy, snod->node, sizeof(copy)), 0);
    ubifs_scan_destroy(sleb);
  }
}

void master_cases() {
  constexpr u64 FIRST = 0x1111, SECOND = 0x2222;
  const int last_slot = ktest::ubifs_volume::LEB_SIZE / 2048 - 1;  // 2048-byte master slots
  struct {
    const char* what;
    int slot1;
    bool garbage1;
    int slot2;
    bool same;  // the newest nodes agree
    int chosen;  // 1, 2, or 0 for failure
  } cases[] = {
      {"both erased", -1, false, -1, false, 0},
      {"LEB 1 unmapped to restart, LEB 2 full", -1, false, last_slot, false, 2},
      {"LEB 1 erased, LEB 2 with a free slot", -1, false, last_slot - 1, false, 0},
      {"LEB 1 restarted, LEB 2 full", 0, false, last_slot, false, 1},
      {"LEB 1 restarted with damage behind", 0, true, last_slot, false, 0},
      {"same slot, different contents", 3, false, 3, false, 0},
      {"same slot, same contents", 3, false, 3, true, 1},
      {"cut before LEB 2 got the node", 4, false, 3, false, 1},
      {"cut while LEB 1 was written twice", 5, false, 3, false, 0},
  };
  for (const auto& t : cases) {
    ubifs_writable w;
    KASSERT(w.c != nullptr);
    ubifs_info* c = w.c;
    write_master_leb(c, UBIFS_MST_LNUM, t.slot1, FIRST, t.garbage1);
    write_master_leb(c, UBIFS_MST_LNUM + 1, t.slot2, t.same ? FIRST : SECOND, false);
    u64 mark = ktest::log_mark();
    int err = ubifs_recover_master_node(c);
    const char* log = ktest::log_since(mark);
    if (!t.chosen) {
      if (err != -EINVAL) printk("case: %s\n", t.what);
      KEXPECT_EQ(err, -EINVAL);
      KEXPECT(strstr(log, "failed to recover master node") != nullptr);
      continue;
    }
    if (err) printk("case: %s\n", t.what);
    KEXPECT_EQ(err, 0);
    char msg[64];
    snprintf(msg, sizeof(msg), "recovered master node from LEB %d", t.chosen);
    KEXPECT(strstr(log, msg) != nullptr);
    u64 tag = t.chosen == 1 ? FIRST : SECOND;
    KEXPECT_EQ(get_le64(c->mst_node, MST_HIGHEST_INUM), tag);
    expect_master_rewritten(c, tag);
  }
}

// A read-only mount keeps the recovered node and writes nothing; the
// read-write remount writes it dirty, so that it recovers again.
void master_read_only_then_written() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  write_master_leb(c, UBIFS_MST_LNUM, -1, 0, false);
  write_master_leb(c, UBIFS_MST_LNUM + 1, ktest::ubifs_volume::LEB_SIZE / 2048 - 1, 0x3333, false);
  c->ro_mount = 1;
  KEXPECT_EQ(ubifs_recover_master_node(c), 0);
  c->ro_mount = 0;
  KEXPECT(c->rcvrd_mst_node != nullptr);
  KEXPECT(get_le32(c->mst_node, MST_FLAGS) & UBIFS_MST_DIRTY);
  KEXPECT_EQ(ubifs_is_mapped(c, UBIFS_MST_LNUM), 0);
  KEXPECT_EQ(ubifs_write_rcvrd_mst_node(c), 0);
  KEXPECT(c->rcvrd_mst_node == nullptr);
  expect_master_rewritten(c, 0x3333);
  ubifs_scan_leb* sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, c->sbuf, 0);
  KASSERT(!IS_ERR(sleb));
  auto* snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
  KEXPECT(get_le32(snod->node, MST_FLAGS) & UBIFS_MST_DIRTY);
  ubifs_scan_destroy(sleb);
  // Nothing saved: nothing to write.
  KEXPECT_EQ(ubifs_write_rcvrd_mst_node(c), 0);
}

// A master copy damaged by a cut: a read-only mount recovers the master
// node in memory, defers the rest, passes the checks and writes nothing.
void master_recovered_at_read_only_mount() {
  ktest::ubifs_volume vol("lzo", false);
  u8* leb2 = vol.leb(UBIFS_MST_LNUM + 1);
  KASSERT(leb2 != nullptr);
  leb2[48] ^= 1;
  vol.attach();
  KASSERT(vol.ready());
  ubifs_dbg = UBIFS_CHK_FS | UBIFS_CHK_INDEX;
  u64 mark = ktest::log_mark();
  vfsmount* mnt = vol.mount(MS_RDONLY);
  ubifs_dbg = 0;
  KASSERT(!IS_ERR(mnt));
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "recovered master node from LEB 1") != nullptr);
  KEXPECT(strstr(log, "recovery needed") != nullptr);
  KEXPECT(strstr(log, "recovery deferred") != nullptr);
  ubifs_info* c = ubifs_of(mnt->mnt_sb);
  KEXPECT(c->need_recovery && c->rcvrd_mst_node != nullptr);
  mntput(mnt);
  KEXPECT_EQ(vol.leb(UBIFS_MST_LNUM + 1)[48], leb2[48]);
  KEXPECT(get_le32(leb2, CH_CRC) != ubifs_node_crc(leb2, UBIFS_MST_NODE_SZ));
}

// Master nodes written until an emulated power cut (seeded, so every run
// cuts at the same places): the next mount finds the last master node
// written whole, or the one being written.
void master_writes_cut() {
  int recovered = 0;
  for (u32 seed = 1; seed <= 24; seed++) {
    ktest::ubifs_volume vol("none");
    KASSERT(vol.ready());
    vfsmount* mnt = vol.mount(MS_RDONLY);
    KASSERT(!IS_ERR(mnt));
    ubifs_info* c = ubifs_of(mnt->mnt_sb);
    c->ro_mount = 0;
    KASSERT(c->dbg != nullptr);
    c->dbg->flags = UBIFS_TST_RCVRY;
    c->dbg->pc_cnt = 1;  // no delay before the first cut
    c->dbg->pc_rand = seed;
    u64 done = c->highest_inum, attempted = 0;
    int err = 0;
    for (u64 i = 1; i <= 300 && !err; i++) {
      c->highest_inum = 1000 + i;
      err = ubifs_write_master(c);
      if (err)
        attempted = 1000 + i;
      else
        done = 1000 + i;
    }
    KEXPECT_EQ(err, -EROFS);
    c->ro_mount = 1;
    mntput(mnt);
    u64 mark = ktest::log_mark();
    mnt = vol.mount(MS_RDONLY);
    KEXPECT(!IS_ERR(mnt));
    if (IS_ERR(mnt)) continue;
    recovered += strstr(ktest::log_since(mark), "recovered master node from LEB") != nullptr;
    u64 found = ubifs_of(mnt->mnt_sb)->highest_inum;
    KEXPECT(found == done || found == attempted);
    mntput(mnt);
  }
  // Some cuts left the two copies apart.
  KEXPECT(recovered > 0);
}

}  // namespace

KTEST(ubifs_recovery, master_node_chosen_from_the_two_master_lebs) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { master_cases(); }));
  KEXPECT(ktest::in_ubi_thread([] { master_read_only_then_written(); }));
  KEXPECT(ktest::in_ubi_thread([] { master_recovered_at_read_only_mount(); }));
  KEXPECT(ktest::in_ubi_thread([] { master_writes_cut(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

namespace {

// A journal LEB: nodes of the given lengths and group types back to back
// from offset 0, as the write-buffer lays them out.
struct bud_layout {
  static constexpr int MAX = 8;
  int offs[MAX];
  int len[MAX];
  int cnt = 0;
  int end = 0;
  u8* buf;
  explicit bud_layout(ubifs_info* c) : buf(static_cast<u8*>(kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL))) {
    memset(buf, 0xFF, static_cast<size_t>(c->leb_size));
  }
  ~bud_layout() { kfree(buf); }
  void add(ubifs_info* c, int len_, int group = UBIFS_NO_NODE_GROUP) {
    ktest::ubifs_make_data_node(c, buf + end, len_, static_cast<u32>(cnt), 99, group);
    offs[cnt] = end;
    len[cnt++] = len_;
    end = ubifs_align(end + len_, 8);
  }
  // Written up to the I/O unit that holds the end (the rest of the unit as
  // the cut left it).
  int write(ubifs_info* c, int lnum) {
    int len_ = ubifs_align(end, c->min_io_size);
    return ubifs_leb_change(c, lnum, buf, len_);
  }
};

// The LEB scans clean with the given number of nodes, ending at endpt.
void expect_clean(ubifs_info* c, int lnum, int nodes, int endpt) {
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
  KASSERT(!IS_ERR(sleb));
  KEXPECT_EQ(sleb->nodes_cnt, nodes);
  KEXPECT_EQ(sleb->endpt, endpt);
  ubifs_scan_destroy(sleb);
}

void journal_leb_cases() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  KASSERT(c->min_io_size == 2048 && c->max_write_size == 2048);
  struct {
    const char* what;
    int jhead;
    int groups[5];  // group types of five 700-byte nodes
    int cut;        // offset from which the last write is 0xFF, -1 for none
    int garbage_at;  // a stray byte far behind, 0 for none
    int kept;        // nodes kept, -1 for EUCLEAN
  } cases[] = {
      {"last node cut in the last write", -1, {}, 3200, 0, 4},
      {"only 0xFF after the last node", -1, {}, -1, 0, 5},
      {"stray byte far behind the last write", -1, {}, -1, 20000, -1},
      {"incomplete group on a grouped head", BASEHD, {0, 0, 0, 1, 1}, -1, 0, 3},
      {"complete group on a grouped head", BASEHD, {0, 0, 1, 1, 2}, -1, 0, 5},
      // Nodes at 0, 704, 1408, 2112 and 2816: the damage at 3200 lies in the
      // second unit, so the GC head gives up every node that reaches into it.
      {"GC head drops the damaged unit", GCHD, {}, 3200, 0, 2},
  };
  int lnum = w.free_leb(0);
  KASSERT(lnum > 0);
  for (const auto& t : cases) {
    bud_layout b(c);
    for (int i = 0; i < 5; i++) b.add(c, 700, t.groups[i]);
    if (t.cut >= 0) memset(b.buf + t.cut, 0xFF, static_cast<size_t>(b.end - t.cut));
    int written = ubifs_align(b.end, c->min_io_size);
    if (t.garbage_at) {
      b.buf[t.garbage_at] = 0;
      written = ubifs_align(t.garbage_at + 1, c->min_io_size);
    }
    KASSERT_EQ(ubifs_leb_change(c, lnum, b.buf, written), 0);
    ubifs_scan_leb* sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, t.jhead);
    if (t.kept < 0) {
      KEXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
      continue;
    }
    if (IS_ERR(sleb)) printk("case: %s\n", t.what);
    KASSERT(!IS_ERR(sleb));
    KEXPECT_EQ(sleb->nodes_cnt, t.kept);
    int endpt = b.offs[t.kept - 1] + b.len[t.kept - 1];
    ubifs_scan_destroy(sleb);
    expect_clean(c, lnum, t.kept, ubifs_align(endpt, c->min_io_size));
  }
}

// A bud recovered from a non-zero start keeps what lies before it; a
// read-only mount only notes the repair, which the remount then writes.
void read_only_repair_then_cleaned() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int lnum = w.free_leb(0);
  bud_layout b(c);
  for (int i = 0; i < 6; i++) b.add(c, 900);
  // The cut garbles the middle of the last node.
  memset(b.buf + b.offs[5] + 100, 0x00, 200);
  KASSERT_EQ(b.write(c, lnum), 0);
  c->ro_mount = 1;
  ubifs_scan_leb* sleb = ubifs_recover_leb(c, lnum, b.offs[2], c->sbuf, DATAHD);
  c->ro_mount = 0;
  KASSERT(!IS_ERR(sleb));
  KEXPECT_EQ(sleb->nodes_cnt, 3);  // from the start to the cut node
  ubifs_scan_destroy(sleb);
  KASSERT(!list_empty(&c->pending_fix_list));
  auto* fix = list_entry(c->pending_fix_list.next, pending_leb_fix, list);
  KEXPECT_EQ(fix->lnum, lnum);
  KEXPECT_EQ(fix->endpt, b.offs[4] + 900);
  // Still damaged on flash.
  KEXPECT(IS_ERR(ubifs_scan(c, lnum, 0, c->sbuf, 1)));
  KEXPECT_EQ(ubifs_clean_lebs(c, c->sbuf), 0);
  KEXPECT(list_empty(&c->pending_fix_list));
  expect_clean(c, lnum, 5, ubifs_align(b.offs[4] + 900, c->min_io_size));
}

// The index head: what a cut left after it goes; an erased head stays.
void index_head_recovered() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int lnum = w.free_leb(0);
  bud_layout b(c);
  b.add(c, 1500);
  ubifs_pad(c, b.buf + b.end, 2048 - b.end);
  b.end = 2048;
  b.add(c, 1500);
  KASSERT_EQ(b.write(c, lnum), 0);
  int saved_lnum = c->ihead_lnum, saved_offs = c->ihead_offs;
  c->ihead_lnum = lnum;
  c->ihead_offs = 2048;  // the second node's unit is what the cut left
  KEXPECT_EQ(ubifs_recover_inl_heads(c, c->sbuf), 0);
  expect_clean(c, lnum, 1, 2048);
  c->ihead_offs = 0;
  KEXPECT_EQ(ubifs_recover_inl_heads(c, c->sbuf), 0);
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
  c->ihead_lnum = saved_lnum;
  c->ihead_offs = saved_offs;
}

}  // namespace

namespace {

// A reference node, prepared now (so later than what was prepared before).
void make_ref(ubifs_info* c, u8* buf, int bud) {
  memset(buf, 0, UBIFS_REF_NODE_SZ);
  buf[CH_NODE_TYPE] = UBIFS_REF_NODE;
  put_le32(buf, REF_LNUM, static_cast<u32>(bud));
  put_le32(buf, REF_JHEAD, BASEHD);
  ubifs_prepare_node(c, buf, UBIFS_REF_NODE_SZ, 0);
}

// The last log LEB may end in a cut write, unless the next one holds
// nodes of this commit: then the damage is not at the end of the log.
void log_leb_cases() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int lnum = c->ltail_lnum;
  int next = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
  KASSERT(next != lnum);
  enum { NONE, OLDER, NEWER } const kinds[] = {NONE, OLDER, NEWER};
  for (auto kind : kinds) {
    for (int wrong_cmt = 0; wrong_cmt < (kind == NEWER ? 2 : 1); wrong_cmt++) {
      auto* buf = static_cast<u8*>(kmalloc(static_cast<size_t>(c->min_io_size), GFP_KERNEL));
      auto* other = static_cast<u8*>(kmalloc(static_cast<size_t>(c->min_io_size), GFP_KERNEL));
      memset(buf, 0xFF, static_cast<size_t>(c->min_io_size));
      memset(other, 0xFF, static_cast<size_t>(c->min_io_size));
      if (kind == OLDER) make_ref(c, other, 100);
      memset(buf, 0, UBIFS_CS_NODE_SZ);
      buf[CH_NODE_TYPE] = UBIFS_CS_NODE;
      put_le64(buf, CS_CMT_NO, c->cmt_no + static_cast<u64>(wrong_cmt));
      ubifs_prepare_node(c, buf, UBIFS_CS_NODE_SZ, 0);
      make_ref(c, buf + 32, 101);
      make_ref(c, buf + 96, 102);
      make_ref(c, buf + 160, 103);
      memset(buf + 200, 0xFF, 24);  // the third reference was cut
      if (kind == NEWER) make_ref(c, other, 104);
      ubifs_pad(c, other + UBIFS_REF_NODE_SZ, c->min_io_size - UBIFS_REF_NODE_SZ);
      KASSERT_EQ(ubifs_leb_change(c, lnum, buf, c->min_io_size), 0);
      if (kind == NONE)
        KASSERT_EQ(ubifs_leb_unmap(c, next), 0);
      else
        KASSERT_EQ(ubifs_leb_change(c, next, other, c->min_io_size), 0);
      c->cs_sqnum = 0;
      u64 mark = ktest::log_mark();
      ubifs_scan_leb* sleb = ubifs_recover_log_leb(c, lnum, 0, c->sbuf);
      if (kind == NEWER) {
        KEXPECT_EQ(PTR_ERR(sleb), wrong_cmt ? -EINVAL : -EUCLEAN);
        KEXPECT(strstr(ktest::log_since(mark), wrong_cmt ? "failed to get CS sqnum" : "unrecoverable log corruption"));
      } else {
        KASSERT(!IS_ERR(sleb));
        KEXPECT_EQ(sleb->nodes_cnt, 3);
        ubifs_scan_destroy(sleb);
        expect_clean(c, lnum, 3, c->min_io_size);
      }
      kfree(buf);
      kfree(other);
    }
  }
}

}  // namespace

KTEST(ubifs_recovery, journal_leb_tails_cut_padded_or_refused) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { journal_leb_cases(); }));
  KEXPECT(ktest::in_ubi_thread([] { read_only_repair_then_cleaned(); }));
  KEXPECT(ktest::in_ubi_thread([] { index_head_recovered(); }));
  KEXPECT(ktest::in_ubi_thread([] { log_leb_cases(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

namespace {

size_fix_entry* size_entry(ubifs_info* c, unsigned long inum) {
  for (rb_node* p = rb_first(&c->size_tree); p; p = rb_next(p)) {
    auto* e = rb_entry(p, size_fix_entry, rb);
    if (e->inum == inum) return e;
  }
  return nullptr;
}

}  // namespace

KTEST(ubifs_recovery, replayed_sizes_accumulate_per_inode) {
  auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  KASSERT(c != nullptr);
  ubifs_init_recovery_state(c);
  ubifs_key ino = ino_key(70), data = data_key(70, 3), trun = make_key(70, UBIFS_TRUN_KEY, 0);
  // Data first: not existing until an inode node is seen.
  KEXPECT_EQ(ubifs_recover_size_accum(c, &data, 0, 16384), 0);
  size_fix_entry* e = size_entry(c, 70);
  KASSERT(e != nullptr);
  KEXPECT_EQ(e->exists, 0);
  KEXPECT_EQ(e->d_size, 16384);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &data, 0, 8000), 0);  // smaller data does not lower it
  KEXPECT_EQ(e->d_size, 16384);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &ino, 0, 100), 0);
  KEXPECT(e->exists && e->i_size == 100);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &trun, 0, 50), 0);  // truncation may lower it
  KEXPECT_EQ(e->d_size, 50);
  // Deleting the inode drops its entry; later data starts a new one.
  KEXPECT_EQ(ubifs_recover_size_accum(c, &ino, 1, 0), 0);
  KEXPECT(size_entry(c, 70) == nullptr);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &trun, 0, 10), 0);  // no entry: nothing
  KEXPECT(size_entry(c, 70) == nullptr);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &data, 0, 4096), 0);
  KEXPECT(size_entry(c, 70) != nullptr && !size_entry(c, 70)->exists);
  ubifs_key other = ino_key(71);
  KEXPECT_EQ(ubifs_recover_size_accum(c, &other, 0, 7), 0);
  ubifs_destroy_size_tree(c);
  KEXPECT(RB_EMPTY_ROOT(&c->size_tree));
  kfree(c);
}

namespace {

// Data replayed beyond an inode's recorded size raises the size: on flash
// on a writable mount, in memory (pinned) on a read-only one.
void sizes_fixed() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  u32 inum;
  s64 size;
  KASSERT(ktest::ubifs_first_root_file(c, &inum, &size));
  ubifs_key data = data_key(inum, 0);
  s64 grown = size + 5000;

  c->ro_mount = 1;
  KEXPECT_EQ(ubifs_recover_size_accum(c, &data, 0, grown), 0);
  KEXPECT_EQ(ubifs_recover_size(c), 0);
  size_fix_entry* e = size_entry(c, inum);
  KASSERT(e != nullptr && e->inode_ref != nullptr);
  KEXPECT_EQ(e->inode_ref->i_size, grown);
  KEXPECT_EQ(ubifs_inode_of(e->inode_ref)->synced_i_size, grown);
  c->ro_mount = 0;

  // The remount runs the correction again and writes it.
  KEXPECT_EQ(ubifs_recover_size(c), 0);
  KEXPECT(RB_EMPTY_ROOT(&c->size_tree));
  u32 again;
  s64 on_flash;
  KASSERT(ktest::ubifs_first_root_file(c, &again, &on_flash));
  KEXPECT_EQ(on_flash, grown);

  // Data within the recorded size changes nothing.
  KEXPECT_EQ(ubifs_recover_size_accum(c, &data, 0, 10), 0);
  KEXPECT_EQ(ubifs_recover_size(c), 0);
  KEXPECT(RB_EMPTY_ROOT(&c->size_tree));
}

}  // namespace

KTEST(ubifs_recovery, inode_sizes_raised_to_their_replayed_data) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { sizes_fixed(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
