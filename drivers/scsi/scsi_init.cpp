// Start-up of the midlayer and its upper drivers.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_devinfo.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

// The midlayer: /proc/scsi and the host list. The disk and generic drivers
// start later, at device level.
int init_scsi() {
  static bool done;
  if (done) return 0;
  done = true;
  spin_lock_init(&scsi_host_list_lock);
  int err = scsi_sysfs_register();
  if (err) {
    printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -err);
    return err;
  }
  err = scsi_init_procfs();
  if (!err) {
    err = scsi_init_devinfo();
    if (!err) {
      err = scsi_init_sysctl();
      if (err) scsi_exit_devinfo();
    }
    if (err) remove_proc_subtree("scsi", nullptr);
  }
  if (err) {
    scsi_sysfs_unregister();
    printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -err);
    return err;
  }
  printk(KERN_NOTICE "SCSI subsystem initialized\n");
  return 0;
}

subsys_initcall(init_scsi);

}  // namespace zelvo
