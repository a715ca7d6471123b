// Power cuts over a write workload, emulated by the file system and real
// ones of the simulated NAND.
//
// Emulated cuts: files are written, synced and
// committed on a read-write mount until a seeded cut stops the flash; the
// flash as the cut left it is then mounted again. That mount must recover
// ("recovery needed", "recovery completed"), pass the index and
// whole-file-system checks, and hold every file that was synced before
// the cut.
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int FILES = 12;

u8 content_byte(u32 seed, u32 i) { return static_cast<u8>((i * 2246822519u + seed * 97u) >> 11); }

u32 file_len(int n) { return 3000 + static_cast<u32>(n) * 2777; }

// Writes file n and syncs it; 0 or the first error.
int write_synced(int n) {
  ktest::kernel_args args;
  char path[16];
  snprintf(path, sizeof(path), "/f%d", n);
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  u32 len = file_len(n);
  char* buf = args.buffer(len);
  for (u32 i = 0; i < len; i++) buf[i] = static_cast<char>(content_byte(static_cast<u32>(n), i));
  s32 w = sys_write(static_cast<u32>(fd), args.addr(buf), len);
  int err = w == static_cast<s32>(len) ? 0 : w < 0 ? w : -EIO;
  if (!err) err = sys_fsync(static_cast<u32>(fd));
  int cerr = sys_close(static_cast<u32>(fd));
  return err ? err : cerr;
}

bool file_intact(int n) {
  ktest::kernel_args args;
  char path[16];
  snprintf(path, sizeof(path), "/f%d", n);
  s32 fd = sys_open(args(path), O_RDONLY, 0);
  if (fd < 0) return false;
  u32 len = file_len(n);
  char* buf = args.buffer(len + 1);
  s32 r = sys_read(static_cast<u32>(fd), args.addr(buf), len + 1);
  sys_close(static_cast<u32>(fd));
  if (r != static_cast<s32>(len)) return false;
  for (u32 i = 0; i < len; i++)
    if (static_cast<u8>(buf[i]) != content_byte(static_cast<u32>(n), i)) return false;
  return true;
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

struct outcome {
  bool cut;
  bool synced[FILES];
};

// The workload until the cut: each file written and synced, and a commit
// after each, so that the index, LPT, log, orphan and master areas are
// written too.
void run_until_cut(ktest::ubifs_volume& vol, u32 seed, outcome& out) {
  out = {};
  mounted m(vol, 0);
  KASSERT(m.ok());
  ubifs_info* c = m.c();
  KASSERT(c->dbg != nullptr);
  c->dbg->pc_cnt = 1;  // no delay before the first cut
  c->dbg->pc_rand = seed;
  c->dbg->flags = UBIFS_TST_RCVRY;
  ktest::rooted_at r(m.mnt);
  for (int n = 0; n < FILES && !c->dbg->pc_happened; n++) {
    out.synced[n] = write_synced(n) == 0;
    if (out.synced[n]) ubifs_run_commit(c);
  }
  out.cut = c->dbg->pc_happened;
  // Every change after the cut fails with -EROFS, never as a success.
  if (out.cut) KEXPECT_EQ(write_synced(FILES), -EROFS);
  c->dbg->flags = 0;
}

void cuts_during_writes() {
  ktest::own_files files;
  int cuts = 0;
  for (u32 seed = 1; seed <= 24; seed++) {
    ktest::ubifs_volume vol("favor_lzo");
    KASSERT(vol.ready());
    outcome out;
    // A commit cut while writing the index leaves nothing behind in the
    // shrinker's count of clean index nodes once the volume is unmounted.
    long counted_clean = __atomic_load_n(&ubifs_clean_zn_cnt, __ATOMIC_RELAXED);
    run_until_cut(vol, seed, out);
    KEXPECT_EQ(__atomic_load_n(&ubifs_clean_zn_cnt, __ATOMIC_RELAXED), counted_clean);
    cuts += out.cut;
    // The flash as the cut left it, attached anew.
    ktest::ubifs_volume copy("none", false);
    memcpy(copy.nand.data, vol.nand.data, vol.nand.mtd.size);
    copy.attach();
    KASSERT(copy.ready());
    u32 saved = ubifs_dbg;
    ubifs_dbg = UBIFS_CHK_INDEX | UBIFS_CHK_FS | UBIFS_CHK_GEN;
    u64 mark = ktest::log_mark();
    {
      mounted after(copy, 0);
      ubifs_dbg = saved;
      KEXPECT(after.ok());
      if (!after.ok()) continue;
      // Without a cut the first mount was unmounted cleanly.
      const char* log = ktest::log_since(mark);
      KEXPECT_EQ(strstr(log, "recovery needed") != nullptr, out.cut);
      KEXPECT_EQ(strstr(log, "recovery completed") != nullptr, out.cut);
      // The GC LEB was recovered with a commit (or taken, without a cut).
      KEXPECT(after.c()->gc_lnum >= after.c()->main_first);
      KEXPECT(ubifs_is_mapped(after.c(), after.c()->gc_lnum) == 0);
      ktest::rooted_at r(after.mnt);
      for (int n = 0; n < FILES; n++)
        if (out.synced[n]) KEXPECT(file_intact(n));
    }
    // Recovered and unmounted cleanly: the next mount needs no recovery.
    mark = ktest::log_mark();
    mounted again(copy, MS_RDONLY);
    KEXPECT(again.ok());
    KEXPECT(strstr(ktest::log_since(mark), "recovery needed") == nullptr);
  }
  KEXPECT(cuts > 12);
}

// The NAND as a cut left it, attached as another UBI device.
void attach_copy(ktest::ubifs_volume& vol, ktest::ubifs_volume& copy) {
  const mtd_device& mtd = vol.nand.mtd;
  memcpy(copy.nand.data, vol.nand.data, static_cast<size_t>(mtd.size));
  memcpy(copy.nand.torn, vol.nand.torn, static_cast<size_t>(mtd.size / mtd.writesize));
  memcpy(copy.nand.flips, vol.nand.flips, static_cast<size_t>(mtd.size / ktest::nand_sim::SECTOR));
  copy.attach();
}

// The workload on a read-write mount of vol; which files were synced
// while the NAND still had power, the NAND's operation count after the
// last commit, and whether the power was gone before the unmount.
void workload(ktest::ubifs_volume& vol, bool* synced, s64* ops_done, bool* lost = nullptr) {
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  for (int n = 0; n < FILES; n++) {
    synced[n] = write_synced(n) == 0 && !vol.nand.power_lost;
    ubifs_run_commit(m.c());
  }
  *ops_done = vol.nand.ops;
  if (lost) *lost = vol.nand.power_lost;
}

// Real cuts of the simulated NAND, swept over the workload: the page
// program or erase at the cut is left half done and every later one is
// lost, which the file system does not learn of.
void nand_cuts_during_writes() {
  ktest::own_files files;
  // The operations of the workload, counted without a cut. The count
  // varies a little from run to run (timers flush the write-buffers), so
  // a late cut point may be passed without a cut.
  s64 total;
  {
    ktest::ubifs_volume vol("favor_lzo");
    KASSERT(vol.ready());
    bool synced[FILES];
    s64 before = vol.nand.ops, after;
    workload(vol, synced, &after);
    total = after - before;
  }
  int cuts = 0;
  constexpr int POINTS = 12;
  for (int k = 1; k <= POINTS; k++) {
    ktest::ubifs_volume vol("favor_lzo");
    KASSERT(vol.ready());
    vol.nand.cut_at = vol.nand.ops + total * k / (POINTS + 1);
    bool synced[FILES];
    s64 ops_done;
    bool cut;
    workload(vol, synced, &ops_done, &cut);
    cuts += cut;
    ktest::ubifs_volume copy("none", false);
    attach_copy(vol, copy);
    KASSERT(copy.ready());
    u32 saved = ubifs_dbg;
    ubifs_dbg = UBIFS_CHK_INDEX | UBIFS_CHK_FS | UBIFS_CHK_GEN;
    u64 mark = ktest::log_mark();
    mounted after(copy, 0);
    ubifs_dbg = saved;
    KEXPECT(after.ok());
    if (!after.ok()) continue;
    // The cut point is counted from before the mount: a cut after the
    // first file was synced comes after the mount marked the master node
    // dirty, and before the unmount cleared it.
    if (cut && synced[0]) KEXPECT(strstr(ktest::log_since(mark), "recovery needed") != nullptr);
    ktest::rooted_at r(after.mnt);
    for (int n = 0; n < FILES; n++)
      if (synced[n]) KEXPECT(file_intact(n));
  }
  KEXPECT(cuts >= POINTS / 2);
}

}  // namespace

KTEST(ubifs_power_cut, nand_cuts_during_writes_recover_every_synced_file) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { nand_cuts_during_writes(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_power_cut, emulated_cuts_during_writes_recover_every_synced_file) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { cuts_during_writes(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
