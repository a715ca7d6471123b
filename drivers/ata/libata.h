// What the ATA library's files share among themselves.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/libata.h>
#include <zelvo/sched.h>

namespace zelvo {

// DMA directions of a queued command (the mapping layer's numbering).
inline constexpr int DMA_BIDIR_DIR = 0, DMA_TO_DEVICE_DIR = 1, DMA_FROM_DEVICE_DIR = 2, DMA_NONE_DIR = 3;

// Core. The library's start-up, and its teardown for when no host is
// left: ata_init works again afterwards.
int ata_init();
void ata_exit();
// The next port number printed as "ata%u".
u32 ata_new_print_id();
// A port of the host, born frozen; and its release.
ata_port* ata_port_alloc(ata_host* host);
void ata_port_free(ata_port* ap);
// Points the port at a copy of its table with the inherited slots filled.
int ata_port_resolve_ops(ata_port* ap);
// Hands the port to its error handler for probing; the second form waits.
void __ata_port_probe(ata_port* ap);
int ata_port_probe(ata_port* ap);
// A queued command made blank again for another command on the same tag.
void ata_qc_reinit(ata_queued_cmd* qc);
int ata_sg_map(ata_queued_cmd* qc);
void ata_sg_clean(ata_queued_cmd* qc);
void ata_parse_force_param();
void ata_free_force_param();
void ata_force_link_limits(ata_link* link);
void ata_force_cbl(ata_port* ap);
u32 ata_force_xfermask(ata_device* dev, u32 xfer_mask);
void ata_force_horkage(ata_device* dev);
void sata_link_init_spd(ata_link* link);
int ata_dev_set_mode_one(ata_device* dev);

// Quirks: 0 when text matches the pattern ("?", "*", "[a-z]" sets).
int glob_match(const char* text, const char* pattern);
u32 ata_dev_blacklisted(const ata_device* dev);

// Error handler.
void ata_eh_acquire(ata_port* ap);
void ata_eh_release(ata_port* ap);
void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd);
void ata_eh_set_pending(ata_port* ap, bool fastdrain);
// The fast-drain timer: commands that made no progress for an interval
// time out and the port freezes.
void ata_eh_fastdrain_timerfn(unsigned long arg);
void ata_eh_autopsy(ata_port* ap);
void ata_eh_report(ata_port* ap);
int ata_eh_reset(ata_link* link, bool classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset);
// Recovery of the port's device-carrying links; the link that could not
// be reset goes to *r_failed_link (when asked).
int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset, ata_link** r_failed_link);
void ata_eh_finish(ata_port* ap);
void ata_eh_about_to_do(ata_link* link, ata_device* dev, u32 action);
void ata_eh_done(ata_link* link, ata_device* dev, u32 action);
bool ata_link_nr_enabled(ata_link* link);
// Schedules a probe of a device in its link's probe mask, once per run of
// the error handler; true if one was scheduled.
bool ata_eh_schedule_probe(ata_device* dev);
// Applies a link power-management policy to a link and its devices.
int ata_eh_set_lpm(ata_link* link, u32 policy, ata_device** r_failed_dev);
// No port here has a slave link: a device's physical link is its link.
inline ata_link* ata_dev_phys_link(ata_device* dev) { return dev->link; }

// Autopsy: the error ring of a device, the categories of its entries, the
// speed-down verdict they give and the steps taken on it.
inline constexpr u32 ATA_EFLAG_IS_IO = 0x1, ATA_EFLAG_DUBIOUS_XFER = 0x2, ATA_EFLAG_OLD_ER = 1u << 31;
inline constexpr u32 ATA_ECAT_NONE = 0, ATA_ECAT_ATA_BUS = 1, ATA_ECAT_TOUT_HSM = 2, ATA_ECAT_UNK_DEV = 3,
                     ATA_ECAT_DUBIOUS_NONE = 4, ATA_ECAT_DUBIOUS_ATA_BUS = 5, ATA_ECAT_DUBIOUS_TOUT_HSM = 6,
                     ATA_ECAT_DUBIOUS_UNK_DEV = 7, ATA_ECAT_NR = 8;
inline constexpr u32 ATA_SPDN_NCQ_OFF = 0x1, ATA_SPDN_SPEED_DOWN = 0x2, ATA_SPDN_FALLBACK_TO_PIO = 0x4,
                     ATA_SPDN_KEEP_ERRORS = 0x8;
void ata_ering_record(ata_ering* ering, u32 eflags, u32 err_mask);
u32 ata_eh_categorize_error(u32 eflags, u32 err_mask, bool* xfer_ok);
u32 ata_eh_speed_down_verdict(ata_device* dev);
u32 ata_eh_speed_down(ata_device* dev, u32 eflags, u32 err_mask);
bool ata_eh_worth_retry(const ata_queued_cmd* qc);
const char* ata_get_cmd_descript(u8 command);
u32 atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key);
inline constexpr u8 ATA_CMD_READ_LOG_EXT = 0x2F, ATA_LOG_SATA_NCQ = 0x10;
// The Identify Device Data log and its SATA settings page, whose bytes
// 48-55 hold the Device Sleep timings.
inline constexpr u8 ATA_LOG_IDENTIFY_DEVICE = 0x30, ATA_LOG_SATA_SETTINGS = 0x08;
inline constexpr u32 ATA_LOG_DEVSLP_OFFSET = 48;
u32 ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, u32 sectors);
void ata_eh_analyze_ncq_error(ata_link* link);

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
// A unit's settings for any ATA device, and those for the device behind it.
void ata_scsi_sdev_config(scsi_device* sdev);
int ata_scsi_dev_config(scsi_device* sdev, ata_device* dev);
int __ata_scsi_queuecmd(scsi_cmnd* cmd, ata_device* dev);
void scsi_host_put_ata(scsi_host* shost);
void ata_scsi_remove_port(ata_port* ap);
void ata_scsi_offline_dev(ata_device* dev);
void ata_scsi_media_change_notify(ata_device* dev);
void ata_scsi_hotplug_schedule(ata_port* ap);

}  // namespace zelvo
