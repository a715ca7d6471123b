// The device model from user space: a MIPS program mounts sysfs and the
// device-node tree and checks the layout of serial, tty, nested and CPU
// devices, then the nodes and directories after some devices are deleted.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/fs_struct.h>
#include <zelvo/genhd.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/nsproxy.h>
#include <zelvo/platform_device.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/tty.h>

#include "../../fs/ktest_user.h"
#include "../../fs/sysfs/ktest_sysfs.h"
#include "../mtd/ktest_ram_mtd.h"
#include "ktest_base.h"

namespace zelvo {

// The block layer registers its class with this (an initcall at boot).
int genhd_register_class();

namespace {

char* zt_devnode(device* dev, u16* mode) {
  if (mode) *mode = 0640;
  return nullptr;
}

int accept_probe(platform_device*) { return 0; }

platform_driver serial_driver = {.probe = accept_probe, .driver = {.name = "serial8250"}};

// The programs' ramfs becomes the root of a mount namespace that every new
// task shares, so the program can mount on it; the device-node thread is
// started there once and kept out of service outside this test.
struct user_view {
  ktest::exec_env env;
  mnt_namespace* ns;
  mnt_namespace* saved_ns;
  path saved_root, saved_pwd;
  task_struct* saved_thread;
  static inline task_struct* node_thread;

  user_view() {
    ktest::driver_model_up();
    ktest::sysfs_test_mnt();
    if (!shm_mnt) shmem_init();
    if (!tty_class.p) class_register(&tty_class);
    if (!block_class.p) genhd_register_class();
    ns = create_mnt_ns(mntget(env.files.m.mnt));
    saved_ns = init_nsproxy.mnt_ns;
    init_nsproxy.mnt_ns = ns;
    saved_root = init_fs.root;
    saved_pwd = init_fs.pwd;
    path_get(&saved_root);
    path_get(&saved_pwd);
    path p = {env.files.m.mnt, env.files.m.mnt->mnt_root};
    set_fs_root(&init_fs, &p);
    set_fs_pwd(&init_fs, &p);
    if (!node_thread) {
      // Threads take their file-system context from kthreadd, which has
      // none in the test runner: the one rooted in the programs' ramfs.
      ktest::tasks_up();
      if (!kthreadd_task->fs) {
        kthreadd_task->fs = &init_fs;
        init_fs.users++;
      }
      KEXPECT(ktest::run_in_thread([] { devtmpfs_init(); }, 1000000, ktest::tick_once));
      node_thread = devtmpfs_swap_thread(nullptr);
    }
    saved_thread = devtmpfs_swap_thread(node_thread);
  }
  ~user_view() {
    devtmpfs_swap_thread(saved_thread);
    set_fs_root(&init_fs, &saved_root);
    set_fs_pwd(&init_fs, &saved_pwd);
    path_put(&saved_root);
    path_put(&saved_pwd);
    init_nsproxy.mnt_ns = saved_ns;
    put_mnt_ns(ns);
  }
  template <typename Fn> void in_task(Fn fn) { KEXPECT(ktest::run_in_thread(fn, 1000000, ktest::tick_once)); }
};

KTEST(devtmpfs, user_view_of_serial_tty_nested_and_cpu_devices) {
  user_view v;
  KASSERT(user_view::node_thread != nullptr);
  platform_device* serial = nullptr;
  device_class* zt = nullptr;
  static cpu cpus[2];
  ktest::mtd_class_ready();
  static ktest::ram_mtd flash("zt_flash", 64 * 1024, 16 * 1024, 512, 16, false);
  v.in_task([&] {
    serial = platform_device_alloc("serial8250", -1);
    KASSERT_EQ(platform_device_add(serial), 0);
    KASSERT_EQ(platform_driver_register(&serial_driver), 0);
    for (u32 i = 0; i < 3; i++)
      KEXPECT(!IS_ERR(device_create(&tty_class, &serial->dev, MKDEV(4, 64 + i), nullptr, "ttyS%u", i)));
    KEXPECT(!IS_ERR(device_create(&tty_class, nullptr, MKDEV(5, 0), nullptr, "tty")));
    zt = class_create(nullptr, "zt");
    KASSERT(!IS_ERR(zt));
    zt->devnode = zt_devnode;
    KEXPECT(!IS_ERR(device_create(zt, nullptr, MKDEV(241, 7), nullptr, "zt!a!b")));
    KEXPECT(!IS_ERR(device_create(&block_class, nullptr, MKDEV(240, 9), nullptr, "ztblk")));
    register_cpu(&cpus[0], 0);  // -EEXIST when the board's is there already
    topology_sysfs_init();       // fails harmlessly for a CPU that has them
    KEXPECT_EQ(add_mtd_device(&flash.mtd), 0);
  });
  char online[32];
  int n = bitmap_scnlistprintf(online, sizeof(online), cpu_online_mask->bits, nr_cpu_ids);
  online[n] = 0;
  char mtd_index[8];
  snprintf(mtd_index, sizeof(mtd_index), "%d", flash.mtd.index);
  {
    ktest::program_run run(v.env, "devmodel_layout", "layout", online, mtd_index);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  v.in_task([&] {
    device_destroy(&tty_class, MKDEV(4, 65));
    device_destroy(&tty_class, MKDEV(4, 66));
    device_destroy(zt, MKDEV(241, 7));
    KEXPECT_EQ(del_mtd_device(&flash.mtd), 0);
  });
  {
    ktest::program_run run(v.env, "devmodel_layout", "after", mtd_index);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  v.in_task([&] {
    device_destroy(&tty_class, MKDEV(4, 64));
    device_destroy(&tty_class, MKDEV(5, 0));
    device_destroy(&block_class, MKDEV(240, 9));
    class_destroy(zt);
    platform_driver_unregister(&serial_driver);
    platform_device_unregister(serial);
  });
}

}  // namespace
}  // namespace zelvo
