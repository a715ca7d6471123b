// SCSI adapters: the low-level driver's template and the host record, the
// target and logical-unit records and the command, with their states.
#pragma once

#include <asm/atomic.h>
#include <zelvo/blkdev.h>
#include <zelvo/completion.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/scsi.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct scsi_host;
struct scsi_target;
struct scsi_device;
struct scsi_cmnd;
struct scatterlist;
struct task_struct;
struct module;
struct proc_dir_entry;
struct scsi_host_cmd_pool;

// Timer verdicts given back on a time-out.
enum : int { BLK_EH_VERDICT_NOT_HANDLED = 0, BLK_EH_VERDICT_HANDLED = 1, BLK_EH_VERDICT_RESET_TIMER = 2 };

// Host modes.
inline constexpr u8 MODE_UNKNOWN = 0, MODE_INITIATOR = 0x1, MODE_TARGET = 0x2;
// Host reset types.
inline constexpr int SCSI_ADAPTER_RESET = 1, SCSI_FIRMWARE_RESET = 2;

struct scsi_host_template {
  module* owner;
  const char* name;
  // The probe entry of old drivers that register their hosts themselves;
  // a template without it belongs to a driver of today.
  int (*detect)(scsi_host_template* sht);
  const char* (*info)(scsi_host* host);
  int (*ioctl)(scsi_device* sdev, u32 cmd, u32 arg);
  int (*queuecommand)(scsi_host* host, scsi_cmnd* cmd);
  int (*eh_abort_handler)(scsi_cmnd* cmd);
  int (*eh_device_reset_handler)(scsi_cmnd* cmd);
  int (*eh_target_reset_handler)(scsi_cmnd* cmd);
  int (*eh_bus_reset_handler)(scsi_cmnd* cmd);
  int (*eh_host_reset_handler)(scsi_cmnd* cmd);
  int (*slave_alloc)(scsi_device* sdev);
  int (*slave_configure)(scsi_device* sdev);
  void (*slave_destroy)(scsi_device* sdev);
  int (*target_alloc)(scsi_target* starget);
  void (*target_destroy)(scsi_target* starget);
  // A driver that finds its units itself: the host scan calls scan_start
  // and then asks scan_finished, with the time the scan has taken so far,
  // until it answers nonzero.
  int (*scan_finished)(scsi_host* host, u32 elapsed);
  void (*scan_start)(scsi_host* host);
  int (*change_queue_depth)(scsi_device* sdev, int depth, int reason);
  int (*bios_param)(scsi_device* sdev, block_device* bdev, u64 capacity, int geom[3]);
  // Makes the unit show the capacity a protected area hides, when a
  // partition table reaches past the end; a later READ CAPACITY sees it.
  void (*unlock_native_capacity)(scsi_device* sdev);
  int (*eh_timed_out)(scsi_cmnd* cmd);
  // Replaces the midlayer's recovery steps when set: run by the error
  // handler thread with the failed commands on eh_cmd_q.
  void (*eh_strategy_handler)(scsi_host* host);
  // The text of the host's file /proc/scsi/<proc_name>/<host number>:
  // with write 0 fills buffer with up to length bytes of the text from
  // offset (setting *start where they stand) and returns their count; with
  // write 1 takes length bytes of written text and returns the count taken
  // or an errno.
  int (*proc_info)(scsi_host* host, char* buffer, char** start, s64 offset, int length, int write);
  const char* proc_name;
  // Hosts of this template with a /proc presence, and their directory
  // (kept by the midlayer under its template mutex).
  mutable u8 present;
  mutable proc_dir_entry* proc_dir;
  s32 can_queue;
  s32 this_id;
  u16 sg_tablesize;
  u16 max_sectors;
  u32 dma_boundary;
  s16 cmd_per_lun;
  u32 emulated : 1;
  u32 skip_settle_delay : 1;
  u32 use_clustering : 1;
  u32 max_host_blocked;
  // Resets the whole adapter (type 1) or its firmware (type 2) on a write
  // to the host's host_reset file; 0 or an errno.
  int (*host_reset)(scsi_host* host, int type);
  u8 supported_mode;  // MODE_INITIATOR/MODE_TARGET bits; 0 counts as initiator
  // Extra files of the host's class device (null-terminated list, or null).
  const device_attribute* const* shost_attrs;
  // Extra files of every unit of the host (null-terminated list, or null).
  const device_attribute* const* sdev_attrs;
  // Hosts registered through scsi_register (empty until the first).
  mutable list_head legacy_hosts;
};

// Host states, as sysfs names them.
enum scsi_host_state : u32 {
  SHOST_CREATED = 1,
  SHOST_RUNNING,
  SHOST_CANCEL,
  SHOST_DEL,
  SHOST_RECOVERY,
  SHOST_CANCEL_RECOVERY,
  SHOST_DEL_RECOVERY,
};

// What a transport lends every host of its kind: its error handler, its
// command time-out hook and its user-requested scan (-1 is a wild card).
struct scsi_transport_template {
  void (*eh_strategy_handler)(scsi_host* host);
  int (*eh_timed_out)(scsi_cmnd* cmd);
  int (*user_scan)(scsi_host* host, u32 channel, u32 id, u32 lun);
  // Bytes of the transport's own zeroed area given each host (shost_data),
  // and whether each host gets a work queue of its own for the transport.
  u32 host_size;
  u32 create_work_queue : 1;
};

struct scsi_host {
  list_head devices;
  list_head targets;
  list_head starved_list;
  spinlock default_lock;
  spinlock* host_lock;
  mutex scan_mutex;
  list_head eh_cmd_q;
  task_struct* ehandler;
  completion* eh_action;
  waitqueue_head host_wait;
  const scsi_host_template* hostt;
  u32 host_busy;
  u32 host_failed;
  u32 host_eh_scheduled;
  u32 host_no;
  u32 unique_id;
  s32 resetting;
  u32 last_reset;
  u32 max_id;
  u32 max_lun;
  u32 max_channel;
  u16 max_cmd_len;
  s32 this_id;
  s32 can_queue;
  s16 cmd_per_lun;
  u16 sg_tablesize;
  u16 sg_prot_tablesize;
  u16 max_sectors;
  u32 dma_boundary;
  u32 cmd_serial_number;
  // Where the host's commands come from, and its reserve: one command kept
  // back so that a command can be had when memory cannot be.
  scsi_host_cmd_pool* cmd_pool;
  spinlock free_list_lock;
  list_head free_list;
  u8 active_mode;  // MODE_INITIATOR/MODE_TARGET bits, 0 unknown
  u8 unchecked_isa_dma;
  s16 prot_guard_type;
  u32 prot_capabilities;
  u32 host_self_blocked : 1;
  u32 tmf_in_progress : 1;
  u32 use_clustering : 1;  // the queues may merge adjacent segments
  u32 async_scan : 1;  // a background scan holds back the units it finds
  u32 host_blocked;
  u32 max_host_blocked;
  scsi_host_state shost_state;
  device shost_gendev;
  // The device data buffers are mapped for: the parent unless the driver
  // names another.
  device* dma_dev;
  list_head sht_legacy_list;  // entry in the template's legacy_hosts
  // The transport's hooks, consulted before the host template's.
  const scsi_transport_template* transportt;
  list_head host_list;  // entry in the list of all hosts
  void* shost_data;      // the transport's area (host_size bytes), or null
  char work_q_name[20];  // "scsi_wq_%d"
  workqueue* work_q;     // the transport's work queue, when it asked for one
  bool stop_eh;  // the error handler is asked to end
  unsigned long hostdata[];  // driver private area
};

inline bool scsi_host_in_recovery(const scsi_host* shost) {
  return shost->shost_state == SHOST_RECOVERY || shost->shost_state == SHOST_CANCEL_RECOVERY ||
         shost->shost_state == SHOST_DEL_RECOVERY || shost->tmf_in_progress;
}
inline void* shost_priv(scsi_host* shost) { return shost->hostdata; }

enum scsi_target_state : u32 { STARGET_CREATED = 1, STARGET_RUNNING, STARGET_DEL };

struct scsi_target {
  scsi_device* starget_sdev_user;
  list_head siblings;
  list_head devices;
  scsi_host* host;
  u32 reap_ref;
  u32 channel, id;
  u32 single_lun : 1;
  u32 no_report_luns : 1;
  u32 pdt_1f_for_no_lun : 1;  // type 0x1F means no unit, whatever the qualifier
  u32 target_busy;
  u32 can_queue;
  u32 target_blocked;
  u32 max_target_blocked;
  s8 scsi_level;
  scsi_target_state state;
  char name[24];  // "target%d:%d:%d"
  // On the bus under the host's device once its first unit shows; the
  // units hang under it. Its last reference frees the record.
  device dev;
  // Takes a visible target off the bus when it is reaped in interrupt
  // context.
  execute_work ew;
};

enum scsi_device_state : u32 {
  SDEV_CREATED = 1,
  SDEV_RUNNING,
  SDEV_CANCEL,
  SDEV_DEL,
  SDEV_QUIESCE,
  SDEV_OFFLINE,
  SDEV_TRANSPORT_OFFLINE,
  SDEV_BLOCK,
  SDEV_CREATED_BLOCK,
};

struct scsi_driver;
struct scsi_dh_data;

struct scsi_device {
  scsi_host* host;
  blkdev_queue* request_queue;
  list_head siblings;
  list_head same_target_siblings;
  u32 device_busy;
  spinlock list_lock;
  list_head cmd_list;
  list_head starved_entry;
  u16 queue_depth;
  u16 max_queue_depth;
  u32 queue_ramp_up_period;  // ticks
  // Queue-full events: the depth they came at, how many came in a row at
  // that depth, and when the last one (and the last ramp-up) happened.
  u16 last_queue_full_depth;
  u16 last_queue_full_count;
  u32 last_queue_full_time;  // jiffies
  u32 last_queue_ramp_up;    // jiffies
  u32 evt_media_change : 1;  // the media-change event is reported
  list_head event_list;  // queued scsi_event records, under list_lock
  work_struct event_work;  // delivers them (scsi_evt_thread)
  u32 id, lun, channel;
  u32 sector_size;
  void* hostdata;
  s8 type;
  s8 scsi_level;
  s8 inq_periph_qual;
  u8 inquiry_len;
  u8* inquiry;
  const char* vendor;
  const char* model;
  const char* rev;
  scsi_target* sdev_target;
  u32 sdev_bflags;
  u32 writeable : 1;
  u32 removable : 1;
  u32 changed : 1;
  u32 lockable : 1;
  u32 locked : 1;
  u32 tagged_supported : 1;
  u32 simple_tags : 1;
  u32 ordered_tags : 1;
  u32 was_reset : 1;
  u32 expecting_cc_ua : 1;
  u32 use_10_for_rw : 1;
  u32 use_10_for_ms : 1;
  u32 skip_ms_page_8 : 1;
  u32 skip_ms_page_3f : 1;
  u32 use_192_bytes_for_3f : 1;
  u32 no_start_on_add : 1;
  u32 allow_restart : 1;
  u32 manage_start_stop : 1;    // the disk driver stops the disk at shutdown
  u32 start_stop_pwr_cond : 1;  // START STOP UNIT carries power conditions
  u32 no_uld_attach : 1;
  u32 retry_hwerror : 1;
  u32 fix_capacity : 1;    // the reported capacity is one block too large
  u32 guess_capacity : 1;  // it may be: an odd count is reduced by one
  u32 no_read_capacity_16 : 1;
  u32 wce_default_on : 1;  // an unreadable caching page means write-back
  u32 no_read_disc_info : 1;  // READ DISC INFORMATION is not sent
  u32 try_rc_10_first : 1;
  u32 last_sector_quirk : 1;
  u32 no_write_same : 1;
  u32 no_report_opcodes : 1;  // REPORT SUPPORTED OPERATION CODES is not sent
  u32 skip_vpd_pages : 1;     // the disk driver reads no VPD pages
  u32 device_blocked;
  u32 max_device_blocked;
  atomic_t iorequest_cnt;
  atomic_t iodone_cnt;
  atomic_t ioerr_cnt;
  atomic_t disk_events_disable_depth;  // nested requests to stop media-event polling
  s32 refcount;  // references held on the record (under the host lock)
  // Frees the record in process context when its last reference goes in
  // an interrupt (a command's completion).
  execute_work ew;
  work_struct requeue_work;
  scsi_device_state sdev_state;
  char name[24];  // "%d:%d:%d:%d"
  // Upper drivers attached: the disk driver's record and the generic
  // driver's; each is owned by its driver.
  scsi_driver* driver;
  void* driver_data;
  void* sg_data;
  // The handler of the unit's path quirks, when one is attached: it may
  // judge sense data and refuse requests before the midlayer does.
  scsi_dh_data* scsi_dh_data;
  // The unit on the bus "scsi", named as name; visible once added there.
  device sdev_gendev;
  u32 is_visible : 1;
};

// The unit whose bus device this is.
inline scsi_device* to_scsi_device(device* dev) { return container_of(dev, scsi_device, sdev_gendev); }

inline bool scsi_device_online(const scsi_device* sdev) {
  return sdev->sdev_state != SDEV_OFFLINE && sdev->sdev_state != SDEV_TRANSPORT_OFFLINE &&
         sdev->sdev_state != SDEV_DEL;
}

// Upper-level driver (disk): consulted at completion and in recovery.
struct scsi_driver {
  const char* name;
  int (*probe)(scsi_device* sdev);
  void (*remove)(scsi_device* sdev);
  int (*done)(scsi_cmnd* cmd);
  int (*eh_action)(scsi_cmnd* cmd, const u8* cdb, int len, int disposition);
  void (*rescan)(scsi_device* sdev);  // the unit's properties may have changed
  void (*shutdown)(scsi_device* sdev);  // the system goes down: caches out, disk stopped
  const dev_pm_ops* pm;  // sleep and wake-up, given the unit's bus device
};

// A class interface of logical units (the generic driver).
struct scsi_interface {
  int (*add_dev)(scsi_device* sdev);
  void (*remove_dev)(scsi_device* sdev);
  list_head node;
};

// A command's data: its pages as a list of (page, offset, length).
struct scsi_data_buffer {
  scatterlist* sgl;
  u32 nents;
  u32 orig_nents;
  u32 length;
  s32 resid;
};

struct scsi_cmnd {
  scsi_device* device;
  list_head list;
  list_head eh_entry;
  s32 eh_eflags;
  u32 serial_number;
  u32 jiffies_at_alloc;
  s32 retries;
  s32 allowed;
  u8 prot_op;
  u16 cmd_len;
  dma_data_direction sc_data_direction;
  u8* cmnd;
  scsi_data_buffer sdb;
  u32 underflow;
  u32 transfersize;
  request* request;
  u8* sense_buffer;
  void (*scsi_done)(scsi_cmnd* cmd);
  u32 SCp[10];
  u8* host_scribble;
  u32 result;
  u8 tag;
};

inline constexpr s32 SCSI_EH_CANCEL_CMD = 1;  // timed out: abort it

inline u32 scsi_bufflen(const scsi_cmnd* cmd) { return cmd->sdb.length; }
inline void scsi_set_resid(scsi_cmnd* cmd, s32 resid) { cmd->sdb.resid = resid; }
inline s32 scsi_get_resid(const scsi_cmnd* cmd) { return cmd->sdb.resid; }

// ---- hosts ----
scsi_host* scsi_host_alloc(const scsi_host_template* sht, u32 privsize);
// Registers the host under parent; data buffers are mapped for dma_dev
// (the parent when null). 0 or an errno.
int scsi_add_host_with_dma(scsi_host* shost, device* parent, device* dma_dev);
inline int scsi_add_host(scsi_host* shost, device* parent) { return scsi_add_host_with_dma(shost, parent, parent); }
void scsi_remove_host(scsi_host* shost);
// A reference on the host record (null for a deleted host), and its drop;
// the record is freed with its last reference.
scsi_host* scsi_host_get(scsi_host* shost);
void scsi_host_put(scsi_host* shost);
// The host numbered hostnum with a reference taken, or null.
scsi_host* scsi_host_lookup(u32 hostnum);
// Work for the host's own work queue (which its transport asked for):
// what queueing answers, or -EINVAL for a host without one; and waiting
// until that queue is empty.
int scsi_queue_work(scsi_host* shost, work_struct* work);
void scsi_flush_work(scsi_host* shost);
int scsi_host_set_state(scsi_host* shost, scsi_host_state state);
const char* scsi_host_state_name(scsi_host_state state);
void scsi_scan_host(scsi_host* shost);
// Waits until every background scan has published its units; 0.
int scsi_complete_async_scans();
// Probes one address; 0 also when nothing answers there.
int scsi_scan_host_selected(scsi_host* shost, u32 channel, u32 id, u32 lun);
void scsi_block_requests(scsi_host* shost);
void scsi_unblock_requests(scsi_host* shost);
extern list_head scsi_host_list;
extern spinlock scsi_host_list_lock;
// Whether dev is a host's own device.
extern const device_type scsi_host_type;
bool scsi_is_host_device(const device* dev);
// Registration for old drivers: a host allocated and kept on its
// template's legacy_hosts (a template without detect is warned about), and
// its release from there with the caller's reference.
scsi_host* scsi_register(const scsi_host_template* sht, u32 privsize);
void scsi_unregister(scsi_host* shost);

// ---- devices ----
// The bus of logical units and its records.
extern bus_type scsi_bus_type;
extern const device_type scsi_dev_type;
extern const device_type scsi_target_type;
int scsi_sysfs_register();
void scsi_sysfs_unregister();
int scsi_bus_match(device* dev, device_driver* drv);
bool scsi_is_sdev_device(const device* dev);
bool scsi_is_target_device(const device* dev);
// Asks the unit's upper driver to look at it again.
void scsi_rescan_device(device* dev);
int scsi_device_set_state(scsi_device* sdev, scsi_device_state state);
const char* scsi_device_state_name(scsi_device_state state);
int scsi_device_get(scsi_device* sdev);
// Tag types of scsi_adjust_queue_depth.
constexpr int MSG_SIMPLE_TAG = 0x20;
constexpr int MSG_ORDERED_TAG = 0x22;
// Sets how many commands the unit takes at once (ignored unless positive)
// and its tagging: 0 untagged, simple or ordered tags.
void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int tags);
// Counts a queue-full report that came with depth commands outstanding;
// after more than ten at one depth the unit's depth is cut to it. 0 when
// nothing changed, -1 when the unit fell back to untagged operation, else
// the new depth.
int scsi_track_queue_full(scsi_device* sdev, int depth);
// Reasons passed to a host's change_queue_depth.
constexpr int SCSI_QDEPTH_DEFAULT = 0;
constexpr int SCSI_QDEPTH_QFULL = 1;
constexpr int SCSI_QDEPTH_RAMP_UP = 2;
void scsi_device_put(scsi_device* sdev);
scsi_device* __scsi_device_lookup(scsi_host* shost, u32 channel, u32 id, u32 lun);
scsi_device* scsi_device_lookup(scsi_host* shost, u32 channel, u32 id, u32 lun);
// The target's unit at a LUN that is not deleted (a deleted one may live on
// while references hold it); the second form takes the host lock and a
// reference.
scsi_device* __scsi_device_lookup_by_target(scsi_target* starget, u32 lun);
scsi_device* scsi_device_lookup_by_target(scsi_target* starget, u32 lun);
// Probes one address and returns its unit with a reference, or an error
// pointer (-ENOMEM, -ENODEV when no unit is there).
scsi_device* __scsi_add_device(scsi_host* shost, u32 channel, u32 id, u32 lun, void* hostdata);
// The same without keeping the reference: 0 or the error.
int scsi_add_device(scsi_host* shost, u32 channel, u32 id, u32 lun);
// A unit at the adapter's own id for commands to the adapter itself, never
// visible (null when the host is not running); and its removal.
scsi_device* scsi_get_host_dev(scsi_host* shost);
void scsi_free_host_dev(scsi_device* sdev);
scsi_device* __scsi_iterate_devices(scsi_host* shost, scsi_device* prev);
#define shost_for_each_device(sdev, shost) \
  for ((sdev) = ::zelvo::__scsi_iterate_devices((shost), nullptr); (sdev); \
       (sdev) = ::zelvo::__scsi_iterate_devices((shost), (sdev)))
// Calls fn for every unit at the target's channel and id: the first form
// holds a reference on each unit it visits (units being deleted are
// skipped); the second takes none, for callers holding the host lock.
void starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*));
void __starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*));
void scsi_remove_device(scsi_device* sdev);
// Removes every unit of the targets whose device is dev or hangs under it
// (a target's or a host's device).
void scsi_remove_target(device* dev);
int scsi_register_driver(scsi_driver* drv);
void scsi_unregister_driver(scsi_driver* drv);
int scsi_register_interface(scsi_interface* intf);
void scsi_unregister_interface(scsi_interface* intf);

// ---- commands and queues ----
scsi_cmnd* scsi_get_command(scsi_device* sdev, gfp_t gfp);
void scsi_put_command(scsi_cmnd* cmd);
// Commands of a host without a unit; the device given to the put (or null)
// loses the reference its command held.
scsi_cmnd* __scsi_get_command(scsi_host* shost, gfp_t gfp);
void __scsi_put_command(scsi_host* shost, scsi_cmnd* cmd, scsi_device* sdev);
// Commands for callers outside any host, from the pool the flags select.
scsi_cmnd* scsi_allocate_command(gfp_t gfp);
void scsi_free_command(gfp_t gfp, scsi_cmnd* cmd);
int scsi_dispatch_cmd(scsi_cmnd* cmd);
// Gives the command the host's next serial number, never 0; the caller
// holds the host lock.
void scsi_cmd_get_serial(scsi_host* shost, scsi_cmnd* cmd);
void scsi_done(scsi_cmnd* cmd);
blkdev_queue* scsi_alloc_queue(scsi_device* sdev);
// A queue run by request_fn with the host's limits (segments, sectors,
// bounce limit, boundaries), without the midlayer's callbacks; null on no
// memory. The bounce limit is the highest address the host reaches by DMA.
blkdev_queue* __scsi_alloc_queue(scsi_host* shost, request_fn_proc request_fn);
u64 scsi_calculate_bounce_limit(scsi_host* shost);
int scsi_prep_fn(blkdev_queue* q, request* rq);
void scsi_unprep_fn(blkdev_queue* q, request* rq);
int scsi_setup_blk_pc_cmnd(scsi_device* sdev, request* rq);
int scsi_setup_fs_cmnd(scsi_device* sdev, request* rq);
int scsi_prep_state_check(scsi_device* sdev, request* rq);
int scsi_prep_return(blkdev_queue* q, request* rq, int ret);
void scsi_queue_insert(scsi_cmnd* cmd, int reason);
void scsi_run_host_queues(scsi_host* shost);
void scsi_device_unbusy(scsi_device* sdev);
void scsi_softirq_done(request* rq);
void scsi_finish_command(scsi_cmnd* cmd);
void scsi_io_completion(scsi_cmnd* cmd, u32 good_bytes);
int scsi_internal_device_block(scsi_device* sdev);
int scsi_internal_device_unblock(scsi_device* sdev, scsi_device_state new_state);
int scsi_device_quiesce(scsi_device* sdev);
void scsi_device_resume(scsi_device* sdev);
// Blocks (or unblocks into new_state) every unit of a target, or, given
// another device, of every target directly under it.
void scsi_target_block(device* dev);
void scsi_target_unblock(device* dev, scsi_device_state new_state);
// Quiesces or resumes every unit of a target.
void scsi_target_quiesce(scsi_target* starget);
void scsi_target_resume(scsi_target* starget);
// Copies between a command's data pages and a flat buffer.
u32 scsi_sg_copy_from_buffer(scsi_cmnd* cmd, const void* buf, u32 len, u32 skip);
u32 scsi_sg_copy_to_buffer(scsi_cmnd* cmd, void* buf, u32 len, u32 skip);
// Maps the command's data pages for the host's DMA device: the number of
// entries mapped, 0 for a command without data, -ENOMEM when nothing
// could be mapped. The unmap undoes it.
int scsi_dma_map(scsi_cmnd* cmd);
void scsi_dma_unmap(scsi_cmnd* cmd);
// The page of a scatter list that holds byte *offset, mapped with
// interrupts off: *offset becomes the byte's offset in that page and *len
// is cut to what is left of the page. Null (with an error line) when the
// list is shorter than *offset.
void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, u32* offset, u32* len);
void scsi_kunmap_atomic_sg(void* virt);

// ---- recovery, for hosts with their own strategy ----
// Takes a failed command off its list onto done_q.
void scsi_eh_finish_cmd(scsi_cmnd* cmd, list_head* done_q);
// Retries or finishes every command on done_q.
void scsi_eh_flush_done_q(list_head* done_q);

// ---- vital product data and supported commands ----
// INQUIRY of VPD page into buf (len bytes): the result word, or -EIO when
// the answer names another page.
int scsi_vpd_inquiry(scsi_device* sdev, u8* buf, u8 page, u32 len);
// Reads page when the unit lists it (or when its list may have been cut
// short by len): 0 or -EINVAL.
int scsi_get_vpd_page(scsi_device* sdev, u8 page, u8* buf, u32 len);
// 1 when REPORT SUPPORTED OPERATION CODES says the unit implements opcode
// as the standard describes it, else 0 (also when it cannot tell).
int scsi_report_opcode(scsi_device* sdev, u8* buffer, u32 len, u8 opcode);

// ---- events ----
inline constexpr u32 SDEV_EVT_MEDIA_CHANGE = 1;
struct scsi_event {
  u32 evt_type;
  list_head node;  // in the unit's event_list
};
// A fresh event of the type, or null when gfp allows no memory.
scsi_event* sdev_evt_alloc(u32 evt_type, gfp_t gfp);
// Queues the event for delivery as a change uevent of the unit; any context.
void sdev_evt_send(scsi_device* sdev, scsi_event* evt);
void sdev_evt_send_simple(scsi_device* sdev, u32 evt_type, gfp_t gfp);
void scsi_evt_thread(work_struct* work);
// Nested suspension of the disk driver's media-event polling: it polls
// only while no disable is outstanding. An enable without a matching
// disable changes nothing and warns once.
void sdev_disable_disk_events(scsi_device* sdev);
void sdev_enable_disk_events(scsi_device* sdev);

// ---- internal commands ----
// Runs a packet command on the device's queue and waits for it; returns
// the result word (DRIVER_ERROR_FLAG << 24 when no request can be built).
int scsi_execute(scsi_device* sdev, const u8* cmd, int data_direction, void* buffer, u32 bufflen, u8* sense,
                 int timeout, int retries, u32 flags, s32* resid);
int scsi_execute_req(scsi_device* sdev, const u8* cmd, int data_direction, void* buffer, u32 bufflen,
                     scsi_sense_hdr* sshdr, int timeout, int retries, s32* resid);
int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_hdr* sshdr);
// PREVENT or ALLOW MEDIUM REMOVAL on a removable, lockable unit (else 0):
// the command's result.
inline constexpr u8 SCSI_REMOVAL_ALLOW = 0, SCSI_REMOVAL_PREVENT = 1;
int scsi_set_medium_removal(scsi_device* sdev, u8 state);

// A decoded mode parameter header.
struct scsi_mode_data {
  u32 length;  // bytes of mode data
  u16 block_descriptor_length;
  u8 medium_type;
  u8 device_specific;
  u8 header_length;  // 4 or 8; 0 for a broken answer
  u8 longlba : 1;
};
// MODE SENSE of a page (dbd: the DBD and LLBA bits of CDB byte 1) into
// buffer, with the header decoded into data; the result word. The 10-byte
// form is used while the unit takes it.
int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, u8* buffer, u32 len, int timeout, int retries,
                    scsi_mode_data* data, scsi_sense_hdr* sshdr);
// MODE SELECT of len bytes of pages (after the header built from data);
// the result word, or -EINVAL for what the command form cannot carry,
// -ENOMEM.
int scsi_mode_select(scsi_device* sdev, int pf, int sp, int modepage, const u8* buffer, u32 len, int timeout,
                     int retries, const scsi_mode_data* data, scsi_sense_hdr* sshdr);
// Queues a packet request (built by the caller) at the head or tail of its
// queue without waiting; end_io runs at completion.
void scsi_blk_execute_nowait(blkdev_queue* q, gendisk* disk, request* rq, bool at_head, rq_end_io_fn done);
// The same, waiting for completion; returns the request's error word.
int scsi_blk_execute_wait(blkdev_queue* q, gendisk* disk, request* rq, bool at_head);

// The midlayer ioctls of a unit.
int scsi_ioctl(scsi_device* sdev, u32 cmd, u32 arg);
// The ioctls an open that must not block may still ask (the reset of
// SG_SCSI_RESET): -ENODEV for any other command, or while the host is in
// recovery when ndelay is set.
int scsi_nonblockable_ioctl(scsi_device* sdev, u32 cmd, u32 arg, bool ndelay);

// ---- error handling ----
int scsi_times_out(request* rq);
int scsi_eh_scmd_add(scsi_cmnd* cmd, int eh_flag);
void scsi_schedule_eh(scsi_host* shost);
void scsi_eh_wakeup(scsi_host* shost);
int scsi_block_when_processing_errors(scsi_device* sdev);
int scsi_decide_disposition(scsi_cmnd* cmd);
int scsi_check_sense(scsi_cmnd* cmd);
bool scsi_noretry_cmd(scsi_cmnd* cmd);
int scsi_error_handler(void* data);
int scsi_reset_provider(scsi_device* sdev, int kind);
void scsi_report_bus_reset(scsi_host* shost, int channel);
void scsi_report_device_reset(scsi_host* shost, int channel, int target);
inline constexpr int SCSI_TRY_RESET_DEVICE = 1, SCSI_TRY_RESET_BUS = 2, SCSI_TRY_RESET_HOST = 3,
                     SCSI_TRY_RESET_TARGET = 4;

// Geometry of a disk from its partition table or its capacity: heads,
// sectors, cylinders; -1 when sector 0 cannot be read.
int scsicam_bios_param(block_device* bdev, u64 capacity, int geom[3]);
// The four partition entries of the disk's sector 0 with the signature
// after them (SCSI_PTABLE_BYTES, kmalloc'd: the caller frees them), or
// null when the sector cannot be read.
inline constexpr u32 SCSI_PTABLE_BYTES = 66;
u8* scsi_bios_ptable(block_device* bdev);
// The geometry those entries describe: 0, or -1 when they describe none.
int scsi_partsize(const u8* table, u64 capacity, u32* cyls, u32* hds, u32* secs);

// ---- messages ----
void scsi_print_sense(const char* name, scsi_cmnd* cmd);
// The sense header with the command's prefix and "name: ".
void scsi_cmd_print_sense_hdr(scsi_cmnd* cmd, const char* name, const scsi_sense_hdr* sshdr);
void scsi_print_result(scsi_cmnd* cmd);
void scsi_print_command(scsi_cmnd* cmd);
void sdev_log(int level_char, scsi_device* sdev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- start-up ----
int init_scsi();
int init_sd();
int init_sg();
// Their teardown, in the reverse order (sg, sd, then the midlayer), once
// every host is gone; a start-up may follow again.
void exit_scsi();
void exit_sd();
void exit_sg();
extern int scsi_logging_level;
int scsi_init_procfs();
int scsi_init_sysctl();
void scsi_exit_procfs();
void scsi_exit_sysctl();

}  // namespace zelvo
