// Request queues, requests, queue limits and plugging: the pipeline between
// bios and the block drivers.
#pragma once

#include <asm/atomic.h>
#include <zelvo/address_space.h>
#include <zelvo/bio.h>
#include <zelvo/genhd.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mempool.h>
#include <zelvo/mutex.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct inode;
struct module;
struct gendisk;
struct hd_struct;
struct elevator_instance;
struct scatterlist;
struct request;
struct blkdev_queue;
struct blk_queue_tag;

struct super_block;
struct disk_geometry;

// A block device: the record kept together with its inode of the "bdev"
// pseudo file system. The inode carries the device's page cache and size;
// the record carries the open state.
struct block_device {
  dev_t bd_dev;
  int bd_openers;
  inode* bd_inode;
  super_block* bd_super;
  mutex bd_mutex;
  list_head bd_inodes;  // device-node inodes that refer to this record
  void* bd_claiming;
  void* bd_holder;
  int bd_holders;
  bool bd_write_holder;
  list_head bd_holder_disks;
  block_device* bd_contains;  // the whole-disk device; itself for a disk
  u32 bd_block_size;
  hd_struct* bd_part;
  u32 bd_part_count;
  int bd_invalidated;
  gendisk* bd_disk;
  blkdev_queue* bd_queue;
  list_head bd_list;
  int bd_fsfreeze_count;
  mutex bd_fsfreeze_mutex;
};

// A disk driver's operations; an empty slot means the operation is absent.
struct block_device_operations {
  int (*open)(block_device* bdev, u32 mode);
  void (*release)(gendisk* disk, u32 mode);
  int (*ioctl)(block_device* bdev, u32 mode, u32 cmd, u32 arg);
  int (*unlock_native_capacity)(gendisk* disk);
  int (*revalidate_disk)(gendisk* disk);
  int (*getgeo)(block_device* bdev, disk_geometry* geo);
  // Media events seen, clearing the given ones; or the older form that
  // only says whether the medium changed.
  u32 (*check_events)(gendisk* disk, u32 clearing);
  int (*media_changed)(gendisk* disk);
  module* owner;
};

// Open-mode bits of block devices, shared with the file layer.
inline constexpr u32 BLK_FMODE_READ = 0x1;
inline constexpr u32 BLK_FMODE_WRITE = 0x2;
inline constexpr u32 BLK_FMODE_NDELAY = 0x40;
inline constexpr u32 BLK_FMODE_EXCL = 0x80;
inline constexpr u32 BLK_FMODE_WRITE_IOCTL = 0x100;

struct queue_limits {
  u32 bounce_pfn;
  u32 seg_boundary_mask;
  u32 max_hw_sectors;
  u32 max_sectors;
  u32 max_segment_size;
  u32 physical_block_size;
  u32 alignment_offset;
  u32 io_min;
  u32 io_opt;
  u32 max_discard_sectors;
  u32 max_write_same_sectors;
  u32 discard_granularity;
  u32 discard_alignment;
  u16 logical_block_size;
  u16 max_segments;
  u16 max_integrity_segments;
  u8 misaligned;
  u8 discard_misaligned;
  u8 cluster;
  u8 discard_zeroes_data;
};

// Request types.
inline constexpr u32 REQ_TYPE_FS = 1;
inline constexpr u32 REQ_TYPE_BLOCK_PC = 2;

// Atomic flag bit: completion of the request has been claimed.
inline constexpr u32 REQ_ATOM_COMPLETE = 0;

using rq_end_io_fn = void (*)(request* rq, int error);

struct request {
  list_head queuelist;
  call_single_data csd;  // completes the request on another CPU; its link is on a CPU's done list
  blkdev_queue* q;
  u32 cmd_flags;
  u32 cmd_type;
  u32 atomic_flags;
  s32 cpu;
  u32 __data_len;
  u64 __sector;
  bio* bio_head;
  bio* biotail;
  hlist_node hash;
  rb_node rb_node;
  void* elv_priv[3];
  gendisk* rq_disk;
  hd_struct* part;
  u32 start_time;
  u16 nr_phys_segments;
  u16 ioprio;
  s32 ref_count;
  void* special;
  void* buffer;
  s32 tag;
  s32 errors;
  u8 __cmd[16];
  u8* cmd;
  u16 cmd_len;
  u32 extra_len;
  u32 sense_len;
  u32 resid_len;
  void* sense;
  u32 deadline;
  list_head timeout_list;
  u32 timeout;
  s32 retries;
  rq_end_io_fn end_io;
  void* end_io_data;
  request* next_rq;
  // Progress through a flush sequence (cache flush, data, cache flush).
  struct {
    u32 seq;
    list_head list;
    rq_end_io_fn saved_end_io;
  } flush;
};

inline u64 blk_rq_pos(const request* rq) { return rq->__sector; }
inline u32 blk_rq_bytes(const request* rq) { return rq->__data_len; }
inline u32 blk_rq_sectors(const request* rq) { return rq->__data_len >> SECTOR_SHIFT; }
inline int rq_data_dir(const request* rq) { return rq->cmd_flags & IOF_WRITE; }
inline bool rq_is_sync(const request* rq) { return rw_is_sync(rq->cmd_flags); }
inline bool rq_mergeable(const request* rq) {
  return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & IOF_NOMERGE_MASK);
}
u32 blk_rq_cur_bytes(const request* rq);

struct request_list {
  blkdev_queue* q;
  s32 count[2];
  s32 starved[2];
  mempool_t* rq_pool;
  waitqueue_head wait[2];
  u32 flags;  // bit 0: synchronous class full; bit 1: asynchronous class full
};

using request_fn_proc = void (*)(blkdev_queue* q);
using make_request_fn = void (*)(blkdev_queue* q, bio* b);
using prep_rq_fn = int (*)(blkdev_queue* q, request* rq);
using unprep_rq_fn = void (*)(blkdev_queue* q, request* rq);
using merge_bvec_fn = int (*)(blkdev_queue* q, bvec_merge_query* query, biovec* bv);
using softirq_done_fn = void (*)(request* rq);
using rq_timed_out_fn = int (*)(request* rq);
using dma_drain_needed_fn = int (*)(request* rq);
using lld_busy_fn = int (*)(blkdev_queue* q);

// Answers of the preparation hook and of the timeout hook.
inline constexpr int BLKPREP_OK = 0;
inline constexpr int BLKPREP_KILL = 1;
inline constexpr int BLKPREP_DEFER = 2;
inline constexpr int BLK_EH_NOT_HANDLED = 0;
inline constexpr int BLK_EH_HANDLED = 1;
inline constexpr int BLK_EH_RESET_TIMER = 2;

struct blkdev_queue {
  list_head queue_head;  // the dispatch list
  request* last_merge;
  elevator_instance* elevator;
  s32 nr_rqs[2];
  s32 nr_rqs_elvpriv;
  request_list root_rl;
  request_fn_proc request_fn;
  make_request_fn make_request_fn;
  prep_rq_fn prep_rq_fn;
  unprep_rq_fn unprep_rq_fn;
  merge_bvec_fn merge_bvec_fn;
  softirq_done_fn softirq_done_fn;
  rq_timed_out_fn rq_timed_out_fn;
  dma_drain_needed_fn dma_drain_needed;
  lld_busy_fn lld_busy_fn;
  u64 end_sector;
  request* boundary_rq;
  delayed_work delay_work;
  backing_dev_info backing_dev_info;
  void* queuedata;
  u32 queue_flags;
  s32 id;
  list_head icq_list;  // io_cq records of the contexts that used this queue
  gfp_t bounce_gfp;
  spinlock __queue_lock;
  spinlock* queue_lock;
  u32 nr_requests;
  u32 nr_congestion_on;
  u32 nr_congestion_off;
  u32 nr_batching;
  u32 dma_drain_size;
  void* dma_drain_buffer;
  u32 dma_pad_mask;
  u32 dma_alignment;
  u32 nr_sorted;
  u32 in_flight[2];
  u32 request_fn_active;
  u32 rq_timeout;
  timer_list timeout;
  list_head timeout_list;
  queue_limits limits;
  u32 sg_timeout;
  u32 sg_reserved_size;
  s32 node;
  u32 flush_flags;
  u32 flush_not_queueable;
  // Flush sequencing: a flush is in flight while the two indexes differ;
  // requests wait on the pending list for the next one.
  u32 flush_pending_idx : 1;
  u32 flush_running_idx : 1;
  u32 flush_queue_delayed : 1;
  u32 flush_pending_since;
  list_head flush_queue[2];
  list_head flush_data_in_flight;
  request flush_rq;
  // Tags of a device queueing several commands; the requests holding them.
  blk_queue_tag* queue_tags;
  list_head tag_busy_list;
  mutex sysfs_lock;
  s32 bypass_depth;
  atomic_t refcnt;  // creator's and holders' references
  kobject kobj;     // the disk's "queue" directory while registered
};

// Queue flag bits.
enum : u32 {
  QF_TAGGED = 1,
  QF_STOPPED = 2,
  QF_DYING = 5,
  QF_BYPASS = 6,
  QF_NOMERGES = 8,
  QF_SAME_COMP = 9,
  QF_STACKABLE = 11,
  QF_NONROT = 12,
  QF_IO_STAT = 13,
  QF_DISCARD = 14,
  QF_NOXMERGES = 15,
  QF_ADD_RANDOM = 16,
  QF_SECDISCARD = 17,
  QF_SAME_FORCE = 18,
  QF_DEAD = 19,
};
inline constexpr u32 QUEUE_FLAG_DEFAULT =
    (1u << QF_SAME_COMP) | (1u << QF_STACKABLE) | (1u << QF_IO_STAT) | (1u << QF_ADD_RANDOM);
static_assert(QUEUE_FLAG_DEFAULT == 0x12a00);

inline bool blk_queue_flag(const blkdev_queue* q, u32 bit) { return (q->queue_flags & (1u << bit)) != 0; }
inline void queue_flag_set(blkdev_queue* q, u32 bit) { q->queue_flags |= 1u << bit; }
inline void queue_flag_clear(blkdev_queue* q, u32 bit) { q->queue_flags &= ~(1u << bit); }
inline bool blk_queue_dying(const blkdev_queue* q) { return blk_queue_flag(q, QF_DYING); }
inline bool blk_queue_dead(const blkdev_queue* q) { return blk_queue_flag(q, QF_DEAD); }
inline bool blk_queue_stopped(const blkdev_queue* q) { return blk_queue_flag(q, QF_STOPPED); }
inline bool blk_queue_bypass(const blkdev_queue* q) { return blk_queue_flag(q, QF_BYPASS); }
// The queue's congestion marks live on its backing device, where reclaim
// and writeback look for them.
void blk_set_queue_congested(blkdev_queue* q, int sync);
void blk_clear_queue_congested(blkdev_queue* q, int sync);
bool blk_queue_congested(blkdev_queue* q, int sync);

inline u32 queue_max_sectors(const blkdev_queue* q) { return q->limits.max_sectors; }
inline u32 queue_max_hw_sectors(const blkdev_queue* q) { return q->limits.max_hw_sectors; }
inline u32 queue_max_segments(const blkdev_queue* q) { return q->limits.max_segments; }
inline u32 queue_max_segment_size(const blkdev_queue* q) { return q->limits.max_segment_size; }
inline u32 queue_logical_block_size(const blkdev_queue* q) { return q->limits.logical_block_size; }
inline blkdev_queue* bdev_get_queue(block_device* bdev) { return bdev->bd_queue; }

// A task's plug: requests built while plugged wait here, sorted and handed
// to their queues at once when the plug is flushed.
struct blk_plug;
struct plug_callback;
using plug_cb_fn = void (*)(plug_callback* cb, bool from_schedule);
struct plug_callback {
  list_head list;
  plug_cb_fn callback;
  void* data;
};
inline constexpr u32 PLUG_MAGIC = 0x91827364;
struct blk_plug {
  u32 magic;
  list_head list;
  list_head cb_list;
};

// The request-allocation slab and the "kblockd" workqueue, made by
// blk_dev_init.
extern kmem_cache* request_cachep;
extern workqueue* kblockd_workqueue;
int blk_dev_init();

// Queue creation and teardown.
blkdev_queue* blk_alloc_queue(gfp_t gfp);
blkdev_queue* blk_alloc_queue_node(gfp_t gfp, int node);
blkdev_queue* blk_init_queue(request_fn_proc rfn, spinlock* lock);
blkdev_queue* blk_init_queue_node(request_fn_proc rfn, spinlock* lock, int node);
blkdev_queue* blk_init_allocated_queue(blkdev_queue* q, request_fn_proc rfn, spinlock* lock);
int blk_init_rl(request_list* rl, blkdev_queue* q, gfp_t gfp);
void blk_exit_rl(request_list* rl);
void blk_cleanup_queue(blkdev_queue* q);
bool blk_get_queue(blkdev_queue* q);
void blk_put_queue(blkdev_queue* q);

// Requests.
request* blk_get_request(blkdev_queue* q, int rw, gfp_t gfp);
void blk_rq_init(blkdev_queue* q, request* rq);
// Pass-through requests: buffers attached before execution (user buffers
// mapped when aligned, else copied; unmapped with the first bio after
// completion), then executed with a callback or waited for.
struct iovec;
struct user_page_supply;
int blk_rq_append_bio(blkdev_queue* q, request* rq, bio* b);
int blk_rq_map_user(blkdev_queue* q, request* rq, user_page_supply* map_data, u32 ubuf, u32 len, gfp_t gfp);
int blk_rq_map_user_iov(blkdev_queue* q, request* rq, user_page_supply* map_data, const iovec* iov, int iov_count,
                        u32 len, gfp_t gfp);
int blk_rq_unmap_user(bio* b);
int blk_rq_map_kern(blkdev_queue* q, request* rq, void* kbuf, u32 len, gfp_t gfp);
void blk_execute_rq_nowait(blkdev_queue* q, gendisk* disk, request* rq, int at_head, rq_end_io_fn done);
// 0, or -EIO when the request's errors are set.
int blk_execute_rq(blkdev_queue* q, gendisk* disk, request* rq, int at_head);
void blk_end_sync_rq(request* rq, int error);

// Stacking drivers: a prepared request checked against, and inserted
// into, a lower queue; clones of a request (bio_ctr may adjust each cloned
// bio: non-zero refuses it); a pass-through request over a bio chain; one
// page of payload for a request whose bio has no data yet.
struct bio_set;
int blk_rq_check_limits(blkdev_queue* q, request* rq);
int blk_insert_cloned_request(blkdev_queue* q, request* rq);
int blk_rq_prep_clone(request* rq, request* rq_src, bio_set* bs, gfp_t gfp, int (*bio_ctr)(bio*, bio*, void*),
                      void* data);
void blk_rq_unprep_clone(request* rq);
request* blk_make_request(blkdev_queue* q, bio* chain, gfp_t gfp);
void blk_add_request_payload(request* rq, page* pg, u32 len);
struct scatterlist;
int blk_bio_map_sg(blkdev_queue* q, bio* b, scatterlist* sglist);

// A tag map: the request holding each tag, and a bit per busy tag.
struct blk_queue_tag {
  request** tag_index;
  u32* tag_map;
  int busy;
  int max_depth;       // tags handed out are below it
  int real_max_depth;  // size of the index and the map
  atomic_t refcnt;     // one per queue using the map
};

blk_queue_tag* blk_init_tags(int depth);
void blk_free_tags(blk_queue_tag* tags);
int blk_queue_init_tags(blkdev_queue* q, int depth, blk_queue_tag* tags);
int blk_queue_resize_tags(blkdev_queue* q, int new_depth);
void blk_queue_free_tags(blkdev_queue* q);
void __blk_queue_free_tags(blkdev_queue* q);
request* blk_queue_find_tag(blkdev_queue* q, int tag);
// 0 when the request got a tag and was started; 1 when none is free.
int blk_queue_start_tag(blkdev_queue* q, request* rq);
void blk_queue_end_tag(blkdev_queue* q, request* rq);
void blk_queue_invalidate_tags(blkdev_queue* q);
inline bool blk_rq_tagged(const request* rq) { return (rq->cmd_flags & IOF_TAGGED) != 0; }

void blk_put_request(request* rq);
void __blk_put_request(blkdev_queue* q, request* rq);

// Running.
void __blk_run_queue(blkdev_queue* q);
void __blk_run_queue_uncond(blkdev_queue* q);
void blk_run_queue(blkdev_queue* q);
void blk_run_queue_async(blkdev_queue* q);
void blk_delay_queue(blkdev_queue* q, u32 msecs);
void blk_start_queue(blkdev_queue* q);
void blk_stop_queue(blkdev_queue* q);
void blk_sync_queue(blkdev_queue* q);
bool kblockd_schedule_work(blkdev_queue* q, work_struct* work);
bool kblockd_schedule_delayed_work(blkdev_queue* q, delayed_work* dwork, u32 delay);
void blk_queue_bypass_start(blkdev_queue* q);
void blk_queue_bypass_end(blkdev_queue* q);
void blk_queue_congestion_threshold(blkdev_queue* q);
backing_dev_info* blk_get_backing_dev_info(block_device* bdev);
int blk_lld_busy(blkdev_queue* q);

// Submission and plugging.
void submit_bio(u32 rw, bio* b);
void generic_make_request(bio* b);
void blk_queue_bio(blkdev_queue* q, bio* b);
void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
void blk_flush_plug_list(blk_plug* plug, bool from_schedule);
plug_callback* blk_check_plugged(plug_cb_fn fn, void* data, u32 size);
// For the scheduler, before a plugged task sleeps: its requests go to their
// queues, whose drivers run from "kblockd" rather than in the sleeper.
inline void blk_schedule_flush_plug(task_struct* tsk) {
  if (tsk->plug) blk_flush_plug_list(tsk->plug, true);
}
void init_request_from_bio(request* rq, bio* b);
void blk_rq_bio_prep(blkdev_queue* q, request* rq, bio* b);

// Dispatch and completion.
request* blk_peek_request(blkdev_queue* q);
void blk_start_request(request* rq);
request* blk_fetch_request(blkdev_queue* q);
void blk_requeue_request(blkdev_queue* q, request* rq);
void blk_unprep_request(request* rq);
bool blk_update_request(request* rq, int error, u32 nr_bytes);
bool blk_end_request(request* rq, int error, u32 nr_bytes);
void blk_end_request_all(request* rq, int error);
bool blk_end_request_cur(request* rq, int error);
bool blk_end_request_err(request* rq, int error);
bool __blk_end_request(request* rq, int error, u32 nr_bytes);
void __blk_end_request_all(request* rq, int error);
bool __blk_end_request_cur(request* rq, int error);
bool __blk_end_request_err(request* rq, int error);
u32 blk_rq_err_bytes(const request* rq);
void blk_finish_request(request* rq, int error);
void blk_complete_request(request* rq);
void __blk_complete_request(request* rq);
void blk_add_timer(request* rq);
void blk_delete_timer(request* rq);
void blk_abort_request(request* rq);
void blk_rq_timed_out_timer(unsigned long data);
void blk_dump_rq_flags(request* rq, const char* msg);

// Merging and scatter lists.
void blk_recount_segments(blkdev_queue* q, bio* b);
void blk_recalc_rq_segments(request* rq);
int ll_back_merge_fn(blkdev_queue* q, request* rq, bio* b);
int ll_front_merge_fn(blkdev_queue* q, request* rq, bio* b);
bool blk_rq_merge_ok(request* rq, bio* b);
int blk_try_merge(request* rq, bio* b);
int attempt_back_merge(blkdev_queue* q, request* rq);
int attempt_front_merge(blkdev_queue* q, request* rq);
int blk_attempt_req_merge(blkdev_queue* q, request* rq, request* next);
void blk_rq_set_mixed_merge(request* rq);
int blk_rq_map_sg(blkdev_queue* q, request* rq, scatterlist* sglist);

// Limits and settings.
extern u32 blk_max_low_pfn;
extern u32 blk_max_pfn;
void blk_set_default_limits(queue_limits* lim);
void blk_set_stacking_limits(queue_limits* lim);
void blk_queue_make_request(blkdev_queue* q, make_request_fn mfn);
void blk_queue_bounce_limit(blkdev_queue* q, u64 dma_mask);
void blk_limits_max_hw_sectors(queue_limits* lim, u32 max_hw_sectors);
void blk_queue_max_hw_sectors(blkdev_queue* q, u32 max_hw_sectors);
void blk_queue_max_segments(blkdev_queue* q, u16 max_segments);
void blk_queue_max_segment_size(blkdev_queue* q, u32 max_size);
void blk_queue_segment_boundary(blkdev_queue* q, u32 mask);
void blk_queue_max_discard_sectors(blkdev_queue* q, u32 sectors);
void blk_queue_max_write_same_sectors(blkdev_queue* q, u32 sectors);
void blk_queue_logical_block_size(blkdev_queue* q, u16 size);
void blk_queue_physical_block_size(blkdev_queue* q, u32 size);
void blk_queue_alignment_offset(blkdev_queue* q, u32 offset);
void blk_limits_io_min(queue_limits* lim, u32 min);
void blk_queue_io_min(blkdev_queue* q, u32 min);
void blk_limits_io_opt(queue_limits* lim, u32 opt);
void blk_queue_io_opt(blkdev_queue* q, u32 opt);
void blk_queue_dma_pad(blkdev_queue* q, u32 mask);
void blk_queue_update_dma_pad(blkdev_queue* q, u32 mask);
void blk_queue_dma_alignment(blkdev_queue* q, u32 mask);
void blk_queue_update_dma_alignment(blkdev_queue* q, u32 mask);
int blk_queue_dma_drain(blkdev_queue* q, dma_drain_needed_fn fn, void* buf, u32 size);
void blk_queue_flush(blkdev_queue* q, u32 flush);
void blk_queue_flush_queueable(blkdev_queue* q, bool queueable);
void blk_queue_rq_timeout(blkdev_queue* q, u32 timeout);
void blk_queue_prep_rq(blkdev_queue* q, prep_rq_fn fn);
void blk_queue_unprep_rq(blkdev_queue* q, unprep_rq_fn fn);
void blk_queue_merge_bvec(blkdev_queue* q, merge_bvec_fn fn);
void blk_queue_softirq_done(blkdev_queue* q, softirq_done_fn fn);
void blk_queue_rq_timed_out(blkdev_queue* q, rq_timed_out_fn fn);
void blk_queue_lld_busy(blkdev_queue* q, lld_busy_fn fn);
int blk_settings_init();

// The disk's "queue" directory of attributes, made and removed with it.
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);

}  // namespace zelvo
