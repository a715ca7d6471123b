// Kernel tests' start-up of the SCSI stack: the block layer with running
// workqueues (requeued commands are restarted from "kblockd"), block
// pass-through, the midlayer and its disk and generic drivers.
#pragma once

#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>

#include "../../block/ktest_blk.h"
#include "sd.h"

namespace zelvo::ktest {

inline void scsi_up() {
  block_devices_up();
  if (!system_wq) run_in_thread([] { init_workqueues(); }, 200000, tick_once);
  blk_scsi_ioctl_init();
  init_scsi();
  init_sd();
  init_sg();
}

}  // namespace zelvo::ktest
