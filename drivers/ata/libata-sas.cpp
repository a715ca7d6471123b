// ATA ports carried by a SAS host driver: the port lives on an ATA host
// but its SCSI host and request dispatch belong to the SAS driver, which
// calls in here for allocation, start-up, probing, unit configuration and
// commands.
#include <zelvo/libata.h>
#include <zelvo/slab.h>

#include "libata.h"

namespace zelvo {

ata_port* ata_sas_port_alloc(ata_host* host, const ata_port_info* port_info, scsi_host* shost) {
  ata_port* ap = ata_port_alloc(host);
  if (!ap) return nullptr;
  ap->port_no = 0;
  ap->lock = &host->lock;
  ap->pio_mask = port_info->pio_mask;
  ap->mwdma_mask = port_info->mwdma_mask;
  ap->udma_mask = port_info->udma_mask;
  ap->flags |= port_info->flags;
  ap->ops = port_info->port_ops;
  ap->cbl = ATA_CBL_SATA;
  ap->scsi_host = shost;
  if (ata_port_resolve_ops(ap)) {
    ata_port_free(ap);
    return nullptr;
  }
  return ap;
}

// Ports are born frozen; one without an error handler has nothing that
// would thaw it.
int ata_sas_port_start(ata_port* ap) {
  if (!ap->ops->error_handler) ap->pflags &= ~ATA_PFLAG_FROZEN;
  return 0;
}

void ata_sas_port_stop(ata_port*) {}

int ata_sas_port_init(ata_port* ap) {
  int rc = ap->ops->port_start ? ap->ops->port_start(ap) : 0;
  if (!rc) ap->print_id = ata_new_print_id();
  return rc;
}

void ata_sas_port_destroy(ata_port* ap) {
  if (ap->ops->port_stop) ap->ops->port_stop(ap);
  ata_port_free(ap);
}

int ata_sas_slave_configure(scsi_device* sdev, ata_port* ap) {
  ata_scsi_sdev_config(sdev);
  ata_device* dev = ap->link.device;
  return ata_dev_enabled(dev) ? ata_scsi_dev_config(sdev, dev) : 0;
}

void ata_sas_async_probe(ata_port* ap) { __ata_port_probe(ap); }

int ata_sas_sync_probe(ata_port* ap) { return ata_port_probe(ap); }

// The SAS driver holds its own locks around this; the command always goes
// to the host link's first device.
int ata_sas_queuecmd(scsi_cmnd* cmd, ata_port* ap) {
  ata_device* dev = ap->link.device;
  return __ata_scsi_queuecmd(cmd, ata_dev_enabled(dev) ? dev : nullptr);
}

}  // namespace zelvo
