// Self-checks, the whole-file-system check, diagnostic dumps and emulated
// power cuts, on mkfs.ubifs volumes over the simulated NAND. The check
// flags are set by the tests only, and cleared again.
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

struct check_flags {
  explicit check_flags(u32 flags) { ubifs_dbg = flags; }
  ~check_flags() { ubifs_dbg = 0; }
};

bool log_has(u64 mark, const char* text) { return strstr(ktest::log_since(mark), text) != nullptr; }

// Each image passes the file-system, index-size and directory checks.
void images_pass_the_checks() {
  const char* images[] = {"lzo", "zlib", "none", "favor_lzo"};
  for (const char* compr : images) {
    ktest::ubifs_volume vol(compr);
    KASSERT(vol.ready());
    vfsmount* mnt = vol.mount(MS_RDONLY);
    KASSERT(!IS_ERR(mnt));
    ubifs_info* c = ubifs_of(mnt->mnt_sb);
    {
      check_flags on(UBIFS_CHK_FS | UBIFS_CHK_INDEX | UBIFS_CHK_GEN);
      KEXPECT_EQ(dbg_check_filesystem(c), 0);
      KEXPECT_EQ(dbg_check_idx_size(c, c->old_idx_sz), 0);
      KEXPECT_EQ(dbg_check_idx_size(c, c->old_idx_sz + 8), -EINVAL);
      inode* root = ubifs_iget(mnt->mnt_sb, UBIFS_ROOT_INO);
      KASSERT(!IS_ERR(root));
      KEXPECT_EQ(dbg_check_dir(c, root), 0);
      iput(root);
    }
    mntput(mnt);
  }
}

// The check compares against the inode in memory when it is cached, so a
// changed in-memory inode stands for a damaged inode node.
void mismatches_fail_the_check() {
  ktest::ubifs_volume vol("lzo");
  KASSERT(vol.ready());
  vfsmount* mnt = vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  ubifs_info* c = ubifs_of(mnt->mnt_sb);
  u32 inum;
  s64 size;
  KASSERT(ktest::ubifs_first_root_file(c, &inum, &size));
  KASSERT(size > 0);
  inode* file = ubifs_iget(mnt->mnt_sb, inum);
  inode* root = ubifs_iget(mnt->mnt_sb, UBIFS_ROOT_INO);
  KASSERT(!IS_ERR(file) && !IS_ERR(root));
  {
    check_flags on(UBIFS_CHK_FS | UBIFS_CHK_GEN);
    char text[96];
    u64 mark = ktest::log_mark();
    file->i_nlink = 2;
    KEXPECT_EQ(dbg_check_filesystem(c), -EINVAL);
    snprintf(text, sizeof(text), "inode %u nlink is 2, but calculated nlink is 1", inum);
    KEXPECT(log_has(mark, text));
    file->i_nlink = 1;

    // The last data node may end exactly at the size, not one byte beyond.
    file->i_size = size - 1;
    mark = ktest::log_mark();
    KEXPECT_EQ(dbg_check_filesystem(c), -EINVAL);
    KEXPECT(log_has(mark, "is not within inode size"));
    file->i_size = size;
    KEXPECT_EQ(dbg_check_filesystem(c), 0);

    unsigned nlink = root->i_nlink;
    root->i_nlink = nlink + 1;
    mark = ktest::log_mark();
    KEXPECT_EQ(dbg_check_filesystem(c), -EINVAL);
    KEXPECT(log_has(mark, "directory inode 1 nlink is"));
    KEXPECT_EQ(dbg_check_dir(c, root), -EINVAL);
    root->i_nlink = nlink;
    s64 dir_size = root->i_size;
    root->i_size = dir_size + 8;
    KEXPECT_EQ(dbg_check_dir(c, root), -EINVAL);
    root->i_size = dir_size;
    KEXPECT_EQ(dbg_check_filesystem(c), 0);
  }
  // With the flags off the checks do nothing.
  file->i_nlink = 5;
  root->i_nlink = 9;
  KEXPECT_EQ(dbg_check_filesystem(c), 0);
  KEXPECT_EQ(dbg_check_dir(c, root), 0);
  KEXPECT_EQ(dbg_check_idx_size(c, -1), 0);
  file->i_nlink = 1;
  root->i_nlink = 2;
  iput(file);
  iput(root);
  mntput(mnt);
}

}  // namespace

KTEST(ubifs_check, images_pass_and_mismatches_fail) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { images_pass_the_checks(); }));
  KEXPECT(ktest::in_ubi_thread([] { mismatches_fail_the_check(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

namespace {

void dumps() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  u8 node[512];
  memset(node, 0x41, sizeof(node));
  u64 mark = ktest::log_mark();
  ubifs_dump_node(c, node);
  KEXPECT(log_has(mark, "Not a node, first 24 bytes:"));
  KEXPECT(!log_has(mark, "magic"));

  // An entry whose name length is beyond any name.
  memset(node, 0, sizeof(node));
  node[CH_NODE_TYPE] = UBIFS_DENT_NODE;
  key_write(node + DENT_KEY, make_key(1, UBIFS_DENT_KEY, 0x1234));
  put_le16(node, DENT_NLEN, 256);
  ubifs_prepare_node(c, node, UBIFS_DENT_NODE_SZ + 256, 0);
  mark = ktest::log_mark();
  ubifs_dump_node(c, node);
  KEXPECT(log_has(mark, "(bad name length, not printing, bad or corrupted node)"));
  KEXPECT(log_has(mark, "(1, direntry, 0x001234)"));

  // An index node with as many branches as the fanout lists one less.
  memset(node, 0, sizeof(node));
  node[CH_NODE_TYPE] = UBIFS_IDX_NODE;
  put_le16(node, IDX_CHILD_CNT, static_cast<u16>(c->fanout));
  int bsz = UBIFS_BRANCH_SZ + c->key_len;
  for (int i = 0; i < c->fanout; i++) {
    put_le32(node + IDX_BRANCHES + i * bsz, 0, static_cast<u32>(100 + i));
    key_write(node + IDX_BRANCHES + i * bsz + UBIFS_BRANCH_SZ, data_key(7, static_cast<u32>(i)));
  }
  ubifs_prepare_node(c, node, IDX_BRANCHES + c->fanout * bsz, 0);
  mark = ktest::log_mark();
  ubifs_dump_node(c, node);
  char line[32];
  snprintf(line, sizeof(line), "LEB %d:", 100 + c->fanout - 2);
  KEXPECT(log_has(mark, line));
  snprintf(line, sizeof(line), "LEB %d:", 100 + c->fanout - 1);
  KEXPECT(!log_has(mark, line));

  // A saved copy of the budgeting information prints only its own lines.
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  ubifs_budg_info saved = c->bi;
  mark = ktest::log_mark();
  ubifs_dump_budg(c, &saved);
  KEXPECT(log_has(mark, "max_idx_node_sz"));
  KEXPECT(!log_has(mark, "freeable_cnt"));
  mark = ktest::log_mark();
  ubifs_dump_budg(c, &c->bi);
  KEXPECT(log_has(mark, "freeable_cnt"));
  KEXPECT(log_has(mark, "Budgeting predictions:"));
  mark = ktest::log_mark();
  ubifs_dump_lprops(c);
  KEXPECT(log_has(mark, "finish dumping LEB properties"));
  KEXPECT(!log_has(mark, "cannot read lprops"));
  // The LPT of a fresh image: its nodes, then erased space.
  mark = ktest::log_mark();
  ubifs_dump_lpt_lebs(c);
  KEXPECT(log_has(mark, "finish dumping all LPT LEBs"));
  KEXPECT(log_has(mark, ", ltab"));
  KEXPECT(log_has(mark, ", pnode"));
  KEXPECT(!log_has(mark, "not recognized"));
}

// The free space saved before a remount must be found again after it.
void space_across_remount() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  if (!c->dbg) KASSERT_EQ(ubifs_debugging_init(c), 0);
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  dbg_save_space_info(c);
  KEXPECT_EQ(dbg_check_space_info(c), 0);
  c->freeable_cnt += 3;  // learnt lazily: not compared
  KEXPECT_EQ(dbg_check_space_info(c), 0);
  c->freeable_cnt -= 3;
  c->lst.empty_lebs -= 1;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(dbg_check_space_info(c), -EINVAL);
  KEXPECT(log_has(mark, "free space changed from"));
  c->lst.empty_lebs += 1;
}

}  // namespace

KTEST(ubifs_check, dumps_and_free_space_across_a_remount) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { dumps(); }));
  KEXPECT(ktest::in_ubi_thread([] { space_across_remount(); }));
}

namespace {

// Seeds the cut decisions and starts without a delay.
void restart_power(ubifs_info* c, u32 seed) {
  ubifs_debug_info* d = c->dbg;
  d->pc_happened = 0;
  d->pc_delay = 0;
  d->pc_cnt = 1;
  d->pc_rand = seed;
  c->ro_error = 0;
}

// Writes without cuts.
int change_without_cuts(ubifs_info* c, int lnum, const u8* buf, int len) {
  u32 flags = c->dbg->flags;
  c->dbg->flags = 0;
  int err = len ? ubifs_leb_change(c, lnum, buf, len) : ubifs_leb_unmap(c, lnum);
  c->dbg->flags = flags;
  return err;
}

// A cut write leaves the bytes before its start as written, garbles at
// most the rest of that write unit and leaves everything after erased.
void expect_cut_write(ubifs_info* c, int lnum, const u8* buf, int len, u8* back) {
  KEXPECT_EQ(ubifs_leb_read(c, lnum, back, 0, len, 0), 0);
  int first = 0;
  while (first < len && back[first] == buf[first]) first++;
  int unit_end = ubifs_align(first + 1, c->max_write_size);
  bool erased = true;
  for (int i = unit_end; i < len; i++) erased &= back[i] == 0xFF;
  KEXPECT(erased);
}

void power_cuts() {
  ubifs_writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  if (!c->dbg) KASSERT_EQ(ubifs_debugging_init(c), 0);
  c->dbg->flags = UBIFS_TST_RCVRY;
  // The orphan area: a write is cut 1 time in 20.
  int lnum = c->orph_first;
  const int len = 4 * c->max_write_size;
  auto* buf = static_cast<u8*>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
  auto* old = static_cast<u8*>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
  auto* back = static_cast<u8*>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
  for (int i = 0; i < len; i++) {
    buf[i] = static_cast<u8>(i * 13 + 1);
    old[i] = static_cast<u8>(i * 5 + 2);
  }
  bool write_cut = false, changed_then_cut = false, cut_before_change = false;
  for (u32 seed = 1; seed < 4000 && !(write_cut && changed_then_cut && cut_before_change); seed++) {
    restart_power(c, seed);
    KASSERT_EQ(change_without_cuts(c, lnum, nullptr, 0), 0);
    int err = ubifs_leb_write(c, lnum, buf, 0, len);
    if (err) {
      KEXPECT_EQ(err, -EROFS);  // negative: callers test for a negative result
      KEXPECT(c->ro_error);
      expect_cut_write(c, lnum, buf, len, back);
      if (!write_cut) {
        // From now on nothing changes the flash.
        KEXPECT_EQ(ubifs_leb_unmap(c, lnum), -EROFS);
        KEXPECT_EQ(ubifs_is_mapped(c, lnum), 1);
        c->ro_error = 0;
        KEXPECT_EQ(ubifs_leb_unmap(c, lnum), -EROFS);
        KEXPECT_EQ(ubifs_leb_map(c, lnum), -EROFS);
        KEXPECT_EQ(ubifs_is_mapped(c, lnum), 1);
      }
      write_cut = true;
      continue;
    }
    restart_power(c, seed * 7919);
    KASSERT_EQ(change_without_cuts(c, lnum, old, len), 0);
    err = ubifs_leb_change(c, lnum, buf, len);
    if (!err) continue;
    KEXPECT_EQ(err, -EROFS);
    KEXPECT_EQ(ubifs_leb_read(c, lnum, back, 0, len, 0), 0);
    bool is_new = !memcmp(back, buf, static_cast<size_t>(len)), is_old = !memcmp(back, old, static_cast<size_t>(len));
    KEXPECT(is_new || is_old);
    changed_then_cut |= is_new;
    cut_before_change |= is_old;
  }
  KEXPECT(write_cut && changed_then_cut && cut_before_change);
  c->ro_error = 0;
  c->dbg->flags = 0;
  KEXPECT_EQ(ubifs_leb_unmap(c, lnum), 0);
  kfree(buf);
  kfree(old);
  kfree(back);
}

}  // namespace

namespace {

// The first bottom znode whose branches n and n + 1 both hold directory
// entries (n = -1 when none has two); any bottom znode otherwise.
struct bottom_pick {
  znode* zn = nullptr;
  int n = -1;
};

int pick_bottom(ubifs_info*, znode* zn, void* priv) {
  auto* pick = static_cast<bottom_pick*>(priv);
  if (zn->level || pick->n >= 0) return 0;
  if (!pick->zn && zn->child_cnt >= 2) pick->zn = zn;
  for (int i = 0; i + 1 < zn->child_cnt; i++)
    if (key_type(zn->zbranch[i].key) == UBIFS_DENT_KEY && key_type(zn->zbranch[i + 1].key) == UBIFS_DENT_KEY) {
      pick->zn = zn;
      pick->n = i;
      return 0;
    }
  return 0;
}

void index_in_memory() {
  ktest::ubifs_volume vol("zlib");
  KASSERT(vol.ready());
  vfsmount* mnt = vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  ubifs_info* c = ubifs_of(mnt->mnt_sb);
  bottom_pick pick;
  KEXPECT_EQ(dbg_walk_index(c, nullptr, pick_bottom, &pick), 0);  // loads the whole index
  KASSERT(pick.zn != nullptr && pick.n >= 0);
  znode* zn = pick.zn;
  int n = pick.n;
  check_flags on(UBIFS_CHK_INDEX);
  mutex_lock(&c->tnc_mutex);
  KEXPECT_EQ(dbg_check_tnc(c, 1), 0);

  // Keys that decrease within a znode.
  ubifs_key k0 = zn->zbranch[n].key, k1 = zn->zbranch[n + 1].key;
  zn->zbranch[n].key = k1;
  zn->zbranch[n + 1].key = k0;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(dbg_check_tnc(c, 0), -EINVAL);
  KEXPECT(log_has(mark, "failed, error 13"));
  // Two entries under one hash key: the second, read back, does not carry it.
  zn->zbranch[n].key = k0;
  zn->zbranch[n + 1].key = k0;
  mark = ktest::log_mark();
  KEXPECT_EQ(dbg_check_tnc(c, 0), -EINVAL);
  KEXPECT(log_has(mark, "bad key in node"));
  zn->zbranch[n + 1].key = k1;
  // Two branches to one entry: the same name twice under one key.
  zbranch saved = zn->zbranch[n + 1];
  zn->zbranch[n + 1] = zn->zbranch[n];
  zn->zbranch[n + 1].leaf = nullptr;
  mark = ktest::log_mark();
  KEXPECT_EQ(dbg_check_tnc(c, 0), -EINVAL);
  KEXPECT(log_has(mark, "2 xent/dent nodes with the same name"));
  KEXPECT(log_has(mark, "failed, error 15"));
  zn->zbranch[n + 1] = saved;

  // The counts of clean znodes must agree.
  c->clean_zn_cnt++;
  mark = ktest::log_mark();
  KEXPECT_EQ(dbg_check_tnc(c, 1), -EINVAL);
  KEXPECT(log_has(mark, "incorrect clean_zn_cnt"));
  KEXPECT_EQ(dbg_check_tnc(c, 0), 0);
  c->clean_zn_cnt--;
  KEXPECT_EQ(dbg_check_tnc(c, 1), 0);
  mutex_unlock(&c->tnc_mutex);

  // A clean regular file's in-memory size must be the synchronised one.
  u32 inum;
  s64 size;
  KASSERT(ktest::ubifs_first_root_file(c, &inum, &size));
  inode* file = ubifs_iget(mnt->mnt_sb, inum);
  KASSERT(!IS_ERR(file));
  ubifs_inode* ui = ubifs_inode_of(file);
  {
    check_flags gen(UBIFS_CHK_GEN);
    KEXPECT_EQ(dbg_check_synced_i_size(c, file), 0);
    ui->ui_size = ui->synced_i_size + 1;
    KEXPECT_EQ(dbg_check_synced_i_size(c, file), -EINVAL);
    ui->dirty = 1;
    KEXPECT_EQ(dbg_check_synced_i_size(c, file), 0);
    ui->dirty = 0;
    ui->ui_size = ui->synced_i_size;
  }
  iput(file);
  mntput(mnt);
}

// Scanned nodes as garbage collection sorts them: type, inode, block or
// hash, length.
struct snode_desc {
  int type;
  u32 inum;
  u32 low;
  int len;
};

int check_order(const snode_desc* descs, int cnt, bool data) {
  u8 dummy[UBIFS_CH_SZ] = {};
  ubifs_scan_node nodes[6];
  list_head head;
  INIT_LIST_HEAD(&head);
  for (int i = 0; i < cnt; i++) {
    int kt = descs[i].type == UBIFS_DATA_NODE  ? UBIFS_DATA_KEY
             : descs[i].type == UBIFS_INO_NODE ? UBIFS_INO_KEY
                                               : UBIFS_DENT_KEY;
    nodes[i] = {};
    nodes[i].type = descs[i].type;
    nodes[i].key = make_key(descs[i].inum, kt, descs[i].low);
    nodes[i].len = descs[i].len;
    nodes[i].node = dummy;
    list_add_tail(&nodes[i].list, &head);
  }
  return data ? dbg_check_data_nodes_order(nullptr, &head) : dbg_check_nondata_nodes_order(nullptr, &head);
}

}  // namespace

KTEST(ubifs_check, index_in_memory_and_inode_sizes) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { index_in_memory(); }));
}

KTEST(ubifs_check, nodes_in_garbage_collection_order) {
  constexpr int D = UBIFS_DATA_NODE, I = UBIFS_INO_NODE, E = UBIFS_DENT_NODE;
  const struct {
    bool data;
    snode_desc nodes[3];
    int cnt;
    int result;
  } cases[] = {
      {true, {{D, 5, 1, 100}, {D, 5, 2, 100}, {D, 6, 0, 100}}, 3, 0},
      {true, {{D, 6, 0, 100}, {D, 5, 1, 100}}, 2, -EINVAL},  // larger inode first
      {true, {{D, 5, 2, 100}, {D, 5, 1, 100}}, 2, -EINVAL},  // larger block first
      {true, {{D, 5, 1, 100}, {D, 5, 1, 100}}, 2, -EINVAL},  // one block twice
      {true, {{D, 5, 1, 100}, {I, 5, 0, 160}}, 2, -EINVAL},  // not a data node
      {false, {{I, 9, 0, 200}, {I, 3, 0, 160}, {E, 5, 10, 60}}, 3, 0},
      {false, {{E, 5, 10, 60}, {E, 5, 20, 60}, {E, 6, 1, 60}}, 3, 0},
      {false, {{E, 5, 10, 60}, {I, 5, 0, 160}}, 2, -EINVAL},  // entry before inode
      {false, {{I, 5, 0, 160}, {I, 6, 0, 200}}, 2, -EINVAL},  // smaller inode node first
      {false, {{E, 6, 1, 60}, {E, 5, 10, 60}}, 2, -EINVAL},   // larger inode first
      {false, {{E, 5, 20, 60}, {E, 5, 10, 60}}, 2, -EINVAL},  // larger hash first
      {false, {{E, 5, 20, 60}, {D, 5, 10, 60}}, 2, -EINVAL},  // a data node
  };
  // Off, nothing is checked.
  KEXPECT_EQ(check_order(cases[1].nodes, cases[1].cnt, true), 0);
  check_flags on(UBIFS_CHK_GEN);
  for (const auto& t : cases) KEXPECT_EQ(check_order(t.nodes, t.cnt, t.data), t.result);
}

KTEST(ubifs_check, emulated_power_cuts_fail_with_erofs_and_damage_one_unit) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { power_cuts(); }));
}

}  // namespace zelvo
