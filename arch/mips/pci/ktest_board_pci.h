// Test support of the board's PCI glue: both controllers registered and
// scanned as start-up does, once per test run.
#pragma once

#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/nsproxy.h>
#include <zelvo/proc_fs.h>

#include "../../../drivers/pci/ktest_pci.h"
#include "../../../fs/ktest_user.h"
#include "../../../fs/sysfs/ktest_sysfs.h"
#include "pci-vodedav.h"

namespace zelvo::ktest {

inline void board_pci_up() {
  static bool up;
  if (up) return;
  up = true;
  pci_core_up();
  vodedav_pci_init();
  pcibios_scanbus(&srvt_pci23_controller);
  pcibios_scanbus(&srvt_sata_controller);
}

// The late start-up steps of the PCI files (sysfs, /proc/bus/pci), once.
inline void pci_files_up() {
  static bool up;
  if (up) return;
  up = true;
  pci_sysfs_init();
  if (!get_fs_type("proc")) proc_root_init();
  pci_proc_init();
}

// The files set up and the external bus scanned again for functions a
// test added, in a kernel thread as the scan sleeps.
inline bool board_rescan_with_files() {
  pci_bus* bus = srvt_pci23_controller.bus;
  return run_in_thread(
      [bus] {
        pci_files_up();
        pci_rescan_bus(bus);
      },
      1000000, tick_once);
}

// The programs' ramfs is the root of a mount namespace every new task
// shares, so that the program can mount sysfs on it.
struct program_root {
  exec_env env;
  mnt_namespace* ns;
  mnt_namespace* saved_ns;
  path saved_root, saved_pwd;
  bool lent_fs = false;  // kthreadd borrowed init_fs for the programs' threads

  program_root() {
    sysfs_test_mnt();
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
    tasks_up();
    if (!kthreadd_task->fs) {
      kthreadd_task->fs = &init_fs;
      init_fs.users++;
      lent_fs = true;
    }
  }
  ~program_root() {
    if (lent_fs) {
      kthreadd_task->fs = nullptr;
      init_fs.users--;
    }
    set_fs_root(&init_fs, &saved_root);
    set_fs_pwd(&init_fs, &saved_pwd);
    path_put(&saved_root);
    path_put(&saved_pwd);
    init_nsproxy.mnt_ns = saved_ns;
    put_mnt_ns(ns);
  }
};

}  // namespace zelvo::ktest
