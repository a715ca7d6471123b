// Index changes and commits on a read-write mount, with the index and
// whole-file-system checks on: the tree grows by splits (keeping one
// file's data blocks together), shrinks when entries go, and commits write
// it so that the next mount finds the same tree.
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_space.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int WIDE = 200;
constexpr u32 BLOCKS = 100;

// The checks run while the object exists.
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

// A file of BLOCKS whole blocks, written in order; its inode number.
u32 write_blocks(const char* path) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  char* buf = args.buffer(UBIFS_BLOCK_SIZE);
  for (u32 b = 0; b < BLOCKS; b++) {
    memset(buf, static_cast<int>('a' + b % 26), UBIFS_BLOCK_SIZE);
    if (sys_write(static_cast<u32>(fd), args.addr(buf), UBIFS_BLOCK_SIZE) != UBIFS_BLOCK_SIZE) break;
  }
  sys_fsync(static_cast<u32>(fd));
  sys_close(static_cast<u32>(fd));
  kstat s;
  return vfs_stat(args(path), &s) ? 0 : static_cast<u32>(s.ino);
}

// The number of level-0 znodes holding the file's data keys.
int data_znodes(ubifs_info* c, u32 inum) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  ubifs_key key = data_key(inum, 0);
  int found = ubifs_lookup_level0(c, &key, &zn, &n);
  int count = found == 1 ? 1 : 0;
  for (u32 seen = found == 1 ? 1 : 0; found == 1 && seen < BLOCKS; seen++) {
    znode* prev = zn;
    if (tnc_next(c, &zn, &n) || !keys_eq(zn->zbranch[n].key, data_key(inum, seen))) {
      count = -1;
      break;
    }
    if (zn != prev) count++;
  }
  mutex_unlock(&c->tnc_mutex);
  return count;
}

void splits_collapses_and_commits() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::kernel_args args;
  u32 inum;
  {
    mounted m(vol, 0);
    KASSERT(!IS_ERR(m.mnt));
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    KEXPECT_EQ(sys_mkdir(args("/wide"), 0755), 0);
    char name[32];
    int made = 0;
    for (int i = 0; i < WIDE; i++) {
      snprintf(name, sizeof(name), "/wide/entry-%d", i);
      made += create_empty(name) == 0;
    }
    KEXPECT_EQ(made, WIDE);
    inum = write_blocks("/blocks");
    KASSERT(inum != 0);
    // Appended blocks fill znodes up before a new one starts: no more
    // znodes than a packed run needs, plus the two ends.
    int per = c->fanout;
    int spanned = data_znodes(c, inum);
    KEXPECT(spanned > 0 && spanned <= static_cast<int>((BLOCKS + per - 1) / per) + 1);

    u64 cmt_no = c->cmt_no;
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    KEXPECT_EQ(c->cmt_no, cmt_no + 1);
    // The whole index is on flash: nothing in memory is dirty.
    KEXPECT_EQ(c->dirty_zn_cnt, 0);
    KEXPECT_EQ(c->zroot.child->flags & DIRTY_ZNODE, 0ul);
    KEXPECT(c->zroot.len > 0);
    KEXPECT_EQ(c->cmt_state, COMMIT_RESTING);

    // Every entry goes again: emptied znodes leave the tree.
    int removed = 0;
    for (int i = 0; i < WIDE; i++) {
      snprintf(name, sizeof(name), "/wide/entry-%d", i);
      removed += sys_unlink(args(name)) == 0;
    }
    KEXPECT_EQ(removed, WIDE);
    KEXPECT_EQ(sys_rmdir(args("/wide")), 0);
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    KEXPECT_EQ(data_znodes(c, inum), spanned);
  }
  // The mount runs the whole-file-system check over the committed index.
  mounted m(vol, MS_RDONLY);
  KASSERT(!IS_ERR(m.mnt));
  ktest::rooted_at r(m.mnt);
  kstat s;
  KEXPECT_EQ(vfs_stat(args("/wide"), &s), -ENOENT);
  KEXPECT_EQ(vfs_stat(args("/blocks"), &s), 0);
  KEXPECT_EQ(s.size, static_cast<s64>(BLOCKS) * UBIFS_BLOCK_SIZE);
  KEXPECT_EQ(vfs_stat(args("/many/f123"), &s), 0);
  KEXPECT(data_znodes(m.c(), inum) > 0);
}

// After an error switched the volume to read-only, a commit fails and the
// commit state stays broken: later commits fail at once, writes are
// refused, and the unmount still works.
void broken_commit() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::kernel_args args;
  {
    mounted m(vol, 0);
    KASSERT(!IS_ERR(m.mnt));
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    KEXPECT_EQ(create_empty("/x"), 0);
    ubifs_ro_mode(c, -EIO);
    KEXPECT_EQ(ubifs_run_commit(c), -EROFS);
    KEXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
    KEXPECT_EQ(ubifs_run_commit(c), -EROFS);
    KEXPECT_EQ(create_empty("/y"), -EROFS);
  }
  // The next mount starts with a resting commit state.
  mounted m(vol, MS_RDONLY);
  KASSERT(!IS_ERR(m.mnt));
  KEXPECT_EQ(m.c()->cmt_state, COMMIT_RESTING);
}

// The number of level-0 branches with this key.
int branches_of(ubifs_info* c, const ubifs_key* key) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int cnt = 0;
  if (ubifs_lookup_level0(c, key, &zn, &n) == 1) {
    while (!tnc_prev(c, &zn, &n) && keys_eq(zn->zbranch[n].key, *key)) {
    }
    // Now before the run (or at its first branch at the index's start).
    if (!keys_eq(zn->zbranch[n].key, *key) && tnc_next(c, &zn, &n)) zn = nullptr;
    while (zn && keys_eq(zn->zbranch[n].key, *key)) {
      cnt++;
      if (tnc_next(c, &zn, &n)) break;
    }
  }
  mutex_unlock(&c->tnc_mutex);
  return cnt;
}

// While the journal is replayed, index branches of entries may point at
// nodes that are gone (their LEB was collected and written again): adding
// an entry with such a branch's key removes that branch, and so does
// removing a name no entry has; entries that are there stay.
void dangling_branches_leave_during_replay() {
  ktest::ubifs_space s("none");
  KASSERT(s.c);
  ubifs_info* c = s.c;
  // A directory entry of the image, and the position of its inode node:
  // a branch of the entry's key pointing there is dangling.
  ubifs_key key = lowest_dent_key(UBIFS_ROOT_INO);
  void* dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
  KASSERT(!IS_ERR(dent));
  key = key_read(static_cast<u8*>(dent) + DENT_KEY);
  char name[UBIFS_MAX_NLEN + 1] = {};
  int nlen = get_le16(dent, DENT_NLEN);
  memcpy(name, static_cast<u8*>(dent) + DENT_NAME, static_cast<size_t>(nlen));
  int len = static_cast<int>(node_len(dent));
  ubifs_key ikey = ino_key(static_cast<u32>(get_le64(dent, DENT_INUM)));
  kfree(dent);
  void* buf = kmalloc(UBIFS_MAX_DENT_NODE_SZ + UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
  int lnum, offs, gone_lnum, gone_offs;
  KASSERT_EQ(ubifs_tnc_locate(c, &key, buf, &lnum, &offs), 0);
  KASSERT_EQ(ubifs_tnc_locate(c, &ikey, buf, &gone_lnum, &gone_offs), 0);
  KASSERT_EQ(branches_of(c, &key), 1);

  // Added while replaying: the dangling branch of the key goes.
  KEXPECT_EQ(ubifs_tnc_remove_nm(c, &key, name, nlen), 0);
  KEXPECT_EQ(ubifs_tnc_add_nm(c, &key, gone_lnum, gone_offs, len, "", 0), 0);
  KEXPECT_EQ(branches_of(c, &key), 1);
  c->replaying = 1;
  KEXPECT_EQ(ubifs_tnc_add_nm(c, &key, lnum, offs, len, name, nlen), 0);
  c->replaying = 0;
  KEXPECT_EQ(branches_of(c, &key), 1);
  KEXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, buf, name, nlen), 0);

  // Removed while replaying by a name no entry has: the dangling branch
  // goes, the entry stays; with none left, nothing more goes.
  KEXPECT_EQ(ubifs_tnc_add_nm(c, &key, gone_lnum, gone_offs, len, "~gone", 5), 0);
  KEXPECT_EQ(branches_of(c, &key), 2);
  c->replaying = 1;
  KEXPECT_EQ(ubifs_tnc_remove_nm(c, &key, "~gone", 5), 0);
  KEXPECT_EQ(branches_of(c, &key), 1);
  KEXPECT_EQ(ubifs_tnc_remove_nm(c, &key, "~gone", 5), 0);
  c->replaying = 0;
  KEXPECT_EQ(branches_of(c, &key), 1);
  KEXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, buf, name, nlen), 0);
  kfree(buf);

  // Outside replay such a branch is an error, and the dump of the longer
  // node found there keeps within the bytes read.
  zbranch zbr{};
  zbr.key = key;
  zbr.lnum = gone_lnum;
  zbr.offs = gone_offs;
  zbr.len = len;
  void* exact = kmalloc(static_cast<size_t>(len), GFP_KERNEL);
  KEXPECT_EQ(ubifs_tnc_read_node(c, &zbr, exact), -EINVAL);
  kfree(exact);
}

}  // namespace

KTEST(ubifs_tnc_change, dangling_branches_leave_during_replay) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { dangling_branches_leave_during_replay(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_tnc_change, a_broken_commit_stays_broken) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { broken_commit(); }));
}

KTEST(ubifs_tnc_change, splits_collapses_and_commits_keep_the_index_whole) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { splits_collapses_and_commits(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
