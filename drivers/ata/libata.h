// What the ATA library's files share among themselves.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/libata.h>
#include <zelvo/sched.h>

namespace zelvo {

// DMA directions of a queued command (the mapping layer's numbering).
inline constexpr int DMA_BIDIR_DIR = 0, DMA_TO_DEVICE_DIR = 1, DMA_FROM_DEVICE_DIR = 2, DMA_NONE_DIR = 3;

// Core.
int ata_init();
int ata_sg_map(ata_queued_cmd* qc);
void ata_sg_clean(ata_queued_cmd* qc);
void ata_parse_force_param();
void ata_force_link_limits(ata_link* link);
u32 ata_force_xfermask(ata_device* dev, u32 xfer_mask);
void sata_link_init_spd(ata_link* link);
int ata_dev_set_mode_one(ata_device* dev);

// Error handler.
void ata_eh_acquire(ata_port* ap);
void ata_eh_release(ata_port* ap);
void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd);
void ata_eh_set_pending(ata_port* ap, bool fastdrain);

// Transport classes.
int libata_transport_init();
void libata_transport_exit();
int ata_attach_transport();
void ata_release_transport();
int ata_tport_add(device* parent, ata_port* ap);
void ata_tport_delete(ata_port* ap);
int ata_tlink_add(ata_link* link);
void ata_tlink_delete(ata_link* link);
void ata_tdev_delete(ata_device* dev);

// SCSI glue.
void scsi_host_put_ata(scsi_host* shost);
void ata_scsi_remove_port(ata_port* ap);
void ata_scsi_offline_dev(ata_device* dev);
void ata_scsi_media_change_notify(ata_device* dev);
void ata_scsi_hotplug_schedule(ata_port* ap);

}  // namespace zelvo
