// Garbage collection on read-write mounts of a mkfs.ubifs image: live
// nodes move out of dirty LEBs and the LEBs become free, and a volume
// filled to -ENOSPC, half emptied and filled again keeps every file.
#include <zelvo/fcntl.h>
#include <zelvo/slab.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/read_write.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {
namespace {

u8 byte_of(u32 seed, u32 i) { return static_cast<u8>((i * 2654435761u + seed * 40503u) >> 11); }

// Writes len bytes of pattern seed to path, 4 KiB at a time; the first
// error, or 0.
int put_file(const char* path, u32 seed, u32 len, bool sync) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  char* buf = args.buffer(4096);
  int err = 0;
  for (u32 done = 0; done < len && !err; done += 4096) {
    u32 n = len - done < 4096 ? len - done : 4096;
    for (u32 i = 0; i < n; i++) buf[i] = static_cast<char>(byte_of(seed, done + i));
    s32 w = sys_write(static_cast<u32>(fd), args.addr(buf), n);
    if (w != static_cast<s32>(n)) err = w < 0 ? w : -EIO;
  }
  if (!err && sync) err = sys_fsync(static_cast<u32>(fd));
  s32 cl = sys_close(static_cast<u32>(fd));
  // The last reference goes in the task's work: run it, so that a file
  // unlinked later is deleted at once.
  task_work_run();
  return err ? err : cl;
}

bool file_is(const char* path, u32 seed, u32 len) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_RDONLY, 0);
  if (fd < 0) return false;
  char* buf = args.buffer(4096);
  u32 total = 0;
  bool ok = true;
  for (;;) {
    s32 n = sys_read(static_cast<u32>(fd), args.addr(buf), 4096);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (s32 i = 0; i < n && ok; i++) ok = static_cast<u8>(buf[i]) == byte_of(seed, total + i);
    total += static_cast<u32>(n);
    if (!ok || total > len) break;
  }
  sys_close(static_cast<u32>(fd));
  // As in put_file: the file goes now, not when the test ends, so that
  // it holds no file it has read once it is unlinked.
  task_work_run();
  return ok && total == len;
}

struct mounted {
  vfsmount* mnt;
  mounted(ktest::ubifs_volume& vol, int flags) : mnt(vol.mount(flags)) {}
  ~mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  bool ok() const { return !IS_ERR(mnt); }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

void name_of(char* buf, int size, const char* dir, int i) { snprintf(buf, static_cast<size_t>(size), "%s%d", dir, i); }

constexpr int FILES = 12;
constexpr u32 SIZE = 60000;


// Whether the index points at the leaf node at lnum:offs (for an entry
// key, at any entry with that key).
int leaf_live(ubifs_info* c, const ubifs_key* key, int lnum, int offs) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int ret = ubifs_lookup_level0(c, key, &zn, &n);
  if (ret > 0) {
    ret = zn->zbranch[n].lnum == lnum && zn->zbranch[n].offs == offs;
    if (!ret && is_hash_key(*key)) {
      for (int dir = 0; dir < 2 && !ret; dir++) {
        znode* z = zn;
        int i = n;
        for (;;) {
          int err = dir ? tnc_next(c, &z, &i) : tnc_prev(c, &z, &i);
          if (err || !keys_eq(z->zbranch[i].key, *key)) break;
          if (z->zbranch[i].lnum == lnum && z->zbranch[i].offs == offs) {
            ret = 1;
            break;
          }
        }
      }
    }
  }
  mutex_unlock(&c->tnc_mutex);
  return ret;
}

// The free and dirty space of every LEB that is neither an index LEB nor
// taken, recomputed from the flash (the nodes the index still points at
// are used), equals its recorded properties.
void check_accounting(ubifs_info* c) {
  static char out[2000];
  out[0] = 0;
  void* buf = kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL);
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, lnum, &lp)) continue;
    if (lp.flags & (LP_INDEX | LP_TAKEN)) continue;
    if (lp.free == c->leb_size) continue;
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
      size_t l = strlen(out);
      snprintf(out + l, sizeof(out) - l, " [%d unreadable]", lnum);
      continue;
    }
    int used = 0;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      int t = snod->type;
      bool leaf = t == UBIFS_INO_NODE || t == UBIFS_DATA_NODE || t == UBIFS_DENT_NODE || t == UBIFS_XENT_NODE;
      if (leaf && leaf_live(c, &snod->key, lnum, snod->offs) > 0) used += ubifs_align(snod->len, 8);
    }
    int free = c->leb_size - sleb->endpt;
    int dirty = c->leb_size - free - used;
    if (free != lp.free || dirty != lp.dirty) {
      size_t l = strlen(out);
      snprintf(out + l, sizeof(out) - l, " [%d f%d/%d d%d/%d]", lnum, lp.free, free, lp.dirty, dirty);
    }
    ubifs_scan_destroy(sleb);
  }
  kfree(buf);
  KEXPECT_STREQ(out, "");
}

// Files a and b written in turns, so that their nodes share LEBs; then a
// rewritten, leaving b's nodes live among a's obsolete ones.
void interleave_and_rewrite() {
  char name[32];
  for (int i = 0; i < FILES; i++) {
    name_of(name, sizeof(name), "/a", i);
    KEXPECT_EQ(put_file(name, static_cast<u32>(i), SIZE, true), 0);
    name_of(name, sizeof(name), "/b", i);
    KEXPECT_EQ(put_file(name, static_cast<u32>(100 + i), SIZE, true), 0);
  }
  for (int i = 0; i < FILES; i++) {
    name_of(name, sizeof(name), "/a", i);
    KEXPECT_EQ(put_file(name, static_cast<u32>(200 + i), SIZE, true), 0);
  }
}

void expect_files() {
  char name[32];
  for (int i = 0; i < FILES; i++) {
    name_of(name, sizeof(name), "/a", i);
    KEXPECT(file_is(name, static_cast<u32>(200 + i), SIZE));
    name_of(name, sizeof(name), "/b", i);
    KEXPECT(file_is(name, static_cast<u32>(100 + i), SIZE));
  }
}

void collection_moves_live_nodes_and_frees_lebs() {
  ktest::lprops_checks checks;
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    interleave_and_rewrite();
    ubifs_info* c = m.c();
    ubifs_lp_stats before;
    ubifs_get_lp_stats(c, &before);
    int freed = 0, seq = c->gc_seq;
    for (int i = 0; i < 6; i++) {
      down_read(&c->commit_sem);
      int lnum = ubifs_garbage_collect(c, 1);
      up_read(&c->commit_sem);
      if (lnum == -EAGAIN) {
        KEXPECT_EQ(ubifs_run_commit(c), 0);
        continue;
      }
      if (lnum < 0) break;
      // The LEB is empty and the caller's until given back.
      ubifs_lprops lp;
      KEXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
      KEXPECT_EQ(lp.free, c->leb_size);
      KEXPECT(lp.flags & LP_TAKEN);
      KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
      KEXPECT_EQ(ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0), 0);
      freed++;
    }
    KEXPECT(freed > 0);
    KEXPECT(c->gc_seq > seq);  // nodes were moved
    KEXPECT(c->gc_lnum >= c->main_first);
    ubifs_lp_stats after;
    ubifs_get_lp_stats(c, &after);
    KEXPECT(after.empty_lebs > before.empty_lebs);
    KEXPECT(after.total_dirty < before.total_dirty);
    ktest::expect_stats_match(c);
    expect_files();
    check_accounting(c);
  }
  // The statistics of the master node agree with the tree read back.
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  expect_files();
  ktest::expect_stats_match(m.c());
}

// An index LEB with live index nodes among obsolete ones is collected: the
// live nodes are dirtied, and the LEB counts as free at once but stays
// taken until the next commit has written them elsewhere and unmapped it.
void index_leb_collected() {
  ktest::lprops_checks checks;
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  int idx;
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    interleave_and_rewrite();
    ubifs_info* c = m.c();
    // Commits append the index to the head LEB until it moves on; the LEB
    // left behind keeps the nodes of files not rewritten since.
    idx = c->ihead_lnum;
    char name[32];
    for (int i = 0; i < 60 && c->ihead_lnum == idx; i++) {
      name_of(name, sizeof(name), "/a", i % FILES);
      KEXPECT_EQ(put_file(name, static_cast<u32>(200 + i % FILES), SIZE, false), 0);
      KEXPECT_EQ(ubifs_run_commit(c), 0);
    }
    KASSERT(c->ihead_lnum != idx);
    ubifs_lprops lp;
    KASSERT_EQ(ubifs_read_one_lp(c, idx, &lp), 0);
    KASSERT(lp.flags & LP_INDEX);
    KASSERT(lp.free + lp.dirty < c->leb_size);
    // Taken, as the search for a dirty LEB leaves it.
    KEXPECT_EQ(ubifs_change_one_lp(c, idx, LP_NC, LP_NC, LP_TAKEN, 0, 0), 0);
    KEXPECT_EQ(ubifs_read_one_lp(c, idx, &lp), 0);
    down_read(&c->commit_sem);
    mutex_lock(&c->jheads[GCHD].wbuf.io_mutex);
    KEXPECT_EQ(ubifs_garbage_collect_leb(c, &lp), GC_FREED_IDX);
    mutex_unlock(&c->jheads[GCHD].wbuf.io_mutex);
    up_read(&c->commit_sem);
    KEXPECT_EQ(ubifs_read_one_lp(c, idx, &lp), 0);
    KEXPECT_EQ(lp.free, c->leb_size);
    KEXPECT_EQ(lp.dirty, 0);
    KEXPECT_EQ(lp.flags & (LP_TAKEN | LP_INDEX), LP_TAKEN);
    KEXPECT_EQ(c->idx_gc_cnt, 1);
    KEXPECT(c->dirty_zn_cnt > 0);
    KEXPECT_EQ(ubifs_is_mapped(c, idx), 1);
    expect_files();
    // The commit writes the dirtied nodes elsewhere, then frees the LEB.
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    KEXPECT_EQ(ubifs_read_one_lp(c, idx, &lp), 0);
    KEXPECT_EQ(lp.free, c->leb_size);
    KEXPECT_EQ(lp.flags & (LP_TAKEN | LP_INDEX), 0);
    KEXPECT_EQ(ubifs_is_mapped(c, idx), 0);
    KEXPECT_EQ(c->idx_gc_cnt, 0);
    KEXPECT(list_empty(&c->idx_gc_list));
    ktest::expect_stats_match(c);
    expect_files();
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  expect_files();
  ktest::expect_stats_match(m.c());
}

// Fills the volume with files until it is full; their number.
int fill(const char* dir, u32 seed) {
  char name[32];
  int n = 0;
  for (; n < 1000; n++) {
    name_of(name, sizeof(name), dir, n);
    int err = put_file(name, seed + static_cast<u32>(n), SIZE, false);
    if (err == -ENOSPC) {
      // What did not fit is gone entirely or partly written; drop it.
      ktest::kernel_args args;
      sys_unlink(args(name));
      break;
    }
    KEXPECT_EQ(err, 0);
    if (err) break;
  }
  return n;
}

void filled_emptied_and_filled_again() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  int first, second;
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ktest::kernel_args args;
    KEXPECT_EQ(sys_mkdir(args("/f"), 0755), 0);
    first = fill("/f/x", 0);
    KEXPECT(first > 10);
    char name[32];
    for (int i = 0; i < first; i++) {
      name_of(name, sizeof(name), "/f/x", i);
      KEXPECT(file_is(name, static_cast<u32>(i), SIZE));
    }
    // Every other file goes: the space comes back only through garbage
    // collection of the LEBs the survivors share. Each is deleted at once,
    // full volume or not: nothing holds its inode any more.
    ubifs_info* c = m.c();
    kstatfs full = {};
    KEXPECT_EQ(m.mnt->mnt_sb->s_op->statfs(m.mnt->mnt_root, &full), 0);
    KEXPECT_EQ(full.f_bfree, static_cast<u64>(ubifs_get_free_space(c)) >> UBIFS_BLOCK_SHIFT);
    for (int i = 0; i < first; i += 2) {
      name_of(name, sizeof(name), "/f/x", i);
      kstat s;
      KEXPECT_EQ(vfs_lstat(args(name), &s), 0);
      KEXPECT_EQ(sys_unlink(args(name)), 0);
      inode* gone = ilookup(m.mnt->mnt_sb, static_cast<u32>(s.ino));
      KEXPECT(!gone);
      if (gone) iput(gone);
    }
    KEXPECT_EQ(c->orphan_cnt, 0);
    // statfs counts their space free at once, before any collection.
    kstatfs emptied = {};
    KEXPECT_EQ(m.mnt->mnt_sb->s_op->statfs(m.mnt->mnt_root, &emptied), 0);
    u64 blocks = (SIZE + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE;
    KEXPECT(emptied.f_bfree >= full.f_bfree + static_cast<u64>(first / 2) * blocks * 3 / 4);
    KEXPECT(emptied.f_bfree <= emptied.f_blocks);
    // Half the files' space is back, in LEBs shared with the survivors.
    second = fill("/f/y", 5000);
    KEXPECT(second >= first / 2 - 2);
    KEXPECT_EQ(sys_sync(), 0);
    check_accounting(m.c());
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  char name[32];
  for (int i = 1; i < first; i += 2) {
    name_of(name, sizeof(name), "/f/x", i);
    KEXPECT(file_is(name, static_cast<u32>(i), SIZE));
  }
  for (int i = 0; i < second; i++) {
    name_of(name, sizeof(name), "/f/y", i);
    KEXPECT(file_is(name, 5000 + static_cast<u32>(i), SIZE));
  }
  kstat s;
  ktest::kernel_args args;
  KEXPECT_EQ(vfs_lstat(args("/many/f299"), &s), 0);
  ktest::expect_stats_match(m.c());
}

}  // namespace

KTEST(ubifs_gc, collection_moves_live_nodes_and_frees_lebs) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { collection_moves_live_nodes_and_frees_lebs(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_gc, an_index_leb_is_freed_by_the_next_commit) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { index_leb_collected(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_gc, filled_emptied_and_filled_again) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { filled_emptied_and_filled_again(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
