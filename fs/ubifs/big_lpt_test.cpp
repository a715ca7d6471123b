// A volume large enough for the big model of the LEB properties tree: a
// small-page NAND (the smallest LEBs UBIFS accepts) with thousands of
// blocks, formatted by its first read-write mount. Writes, commits,
// garbage collection and remounts work on it, and every LEB-properties
// self-check passes along the way.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>

#include "ktest_ubifs_files.h"
#include "ktest_ubifs_sparse_nand.h"
#include "ubifs.h"

namespace zelvo {
namespace {

// 16 KiB blocks of 512-byte pages: 15360-byte LEBs. Some 3500 main-area
// LEBs make the small model's tree larger than one LEB.
constexpr u32 BLOCKS = 3800;

struct big_volume {
  ktest::ramfs_mount scratch;
  ktest::rooted_at cwd{scratch.mnt};
  ktest::sparse_nand nand{BLOCKS, 16 * 1024, 512};
  int ubi_num = -1;
  char name[32] = "";

  ~big_volume() {
    if (ubi_num < 0) return;
    mutex_lock(&ubi_devices_mutex);
    ubi_detach_mtd_dev(ubi_num, 1);
    mutex_unlock(&ubi_devices_mutex);
  }
  // Attaches the blank flash and creates one volume over all of it.
  void attach() {
    nand.register_device();
    chrdev_init();
    misc_init();
    ubi_init_core();
    get_mtd_device(&nand.mtd, -1);
    mutex_lock(&ubi_devices_mutex);
    int ret = ubi_attach_mtd_dev(&nand.mtd, -1, 0, 0);
    mutex_unlock(&ubi_devices_mutex);
    if (ret < 0) {
      put_mtd_device(&nand.mtd);
      return;
    }
    ubi_num = ret;
    ubi_device* dev = ubi_devices[ubi_num];
    s64 bytes = static_cast<s64>(dev->avail_pebs) * dev->leb_size;
    if (ktest::make_volume(dev, 0, "rootfs", bytes) == 0) snprintf(name, sizeof(name), "ubi%d:rootfs", ubi_num);
  }
  vfsmount* mount(int flags) {
    fs_type* t = get_fs_type("ubifs");
    if (!t) return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
    vfsmount* m = vfs_kern_mount(t, flags, name, nullptr);
    put_filesystem(t);
    return m;
  }
};

struct mounted {
  vfsmount* mnt;
  mounted(big_volume& vol, int flags) : mnt(vol.mount(flags)) {}
  ~mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  bool ok() const { return !IS_ERR(mnt); }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

struct checks_on {
  u32 saved = ubifs_dbg;
  checks_on() { ubifs_dbg |= UBIFS_CHK_GEN | UBIFS_CHK_LPROPS; }
  ~checks_on() { ubifs_dbg = saved; }
};

constexpr int FILES = 10;
constexpr u32 SIZE = 40000;

void name_of(char* buf, char set, int i) { snprintf(buf, 32, "/%c%d", set, i); }

void expect_files(int rewritten_seed) {
  char name[32];
  for (int i = 0; i < FILES; i++) {
    name_of(name, 'a', i);
    KEXPECT(ktest::is_pattern_file(name, static_cast<u32>(rewritten_seed + i), SIZE));
    name_of(name, 'b', i);
    KEXPECT(ktest::is_pattern_file(name, static_cast<u32>(100 + i), SIZE));
  }
}

void big_model_round_trip() {
  ktest::own_files files;
  checks_on checks;
  big_volume vol;
  vol.attach();
  KASSERT(vol.name[0]);
  char name[32];
  {
    u64 mark = ktest::log_mark();
    mounted m(vol, 0);
    KASSERT(m.ok());
    KEXPECT(strstr(ktest::log_since(mark), "big LPT model"));
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    KASSERT(c->big_lpt);
    KEXPECT(c->main_lebs > 3400);
    // Files a and b in turns share LEBs; a is rewritten, leaving b's
    // nodes live among obsolete ones for garbage collection.
    for (int i = 0; i < FILES; i++) {
      name_of(name, 'a', i);
      KEXPECT_EQ(ktest::put_pattern_file(name, static_cast<u32>(i), SIZE, true), 0);
      name_of(name, 'b', i);
      KEXPECT_EQ(ktest::put_pattern_file(name, static_cast<u32>(100 + i), SIZE, true), 0);
    }
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    for (int i = 0; i < FILES; i++) {
      name_of(name, 'a', i);
      KEXPECT_EQ(ktest::put_pattern_file(name, static_cast<u32>(200 + i), SIZE, true), 0);
    }
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    int freed = 0;
    for (int i = 0; i < 8; i++) {
      down_read(&c->commit_sem);
      int lnum = ubifs_garbage_collect(c, 1);
      up_read(&c->commit_sem);
      if (lnum == -EAGAIN) {
        KEXPECT_EQ(ubifs_run_commit(c), 0);
        continue;
      }
      if (lnum < 0) break;
      KEXPECT_EQ(ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0), 0);
      freed++;
    }
    KEXPECT(freed > 0);
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    // The lsave table names LEBs of the main area.
    for (int i = 0; i < c->lsave_cnt; i++) KEXPECT(c->lsave[i] >= c->main_first && c->lsave[i] < c->leb_cnt);
    expect_files(200);
    KEXPECT(!c->ro_error);
  }
  // Read-only, then read-write again: the tree is read back from flash.
  {
    mounted m(vol, MS_RDONLY);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    KEXPECT(m.c()->big_lpt);
    expect_files(200);
  }
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  name_of(name, 'a', 0);
  KEXPECT_EQ(ktest::put_pattern_file(name, 300, SIZE, true), 0);
  KEXPECT_EQ(ubifs_run_commit(m.c()), 0);
  KEXPECT(ktest::is_pattern_file(name, 300, SIZE));
  KEXPECT(!m.c()->ro_error);
}

}  // namespace

KTEST(ubifs_big_lpt, format_write_commit_collect_and_remount) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { big_model_round_trip(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
