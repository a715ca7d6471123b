// Test support for the space side: a mkfs.ubifs volume mounted read-only
// whose mount record is then opened for writing, with the LEB-properties
// tree set up for writing and the per-item budgets set, so that LEB
// properties, finding space, budgets and the LPT commit run on it directly.
#pragma once

#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>

#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo::ktest {

struct ubifs_space {
  ubifs_volume vol;
  vfsmount* mnt = nullptr;
  ubifs_info* c = nullptr;

  explicit ubifs_space(const char* compr = "none") : vol(compr) {
    if (vol.ready()) open();
  }
  ~ubifs_space() { close(); }

  void open() {
    mnt = vol.mount(MS_RDONLY);
    if (IS_ERR(mnt)) {
      mnt = nullptr;
      return;
    }
    c = ubifs_of(mnt->mnt_sb);
    c->ro_mount = 0;
    if (ubifs_lpt_init(c, 0, 1)) {
      close();
      return;
    }
    c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->bi.inode_budget = UBIFS_INO_NODE_SZ;
    c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  }
  void close() {
    if (!mnt) return;
    c->ro_mount = 1;
    mntput(mnt);
    mnt = nullptr;
    c = nullptr;
  }
  // Unmounts and mounts the volume again.
  void remount() {
    close();
    open();
  }
};

}  // namespace zelvo::ktest
