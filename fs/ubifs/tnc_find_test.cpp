// Finding index and leaf nodes by flash position on a committed index:
// every index node on the flash is reported in use exactly when the tree
// reaches it, dirtying one makes it and its ancestors obsolete on flash,
// and the commit that follows writes a tree the next mount accepts.
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {

namespace {

struct checks_on {
  u32 saved = ubifs_dbg;
  checks_on() { ubifs_dbg |= UBIFS_CHK_GEN | UBIFS_CHK_INDEX | UBIFS_CHK_FS; }
  ~checks_on() { ubifs_dbg = saved; }
};

struct mounted {
  vfsmount* mnt;
  mounted(ktest::ubifs_volume& vol, int flags) : mnt(vol.mount(flags)) {}
  ~mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

int create_empty(const char* path) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return fd;
  return sys_close(static_cast<u32>(fd));
}

// The flash positions of the index nodes the tree reaches, found by
// walking it (loading every znode).
struct positions {
  static constexpr int MAX = 512;
  int lnum[MAX], offs[MAX], cnt = 0;
  bool has(int l, int o) const {
    for (int i = 0; i < cnt; i++)
      if (lnum[i] == l && offs[i] == o) return true;
    return false;
  }
  void add(const zbranch* zbr) {
    if (zbr->len && cnt < MAX) {
      lnum[cnt] = zbr->lnum;
      offs[cnt++] = zbr->offs;
    }
  }
};

void walk(ubifs_info* c, znode* zn, positions* p) {
  if (!zn->level) return;
  for (int i = 0; i < zn->child_cnt; i++) {
    p->add(&zn->zbranch[i]);
    znode* child = ubifs_tnc_child(c, zn, i);
    KASSERT(!IS_ERR(child));
    walk(c, child, p);
  }
}

void reachable(ubifs_info* c, positions* p) {
  mutex_lock(&c->tnc_mutex);
  p->add(&c->zroot);
  walk(c, ubifs_tnc_root(c), p);
  mutex_unlock(&c->tnc_mutex);
}

struct idx_node {
  ubifs_key key;
  int level, lnum, offs;
};

// Every index node written to the index LEBs, in use or not.
int scan_index_lebs(ubifs_info* c, idx_node* out, int max) {
  int cnt = 0;
  void* buf = kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL);
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, lnum, &lp) || !(lp.flags & LP_INDEX)) continue;
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    KEXPECT(!IS_ERR(sleb));
    if (IS_ERR(sleb)) continue;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      if (snod->type != UBIFS_IDX_NODE || cnt == max) continue;
      const u8* idx = static_cast<const u8*>(snod->node);
      out[cnt++] = {key_read(idx + IDX_BRANCHES + UBIFS_BRANCH_SZ), get_le16(idx, IDX_LEVEL), lnum, snod->offs};
    }
    ubifs_scan_destroy(sleb);
  }
  kfree(buf);
  return cnt;
}

int has_idx(ubifs_info* c, const idx_node& n) { return ubifs_tnc_has_node(c, &n.key, n.level, n.lnum, n.offs, 1); }

void index_nodes_by_position() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::kernel_args args;
  {
    mounted m(vol, 0);
    KASSERT(!IS_ERR(m.mnt));
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    // Enough entries for a tree of several levels, committed twice so
    // that the index LEBs hold obsolete copies beside the live nodes.
    KEXPECT_EQ(sys_mkdir(args("/wide"), 0755), 0);
    char name[32];
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 120; i++) {
        snprintf(name, sizeof(name), "/wide/e%d-%d", round, i);
        KEXPECT_EQ(create_empty(name), 0);
      }
      KEXPECT_EQ(ubifs_run_commit(c), 0);
    }
    positions live;
    reachable(c, &live);
    KASSERT(c->zroot.child->level >= 2);
    static idx_node nodes[1024];
    int cnt = scan_index_lebs(c, nodes, 1024);
    int in_use = 0, obsolete = 0;
    for (int i = 0; i < cnt; i++) {
      int expect = live.has(nodes[i].lnum, nodes[i].offs) ? 1 : 0;
      KEXPECT_EQ(has_idx(c, nodes[i]), expect);
      (expect ? in_use : obsolete)++;
    }
    KEXPECT_EQ(in_use, live.cnt);
    KEXPECT(obsolete > 0);

    // A live level-0 node dirtied: it and its ancestors, and nothing else,
    // are obsolete on flash now.
    int pick = -1;
    for (int i = 0; i < cnt && pick < 0; i++)
      if (nodes[i].level == 0 && live.has(nodes[i].lnum, nodes[i].offs)) pick = i;
    KASSERT(pick >= 0);
    KEXPECT_EQ(ubifs_dirty_idx_node(c, &nodes[pick].key, 0, nodes[pick].lnum, nodes[pick].offs), 0);
    KEXPECT_EQ(c->dirty_zn_cnt, c->zroot.child->level + 1);
    KEXPECT_EQ(has_idx(c, nodes[pick]), 0);
    int now_obsolete = 0;
    for (int i = 0; i < cnt; i++)
      if (live.has(nodes[i].lnum, nodes[i].offs) && has_idx(c, nodes[i]) == 0) now_obsolete++;
    KEXPECT_EQ(now_obsolete, c->zroot.child->level + 1);
    // A second time finds the node dirty and changes nothing.
    KEXPECT_EQ(ubifs_dirty_idx_node(c, &nodes[pick].key, 0, nodes[pick].lnum, nodes[pick].offs), 0);
    KEXPECT_EQ(c->dirty_zn_cnt, c->zroot.child->level + 1);
    // Positions the index does not use.
    idx_node wrong = nodes[pick];
    wrong.offs += 8;
    KEXPECT_EQ(has_idx(c, wrong), 0);
    KEXPECT_EQ(ubifs_dirty_idx_node(c, &wrong.key, 0, wrong.lnum, wrong.offs), 0);
    KEXPECT_EQ(ubifs_tnc_has_node(c, &wrong.key, -1, wrong.lnum, wrong.offs, 1), -EINVAL);

    // Leaf nodes: the entry's own position only.
    KEXPECT_EQ(create_empty("/leaf"), 0);
    kstat s;
    KASSERT_EQ(vfs_stat(args("/leaf"), &s), 0);
    ubifs_key key = ino_key(static_cast<u32>(s.ino));
    void* node = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
    int lnum, offs;
    KASSERT_EQ(ubifs_tnc_locate(c, &key, node, &lnum, &offs), 0);
    kfree(node);
    KEXPECT_EQ(ubifs_tnc_has_node(c, &key, 0, lnum, offs, 0), 1);
    KEXPECT_EQ(ubifs_tnc_has_node(c, &key, 0, lnum, offs + 8, 0), 0);
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    KEXPECT_EQ(c->dirty_zn_cnt, 0);
  }
  // The index written after the dirtying passes the mount's checks.
  mounted m(vol, MS_RDONLY);
  KASSERT(!IS_ERR(m.mnt));
  ktest::rooted_at r(m.mnt);
  kstat s;
  KEXPECT_EQ(vfs_stat(args("/wide/e0-7"), &s), 0);
  KEXPECT_EQ(vfs_stat(args("/wide/e1-119"), &s), 0);
  KEXPECT_EQ(vfs_stat(args("/leaf"), &s), 0);
}


// Names whose hashes collide share one entry key; with more of them than a
// znode holds, the equal keys span several znodes, and each entry and each
// index node is still found by its own position.
void colliding_entries_by_position() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::kernel_args args;
  mounted m(vol, 0);
  KASSERT(!IS_ERR(m.mnt));
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  // A hash of the first four bytes of a name: every name below collides.
  c->key_hash = key_test_hash;
  KEXPECT_EQ(sys_mkdir(args("/same"), 0755), 0);
  kstat dir;
  KASSERT_EQ(vfs_stat(args("/same"), &dir), 0);
  constexpr int NAMES = 30;
  char name[32];
  for (int i = 0; i < NAMES; i++) {
    snprintf(name, sizeof(name), "/same/abcd%d", i);
    KEXPECT_EQ(create_empty(name), 0);
  }
  KEXPECT_EQ(ubifs_run_commit(c), 0);
  ubifs_key key = make_key(static_cast<u32>(dir.ino), UBIFS_DENT_KEY, key_test_hash("abcd", 4));
  // The positions of the entries, in key order.
  int lnums[NAMES], offs[NAMES], cnt = 0;
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = ubifs_lookup_level0(c, &key, &zn, &n);
  // The lookup lands on one of the equal keys: back to the first.
  for (;;) {
    znode* pz = zn;
    int pn = n;
    if (found != 1 || tnc_prev(c, &pz, &pn) || !keys_eq(pz->zbranch[pn].key, key)) break;
    zn = pz;
    n = pn;
  }
  znode* first_zn = zn;
  bool spans = false;
  while (found == 1 && cnt < NAMES && keys_eq(zn->zbranch[n].key, key)) {
    spans |= zn != first_zn;
    lnums[cnt] = zn->zbranch[n].lnum;
    offs[cnt++] = zn->zbranch[n].offs;
    if (tnc_next(c, &zn, &n)) break;
  }
  mutex_unlock(&c->tnc_mutex);
  KEXPECT_EQ(cnt, NAMES);
  KEXPECT(spans);
  for (int i = 0; i < cnt; i++) {
    KEXPECT_EQ(ubifs_tnc_has_node(c, &key, 0, lnums[i], offs[i], 0), 1);
    KEXPECT_EQ(ubifs_tnc_has_node(c, &key, 0, lnums[i], offs[i] + 8, 0), 0);
  }
  // Index nodes whose first key is the shared one are told apart by
  // position too.
  positions live;
  reachable(c, &live);
  static idx_node nodes[1024];
  int idx_cnt = scan_index_lebs(c, nodes, 1024);
  int sharing = 0;
  for (int i = 0; i < idx_cnt; i++) {
    if (!keys_eq(nodes[i].key, key) || !live.has(nodes[i].lnum, nodes[i].offs)) continue;
    sharing++;
    KEXPECT_EQ(has_idx(c, nodes[i]), 1);
  }
  KEXPECT(sharing > 1);
  // Every entry is still found by name.
  for (int i = 0; i < NAMES; i++) {
    snprintf(name, sizeof(name), "/same/abcd%d", i);
    kstat s;
    KEXPECT_EQ(vfs_stat(args(name), &s), 0);
  }
}

}  // namespace

KTEST(ubifs_tnc_find, index_nodes_are_found_by_position) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { index_nodes_by_position(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_tnc_find, colliding_entries_are_found_by_position) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { colliding_entries_by_position(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
