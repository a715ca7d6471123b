// Test support for block devices as programs see them: the block layer,
// the "bdev" records, /dev/loop-control and the loop devices brought up as
// start-up does, for tests whose MIPS programs open device nodes.
#pragma once

#include "blk_test_disk.h"
#include "../drivers/block/loop.h"
#include "../fs/ktest_user.h"
#include "../fs/ktest_vfs.h"
#include <zelvo/block_dev.h>
#include <zelvo/cdev.h>
#include <zelvo/miscdevice.h>

namespace zelvo::ktest {

// The block layer and the "bdev" records.
inline void block_devices_up() {
  ramfs_type();
  driver_model_up();
  chrdev_init();
  tasks_up();
  blk_test::setup_block_layer();
  bdev_cache_init();
}

// And the loop devices with /dev/loop-control. They stay for the rest of
// the run, so suites that count disks or misc minors run before these.
inline void loop_devices_up() {
  block_devices_up();
  misc_init();
  loop_init();
}

}  // namespace zelvo::ktest
