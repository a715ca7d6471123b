// Start-up of the midlayer and its upper drivers.
#include <zelvo/kernel.h>
#include <zelvo/async.h>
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

namespace {

bool scsi_ready;

// The steps after the queue pools, in order, each with its undoing.
struct scsi_init_step {
  int (*init)();
  void (*exit)();
};

const scsi_init_step scsi_init_steps[] = {
    {scsi_init_procfs, scsi_exit_procfs}, {scsi_init_devinfo, scsi_exit_devinfo},
    {scsi_init_hosts, scsi_exit_hosts},   {scsi_init_sysctl, scsi_exit_sysctl},
    {scsi_sysfs_register, scsi_sysfs_unregister},
};

// Runs the steps; on a failure undoes those done, newest first.
int scsi_init_run_steps() {
  for (size_t i = 0; i < array_size(scsi_init_steps); ++i) {
    int err = scsi_init_steps[i].init();
    if (!err) continue;
    while (i--) scsi_init_steps[i].exit();
    return err;
  }
  return 0;
}

}  // namespace

// The midlayer: its scatter-table pools, /proc/scsi, the quirk lists, the
// host class, the logging sysctl and the bus. The disk and generic drivers
// start later, at device level.
int init_scsi() {
  if (scsi_ready) return 0;
  spin_lock_init(&scsi_host_list_lock);
  int err = scsi_init_queue();
  if (err) return err;
  err = scsi_init_run_steps();
  if (err) {
    scsi_exit_queue();
    printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -err);
    return err;
  }
  // Registered again after a teardown, so that waiting for every
  // asynchronous call includes the disk probes.
  scsi_sd_probe_domain.registered = 1;
  scsi_ready = true;
  printk(KERN_NOTICE "SCSI subsystem initialized\n");
  return 0;
}

subsys_initcall(init_scsi);

void exit_scsi() {
  if (!scsi_ready) return;
  scsi_sysfs_unregister();
  scsi_exit_sysctl();
  scsi_exit_hosts();
  scsi_exit_devinfo();
  scsi_exit_procfs();
  scsi_exit_queue();
  async_unregister_domain(&scsi_sd_probe_domain);
  scsi_ready = false;
}

}  // namespace zelvo
