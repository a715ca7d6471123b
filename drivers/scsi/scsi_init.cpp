// Start-up of the midlayer and its upper drivers.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/printk.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

int init_sg();

int init_scsi() {
  static bool done;
  if (done) return 0;
  done = true;
  spin_lock_init(&scsi_host_list_lock);
  blk_scsi_ioctl_init();
  int err = scsi_init_procfs();
  if (err) return err;
  printk(KERN_NOTICE "SCSI subsystem initialized\n");
  err = init_sd();
  if (err) return err;
  return init_sg();
}

}  // namespace zelvo
