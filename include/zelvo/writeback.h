// Dirty pages: the writeback request, the dirtying and writeback-state
// accounting, the dirty limits with their tunables, and the throttling of
// tasks that dirty pages.
#pragma once

#include <zelvo/address_space.h>
#include <zelvo/mm.h>

namespace zelvo {

struct ctl_table;
struct inode;
struct super_block;

enum writeback_sync_modes : int {
  WB_SYNC_NONE = 0,  // start writeback, skip pages already under writeback
  WB_SYNC_ALL = 1,   // data integrity: wait for writeback in flight, write every dirty page
};

inline constexpr long LONG_MAX_WB = 0x7FFFFFFF;
inline constexpr s64 LLONG_MAX_WB = 0x7FFFFFFFFFFFFFFFLL;

struct writeback_control {
  long nr_to_write;
  long pages_skipped;
  s64 range_start;
  s64 range_end;  // inclusive
  writeback_sync_modes sync_mode;
  u32 for_kupdate : 1;
  u32 for_background : 1;
  u32 tagged_writepages : 1;
  u32 for_reclaim : 1;
  u32 range_cyclic : 1;
};

// ---- Tunables (vm sysctls) ----------------------------------------------------------

extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int dirty_writeback_interval;  // centiseconds
extern int dirty_expire_interval;     // centiseconds
extern int laptop_mode;               // jiffies
extern int block_dump;
extern int ratelimit_pages;
extern unsigned long global_dirty_limit;

int dirty_background_ratio_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int dirty_background_bytes_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int dirty_ratio_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int dirty_bytes_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int dirty_writeback_centisecs_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

// ---- Dirtying and writeback state ---------------------------------------------------

int set_page_dirty(page* pg);
int set_page_dirty_lock(page* pg);
int __set_page_dirty_nobuffers(page* pg);
int __set_page_dirty_no_writeback(page* pg);
void account_page_dirtied(page* pg, address_space* mapping);
void account_page_redirty(page* pg);
void account_page_writeback(page* pg);
int redirty_page_for_writepage(writeback_control* wbc, page* pg);
void set_page_dirty_balance(page* pg, int page_mkwrite);
int clear_page_dirty_for_io(page* pg);
int test_set_page_writeback(page* pg);
int test_clear_page_writeback(page* pg);
inline void set_page_writeback(page* pg) { test_set_page_writeback(pg); }
void bdi_writeout_inc(backing_dev_info* bdi);
void wait_for_stable_page(page* pg);

// ---- Writing pages --------------------------------------------------------------------

using writepage_t = int (*)(page* pg, writeback_control* wbc, void* data);
int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data);
int generic_writepages(address_space* mapping, writeback_control* wbc);
int do_writepages(address_space* mapping, writeback_control* wbc);
int write_one_page(page* pg, int wait);
void tag_pages_for_writeback(address_space* mapping, u32 start, u32 end);

// ---- Limits and throttling ------------------------------------------------------------

unsigned long global_dirtyable_memory();
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);
bool zone_dirty_ok(zone* z);
unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty);
int bdi_set_min_ratio(backing_dev_info* bdi, u32 min_ratio);
int bdi_set_max_ratio(backing_dev_info* bdi, u32 max_ratio);
void balance_dirty_pages_ratelimited(address_space* mapping);
void throttle_vm_writeout(gfp_t gfp_mask);
void writeback_set_ratelimit();
void page_writeback_init();

// ---- Inode writeback (the flusher side) ----------------------------------------------

// Why writeback was started.
enum wb_reason : int {
  WB_REASON_BACKGROUND,
  WB_REASON_TRY_TO_FREE_PAGES,
  WB_REASON_SYNC,
  WB_REASON_PERIODIC,
  WB_REASON_LAPTOP_TIMER,
  WB_REASON_FREE_MORE_MEM,
  WB_REASON_FS_FREE_SPACE,
  WB_REASON_FORKER_THREAD,
  WB_REASON_MAX,
};

// Writes the inode's dirty pages and then its metadata, as wbc asks;
// with WB_SYNC_ALL waits for the pages. The first error.
int sync_inode(inode* inode, writeback_control* wbc);
// Writes the whole inode; sync waits for it.
int write_inode_now(inode* inode, int sync);
// Writes the inode's metadata only; wait as with write_inode_now.
int sync_inode_metadata(inode* inode, int wait);
// Starts writeback of the super block's dirty inodes without waiting.
void writeback_inodes_sb(super_block* sb, wb_reason reason);
void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
// The same without waiting for a busy super block: 1 if the device is
// already writing back or the pass ran, 0 if a mount change held s_umount.
// The first writes as many pages as are dirty.
int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason);
int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
// Writes every dirty inode of the super block with integrity and waits for
// all of its pages under writeback.
void sync_inodes_sb(super_block* sb);
// Starts writeback of nr pages (0: all dirty) on every device.
void wakeup_flusher_threads(long nr_pages, wb_reason reason);

// Starts background writeback of the device's dirty data.
void bdi_start_background_writeback(backing_dev_info* bdi);
// Whether writeback runs on the device now.
bool writeback_in_progress(backing_dev_info* bdi);
// Queues a non-waiting request for nr_pages of the device's dirty data.
void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason);
// Dirty and unstable pages plus dirty inodes: what "write everything" means.
unsigned long get_nr_dirty_pages();

// The flusher side of a device's writeback record: runs its queued
// requests and then the periodic and background passes; pages written.
long wb_do_writeback(bdi_writeback* wb, int force_wait);
// Writes up to nr_pages of the device's inodes in the calling thread.
long writeback_inodes_wb(bdi_writeback* wb, long nr_pages, wb_reason reason);
// The body of a device's flusher thread; data is its bdi_writeback.
int bdi_writeback_thread(void* data);

// Laptop mode: I/O completion re-arms the device's timer, whose expiry
// writes back everything dirty; a sync that wrote everything disarms it.
void laptop_io_completion(backing_dev_info* bdi);
void laptop_mode_timer_fn(unsigned long data);
void laptop_sync_completion();

}  // namespace zelvo
