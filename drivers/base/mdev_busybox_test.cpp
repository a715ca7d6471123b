// BusyBox's mdev, a device manager nobody here wrote, against the device
// model: `mdev -s` builds from /sys the same nodes (names, types, numbers)
// that devtmpfs holds for the same devices, and as the uevent helper it
// makes and removes a node as the device comes and goes.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/fs_struct.h>
#include <zelvo/genhd.h>
#include <zelvo/idr.h>
#include <zelvo/kmod.h>
#include <zelvo/kobject.h>
#include <zelvo/namei.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/shmem_fs.h>

#include "../../fs/ktest_busybox.h"
#include "../../fs/sysfs/ktest_sysfs.h"
#include "ktest_base.h"

namespace zelvo {

int genhd_register_class();

namespace {

// The start-up context (init_fs, which kernel threads and helpers take)
// rooted in BusyBox's root while the object exists.
struct init_fs_in {
  path saved_root, saved_pwd;
  explicit init_fs_in(ktest::busybox& bb) {
    saved_root = init_fs.root;
    saved_pwd = init_fs.pwd;
    path_get(&saved_root);
    path_get(&saved_pwd);
    path p = {bb.ns.root, bb.ns.root->mnt_root};
    set_fs_root(&init_fs, &p);
    set_fs_pwd(&init_fs, &p);
  }
  ~init_fs_in() {
    set_fs_root(&init_fs, &saved_root);
    set_fs_pwd(&init_fs, &saved_pwd);
    path_put(&saved_root);
    path_put(&saved_pwd);
  }
};

// devtmpfs with its node thread, started once for the run. Threads take
// their file-system context from kthreadd, which has none in the runner.
bool devtmpfs_up() {
  static bool up;
  if (up) return true;
  ktest::tasks_up();
  if (!kthreadd_task->fs) {
    kthreadd_task->fs = &init_fs;
    init_fs.users++;
  }
  int err = -1;
  KEXPECT(ktest::run_in_thread([&err] { err = devtmpfs_init(); }, 1000000, ktest::tick_once));
  up = err == 0;
  return up;
}

// The character and block nodes below dir whose names start with "mdevt",
// one "name type major:minor" line each, sorted.
const char* list_nodes(ktest::busybox& bb, const char* dir, char* out, size_t size) {
  char command[256];
  snprintf(command, sizeof command,
           "cd %s && find . -name 'mdevt*' \\( -type c -o -type b \\) | sort | xargs stat -c '%%n %%F %%t:%%T'", dir);
  ktest::busybox::run r(bb, "sh", "-c", command);
  KEXPECT_EQ(r.status, 0);
  strlcpy(out, r.output(), size);
  return out;
}

KTEST(busybox, mdev_scan_makes_the_nodes_devtmpfs_has) {
  ktest::driver_model_up();
  ktest::sysfs_test_mnt();
  if (!block_class.p) genhd_register_class();
  if (!shm_mnt) shmem_init();  // devtmpfs is a tmpfs
  ktest::busybox bb;
  KASSERT(bb.present());
  init_fs_in rooted(bb);
  KASSERT(devtmpfs_up());
  static const char* const dirs[] = {"/sys", "/devt"};
  KASSERT_EQ(bb.ns.mkdirs(dirs), 0);
  KASSERT_EQ(bb.ns.mount("sysfs", "/sys", "sysfs", 0), 0);
  KASSERT_EQ(bb.ns.mount("devtmpfs", "/devt", "devtmpfs", 0), 0);
  KASSERT_EQ(bb.link("mdev"), 0);

  device_class* cls = class_create(nullptr, "mdevt");
  KASSERT(!IS_ERR(cls));
  device* devs[4] = {};
  devs[0] = device_create(cls, nullptr, MKDEV(242, 0), nullptr, "mdevt0");
  devs[1] = device_create(cls, devs[0], MKDEV(242, 1), nullptr, "mdevt1");  // a child device
  devs[2] = device_create(cls, nullptr, MKDEV(242, 300), nullptr, "mdevt_wide");
  devs[3] = device_create(&block_class, nullptr, MKDEV(243, 5), nullptr, "mdevtblk");
  for (device* d : devs) KASSERT(!IS_ERR(d));

  ktest::busybox::run scan(bb, "mdev", "-s");
  KEXPECT_EQ(scan.status, 0);
  KEXPECT_STREQ(scan.output(), "");
  static char by_mdev[1024], by_devtmpfs[1024];
  list_nodes(bb, "/dev", by_mdev, sizeof by_mdev);
  list_nodes(bb, "/devt", by_devtmpfs, sizeof by_devtmpfs);
  KEXPECT_STREQ(by_mdev, by_devtmpfs);
  KEXPECT_STREQ(by_devtmpfs,
                "./mdevt0 character special file f2:0\n"
                "./mdevt1 character special file f2:1\n"
                "./mdevt_wide character special file f2:12c\n"
                "./mdevtblk block special file f3:5\n");

  for (int i = 3; i >= 0; --i) device_unregister(devs[i]);
  class_destroy(cls);
  bb.ns.umount("/devt");
  bb.ns.umount("/sys");
}

// Kernel threads started before the tests' exception set-up keep the
// boot-time status (bootstrap vectors), which the helpers they start would
// inherit: give them the set-up one, as start-up order gives on the board.
void threads_take_the_exception_setup() {
  constexpr u32 ST0_BEV = 1u << 22;
  read_lock(&tasklist_lock);
  task_struct* leader;
  list_for_each_entry(leader, &init_task.tasks, tasks) {
    task_struct* p = leader;
    do {
      p->thread.cp0_status &= ~ST0_BEV;
      p = next_thread(p);
    } while (p != leader);
  }
  read_unlock(&tasklist_lock);
}

// Whether name exists (as the helper's root sees it), polled for up to
// two seconds of board time.
bool becomes(const char* name, bool exists) {
  for (int i = 0; i < 2000; ++i) {
    path p;
    bool there = !kern_path(name, 0, &p);
    if (there) path_put(&p);
    if (there == exists) return true;
    schedule_timeout_uninterruptible(1);
  }
  return false;
}

KTEST(busybox, mdev_as_the_uevent_helper_follows_add_and_remove) {
  ktest::driver_model_up();
  ktest::sysfs_test_mnt();
  ktest::busybox bb;
  KASSERT(bb.present());
  static const char* const dirs[] = {"/sys"};
  KASSERT_EQ(bb.ns.mkdirs(dirs), 0);
  KASSERT_EQ(bb.ns.mount("sysfs", "/sys", "sysfs", 0), 0);
  KASSERT_EQ(bb.link("mdev"), 0);
  init_fs_in rooted(bb);
  ktest::tasks_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }));
  KASSERT(ktest::run_in_thread([] { usermodehelper_init(); }));
  threads_take_the_exception_setup();
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  strcpy(uevent_helper, "/bin/mdev");

  device_class* cls = class_create(nullptr, "mdevt_h");
  KASSERT(!IS_ERR(cls));
  device* dev = nullptr;
  bool ran = ktest::run_in_thread(
      [&] {
        dev = device_create(cls, nullptr, MKDEV(242, 77), nullptr, "mdevt_hot");
        KEXPECT(becomes("/dev/mdevt_hot", true));
      },
      1000000, ktest::tick_once);
  KEXPECT(ran);
  KASSERT(!IS_ERR_OR_NULL(dev));
  ktest::busybox::run seen(bb, "sh", "-c", "stat -c '%F %t:%T' /dev/mdevt_hot");
  KEXPECT_EQ(seen.status, 0);
  KEXPECT_STREQ(seen.output(), "character special file f2:4d\n");
  ran = ktest::run_in_thread(
      [&] {
        device_unregister(dev);
        KEXPECT(becomes("/dev/mdevt_hot", false));
      },
      1000000, ktest::tick_once);
  KEXPECT(ran);

  uevent_helper[0] = 0;
  __usermodehelper_set_disable_depth(UMH_DISABLED);
  KEXPECT(ktest::run_in_thread([] { destroy_workqueue(khelper_wq); }));
  khelper_wq = nullptr;
  class_destroy(cls);
  bb.ns.umount("/sys");
}

}  // namespace
}  // namespace zelvo
