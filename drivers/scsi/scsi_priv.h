// What the midlayer's files share among themselves and with its tests.
#pragma once

#include <zelvo/jiffies.h>
#include <zelvo/scsi_host.h>

namespace zelvo {

struct kmem_cache;
struct mempool_t;

// The texts of the sense header, the additional sense codes and a result
// word, each ending in a new line, for callers that print them after a
// prefix of their own.
void scsi_format_sense_hdr(char* buf, u32 len, const scsi_sense_hdr* sshdr);
void scsi_format_extd_sense(char* buf, u32 len, u8 asc, u8 ascq);
void scsi_format_result(char* buf, u32 len, int result);

// Moves every entry of from to the tail of to, leaving from empty.
inline void scsi_list_move_all(list_head* from, list_head* to) {
  while (!list_empty(from)) {
    list_head* e = from->next;
    list_del_init(e);
    list_add_tail(e, to);
  }
}

// Scanning and removal.
void scsi_forget_host(scsi_host* shost);
scsi_device* scsi_alloc_sdev(scsi_target* starget, u32 lun);
scsi_target* scsi_alloc_target(scsi_host* shost, u32 channel, u32 id);
// Gives up one use of the target; the last use of a target without units
// destroys it (taking it off the bus in process context).
void scsi_target_reap(scsi_target* starget);
void scsi_target_destroy(scsi_target* starget);
int scsi_sysfs_add_sdev(scsi_device* sdev);
// The unit's device on the bus: prepared at allocation, added with its
// files when the unit becomes visible, deleted when it goes.
void scsi_sysfs_device_initialize(scsi_device* sdev);
// The target's device: prepared at allocation, added with its first
// visible unit, deleted when the target is reaped.
void scsi_sysfs_target_initialize(scsi_target* starget);
int scsi_target_add(scsi_target* starget);
int scsi_sysfs_add_sdev_files(scsi_device* sdev);
void scsi_sysfs_del_sdev(scsi_device* sdev);
// The host's device in the class "scsi_host", with its files; the class
// is there from scsi_init_hosts to scsi_exit_hosts.
extern device_class shost_class;
int scsi_init_hosts();
void scsi_exit_hosts();
int scsi_sysfs_add_host(scsi_host* shost, device* parent);
void scsi_sysfs_remove_host(scsi_host* shost);
inline constexpr u32 SCAN_WILD_CARD = ~0u;
void __scsi_remove_device(scsi_device* sdev);
// The "scan" parameter: "sync", "none", or anything else for background scans.
extern char scsi_scan_type[7];
// Highest LUN + 1 for the sequential scan, and the most LUNs taken from a
// REPORT LUNS answer (the parameters "max_luns" and "max_report_luns").
extern u32 max_scsi_luns;
extern u32 max_scsi_report_luns;
// Scans every channel and id of the host.
void do_scsi_scan_host(scsi_host* shost);
// Starts the host's scan on a worker; false when it must run in the caller.
bool scsi_scan_in_background(scsi_host* shost);
void scsi_free_sdev(scsi_device* sdev);
// Stops the unit's event work and drops the events still queued.
void scsi_evt_drain(scsi_device* sdev);

// The directory /proc/scsi while the midlayer is up.
extern proc_dir_entry* proc_scsi;
// /proc/scsi/<proc_name>: the directory lives from the first to the last
// host of a template with a proc_info hook, each host's file from its
// registration to its removal.
void scsi_proc_hostdir_add(const scsi_host_template* sht);
void scsi_proc_hostdir_rm(const scsi_host_template* sht);
void scsi_proc_host_add(scsi_host* shost);
void scsi_proc_host_rm(scsi_host* shost);

// The host's command pool and its one reserved command, from registration
// to release.
int scsi_setup_command_freelist(scsi_host* shost);
void scsi_destroy_command_freelist(scsi_host* shost);
// Command allocations to refuse before any is tried: memory pressure as the
// midlayer sees it, for exercising the reserve.
extern u32 scsi_cmd_alloc_failures;

// Scatter tables of 1 to 128 entries from the pools, and the cache of
// data-buffer descriptors: made by scsi_init_queue, gone with scsi_exit_queue.
int scsi_init_queue();
void scsi_exit_queue();
scatterlist* scsi_alloc_sgtable(u32 nents, gfp_t gfp);
void scsi_free_sgtable(scatterlist* sgl, u32 nents);
extern kmem_cache* scsi_sdb_cache;

// Queues.
void scsi_requeue_run_queue(work_struct* work);
void scsi_run_queue(blkdev_queue* q);
void scsi_next_command(scsi_cmnd* cmd);
void __scsi_queue_insert(scsi_cmnd* cmd, int reason, bool unbusy);
// Frees the command's data buffers; with do_bidi_check also those of a
// bidirectional request's partner (scsi_release_buffers always checks).
void __scsi_release_buffers(scsi_cmnd* cmd, bool do_bidi_check);
void scsi_release_buffers(scsi_cmnd* cmd);
int scsi_init_io(scsi_cmnd* cmd, gfp_t gfp);
void scsi_request_fn(blkdev_queue* q);

// The classes of the upper drivers' devices.
extern device_class* sg_sysfs_class;
extern device_class* sd_disk_class;

// The disk driver's buffers for CDBs longer than a request's own area:
// 32-byte objects of the slab "sd_ext_cdb", at least SD_MEMPOOL_SIZE held
// in reserve. Made by init_sd, gone after exit_sd.
inline constexpr u32 SD_EXT_CDB_SIZE = 32;
inline constexpr int SD_MEMPOOL_SIZE = 2;
extern kmem_cache* sd_cdb_cache;
extern mempool_t* sd_cdb_pool;

// The upper drivers.
extern scsi_driver* scsi_disk_driver;
extern list_head scsi_interfaces;

// Host numbers start again at 0 only for a fresh run; tests find hosts
// through their own records.
inline constexpr u32 SCSI_DEFAULT_TIMEOUT = 30 * HZ;

}  // namespace zelvo
