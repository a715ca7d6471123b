// Orphans: kept in memory, written to the orphan area at each commit,
// consolidated when the area runs out of room, and read back at an unclean
// mount. The commit stages are driven by the tests the way the commit
// drives them.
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

int commit(ubifs_info* c) {
  ubifs_orphan_start_commit(c);
  return ubifs_orphan_end_commit(c);
}

// The inode numbers of the orphan nodes of one LEB, in order, and the
// commit-number field of its last node.
int read_orphan_leb(ubifs_info* c, int lnum, u32* inums, int max, u64* last_field) {
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  int n = 0;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    KEXPECT_EQ(snod->type, UBIFS_ORPH_NODE);
    for (int i = 0; i < (snod->len - UBIFS_ORPH_NODE_SZ) / 8 && n < max; i++)
      inums[n++] = static_cast<u32>(get_le64(snod->node, UBIFS_ORPH_NODE_SZ + 8 * i));
    *last_field = get_le64(snod->node, UBIFS_CH_SZ);
  }
  ubifs_scan_destroy(sleb);
  return n;
}

void orphans_through_commits() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  // A clean read-write mount empties the area.
  KASSERT_EQ(ubifs_leb_unmap(c, c->orph_first), 0);
  KASSERT_EQ(ubifs_leb_map(c, c->orph_first), 0);
  KEXPECT_EQ(ubifs_mount_orphans(c, 0, 0), 0);
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
  KEXPECT(c->max_orphan_cnt > 0);

  u64 mark = ktest::log_mark();
  KEXPECT_EQ(ubifs_add_orphan(c, 100), 0);
  KEXPECT_EQ(ubifs_add_orphan(c, 101), 0);
  KEXPECT_EQ(ubifs_add_orphan(c, 100), 0);
  KEXPECT(strstr(ktest::log_since(mark), "orphaned twice") != nullptr);
  KEXPECT_EQ(c->orphan_cnt, 2);

  // Deleted while the commit still has to write it: written, then freed.
  ubifs_orphan_start_commit(c);
  ubifs_delete_orphan(c, 101);
  KEXPECT_EQ(c->orphan_cnt, 2);
  KEXPECT_EQ(ubifs_add_orphan(c, 102), 0);  // waits for the next commit
  KEXPECT_EQ(ubifs_orphan_end_commit(c), 0);
  KEXPECT_EQ(c->orphan_cnt, 2);
  u32 inums[8];
  u64 field = 0;
  KEXPECT_EQ(read_orphan_leb(c, c->orph_first, inums, 8, &field), 2);
  KEXPECT(inums[0] == 100 && inums[1] == 101);
  KEXPECT_EQ(field, c->cmt_no | 1ull << 63);
  KEXPECT(!c->no_orphs);

  // The next commit appends.
  KEXPECT_EQ(commit(c), 0);
  KEXPECT_EQ(read_orphan_leb(c, c->orph_first, inums, 8, &field), 3);
  KEXPECT_EQ(inums[2], 102u);
  KEXPECT_EQ(c->orph_head_offs, 2 * c->min_io_size);

  // At the limit a further orphan is refused.
  int max = c->max_orphan_cnt;
  c->max_orphan_cnt = c->orphan_cnt;
  KEXPECT_EQ(ubifs_add_orphan(c, 103), -ENFILE);
  c->max_orphan_cnt = max;

  // Room for one number at the head but two to write: every written orphan
  // is rewritten from the first orphan LEB, and what follows is unmapped.
  c->orph_head_lnum = c->orph_last;
  c->orph_head_offs = c->leb_size - UBIFS_ORPH_NODE_SZ - 8;
  KEXPECT_EQ(ubifs_add_orphan(c, 103), 0);
  KEXPECT_EQ(ubifs_add_orphan(c, 104), 0);
  KEXPECT_EQ(commit(c), 0);
  KEXPECT_EQ(read_orphan_leb(c, c->orph_first, inums, 8, &field), 4);
  KEXPECT(inums[0] == 100 && inums[1] == 102 && inums[2] == 103 && inums[3] == 104);
  for (int lnum = c->orph_first + 1; lnum <= c->orph_last; lnum++) KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);

  // Deleting them all: the commit after that records no orphans.
  const u32 all[] = {100, 102, 103, 104};
  for (u32 inum : all) ubifs_delete_orphan(c, inum);
  mark = ktest::log_mark();
  ubifs_delete_orphan(c, 100);
  KEXPECT(strstr(ktest::log_since(mark), "missing orphan ino 100") != nullptr);
  KEXPECT_EQ(c->orphan_cnt, 0);
  KEXPECT_EQ(commit(c), 0);
  KEXPECT(c->no_orphs);
}

// At an unclean mount the area is read; anything but orphan nodes in it
// fails the mount, and a master node that says there are none is trusted.
void orphans_at_unclean_mount() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  u8* node = static_cast<u8*>(kmalloc(static_cast<size_t>(c->min_io_size), GFP_KERNEL));
  ktest::ubifs_make_data_node(c, node, 200, 0);
  ubifs_pad(c, node + 200, c->min_io_size - 200);
  KASSERT_EQ(ubifs_leb_change(c, c->orph_first, node, c->min_io_size), 0);
  kfree(node);
  c->no_orphs = 1;
  KEXPECT_EQ(ubifs_mount_orphans(c, 1, 1), 0);
  KEXPECT(c->orph_head_lnum == c->orph_first && c->orph_head_offs == 0);
  c->no_orphs = 0;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(ubifs_mount_orphans(c, 1, 1), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "invalid node type 1 in orphan area") != nullptr);
  KEXPECT_EQ(ubifs_leb_unmap(c, c->orph_first), 0);
  // An orphan left at unmount is an inode still open.
  KEXPECT_EQ(ubifs_add_orphan(c, 500), 0);
  mark = ktest::log_mark();
  ubifs_destroy_orphans(c);
  KEXPECT(strstr(ktest::log_since(mark), "orphan list not empty at unmount") != nullptr);
  KEXPECT_EQ(c->orphan_cnt, 0);
}

}  // namespace

namespace {

// Rewrites the link count in an inode node on flash (CRC included).
int set_nlink_on_flash(ubifs_info* c, u32 inum, u32 nlink) {
  u8* sbuf = static_cast<u8*>(c->sbuf);
  ubifs_key key = ino_key(inum);
  int lnum, offs;
  int err = ubifs_tnc_locate(c, &key, sbuf, &lnum, &offs);
  if (err) return err;
  err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
  if (err) return err;
  u8* ino = sbuf + offs;
  put_le32(ino, INO_NLINK, nlink);
  put_le32(ino, CH_CRC, ubifs_node_crc(ino, static_cast<int>(node_len(ino))));
  int len = c->leb_size;
  while (len > 0 && sbuf[len - 1] == 0xFF) len--;
  return ubifs_leb_change(c, lnum, sbuf, ubifs_align(len, c->min_io_size));
}

// After an unclean unmount every inode the orphan area lists leaves the
// index, and the commit numbers its nodes carry are not used again.
void orphans_killed_at_unclean_mount() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  KASSERT_EQ(ubifs_mount_orphans(c, 0, 0), 0);
  u32 inum;
  s64 size;
  KASSERT(ktest::ubifs_first_root_file(c, &inum, &size));
  u64 cmt_no = c->cmt_no;
  c->cmt_no = cmt_no + 5;  // a commit that wrote its orphans but not the master node
  KEXPECT_EQ(ubifs_add_orphan(c, inum), 0);
  KEXPECT_EQ(commit(c), 0);
  c->cmt_no = cmt_no;
  // The next mount, as after a cut.
  ubifs_destroy_orphans(c);
  c->no_orphs = 0;
  KEXPECT_EQ(ubifs_mount_orphans(c, 1, 0), 0);
  KEXPECT_EQ(c->cmt_no, cmt_no + 5);
  KEXPECT(c->orph_head_lnum == c->orph_first && c->orph_head_offs == c->min_io_size);
  ubifs_key key = ino_key(inum);
  void* ino = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
  KEXPECT_EQ(ubifs_tnc_lookup(c, &key, ino), -ENOENT);
  kfree(ino);
  ubifs_key data = data_key(inum, 0);
  u8 dn[UBIFS_MAX_DATA_NODE_SZ];
  KEXPECT_EQ(ubifs_tnc_lookup(c, &data, dn), -ENOENT);
  // Dead orphans are freed by the first commit.
  KEXPECT_EQ(c->orphan_cnt, 1);
  KEXPECT_EQ(commit(c), 0);
  KEXPECT_EQ(c->orphan_cnt, 0);
}

// With the orphan check on, the end of each commit finds every inode
// without links in the index among the orphans.
void orphan_check_at_commit() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  KASSERT_EQ(ubifs_mount_orphans(c, 0, 0), 0);
  u32 inum;
  s64 size;
  KASSERT(ktest::ubifs_first_root_file(c, &inum, &size));
  ubifs_dbg = UBIFS_CHK_ORPH;
  KEXPECT_EQ(commit(c), 0);
  KASSERT_EQ(set_nlink_on_flash(c, inum, 0), 0);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(commit(c), -EINVAL);
  char text[48];
  snprintf(text, sizeof(text), "missing orphan, ino %u", inum);
  KEXPECT(strstr(ktest::log_since(mark), text) != nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "1 missing orphan(s)") != nullptr);
  // Known in memory, or only listed in the orphan area (deleted in memory
  // after a commit wrote it): both satisfy it.
  KEXPECT_EQ(ubifs_add_orphan(c, inum), 0);
  KEXPECT_EQ(commit(c), 0);
  ubifs_delete_orphan(c, inum);
  KEXPECT_EQ(c->orphan_cnt, 0);
  KEXPECT_EQ(commit(c), 0);
  ubifs_dbg = 0;
}

}  // namespace

KTEST(ubifs_orphan, orphans_written_at_commits_and_consolidated) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { orphans_through_commits(); }));
  KEXPECT(ktest::in_ubi_thread([] { orphans_at_unclean_mount(); }));
  KEXPECT(ktest::in_ubi_thread([] { orphan_check_at_commit(); }));
  KEXPECT(ktest::in_ubi_thread([] { orphans_killed_at_unclean_mount(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
