// The page-cache mapping of a file and the backing-device description, as
// the inode embeds and points to them. The page cache itself (lookup,
// reading, writeback) belongs to its own layer; these are the records.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/flex_proportions.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rbtree.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct address_space;
struct file;
struct iovec;
struct kiocb;
struct read_descriptor;
struct inode;
struct device;
struct page;
struct writeback_control;
struct swap_info_struct;

struct address_space_operations {
  int (*writepage)(page* pg, writeback_control* wbc);
  int (*readpage)(file* f, page* pg);
  int (*writepages)(address_space* mapping, writeback_control* wbc);
  int (*set_page_dirty)(page* pg);
  int (*readpages)(file* f, address_space* mapping, list_head* pages, u32 nr_pages);
  int (*write_begin)(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata);
  int (*write_end)(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
  u32 (*bmap)(address_space* mapping, u32 block);
  void (*invalidatepage)(page* pg, unsigned long offset);
  int (*releasepage)(page* pg, gfp_t gfp);
  void (*freepage)(page* pg);
  ssize_t (*direct_IO)(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs);
  int (*get_xip_mem)(address_space* mapping, u32 pgoff, int create, void** kmem, unsigned long* pfn);
  int (*migratepage)(address_space* mapping, page* newpage, page* pg, int mode);
  int (*launder_page)(page* pg);
  int (*is_partially_uptodate)(page* pg, read_descriptor* desc, unsigned long from);
  int (*error_remove_page)(address_space* mapping, page* pg);
  // A file system that maps a swap file itself: prepares the file to hold
  // the area (its span in pages out; 0 or an error), and undoes that.
  int (*swap_activate)(swap_info_struct* si, file* swap_file, u64* span);
  void (*swap_deactivate)(file* swap_file);
};

// Page-cache operations with every slot empty.
extern const address_space_operations empty_aops;

// Capabilities of a backing device.
inline constexpr u32 BDI_CAP_NO_ACCT_DIRTY = 0x1;
inline constexpr u32 BDI_CAP_NO_WRITEBACK = 0x2;
inline constexpr u32 BDI_CAP_MAP_COPY = 0x4;
inline constexpr u32 BDI_CAP_MAP_DIRECT = 0x8;
inline constexpr u32 BDI_CAP_READ_MAP = 0x10;
inline constexpr u32 BDI_CAP_WRITE_MAP = 0x20;
inline constexpr u32 BDI_CAP_EXEC_MAP = 0x40;
inline constexpr u32 BDI_CAP_NO_ACCT_WB = 0x80;
inline constexpr u32 BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB;

inline constexpr u32 BDI_CAP_STABLE_WRITES = 0x200;

// Per-device page counts of the dirty accounting.
enum bdi_stat_item : int { BDI_RECLAIMABLE, BDI_WRITEBACK, BDI_DIRTIED, BDI_WRITTEN, NR_BDI_STAT_ITEMS };

struct task_struct;
struct backing_dev_info;

// The flusher record of a backing device: its dirty inodes, newly dirtied
// first on b_dirty, those taken for the running pass on b_io and those
// needing another pass on b_more_io, all under list_lock.
struct bdi_writeback {
  backing_dev_info* bdi;  // null until the device is set up
  u32 nr;
  u32 last_old_flush;  // jiffies of the last periodic pass
  u32 last_active;     // jiffies the flusher last wrote something
  task_struct* task;   // the flusher thread, null when none runs
  timer_list wakeup_timer;  // wakes the flusher (or the forker) later
  list_head b_dirty;
  list_head b_io;
  list_head b_more_io;
  spinlock list_lock;
};

struct backing_dev_info {
  const char* name;
  u32 ra_pages;
  u32 capabilities;
  // Dirty accounting: exact counts, updated atomically (both CPUs touch
  // them, writeback completion from interrupt context).
  long bdi_stat[NR_BDI_STAT_ITEMS];
  int dirty_exceeded;
  u32 min_ratio;
  u32 max_ratio;  // percent; 100 lets the device take the whole limit
  u32 max_prop_frac;  // max_ratio in 1/1024
  // Write-bandwidth estimate and the dirty rate limit of its dirtiers
  // (pages per second), refreshed at most every 200 jiffies under wb_lock.
  u32 bw_time_stamp;  // jiffies
  unsigned long dirtied_stamp;
  unsigned long written_stamp;
  unsigned long write_bandwidth;
  unsigned long avg_write_bandwidth;
  unsigned long dirty_ratelimit;
  unsigned long balanced_dirty_ratelimit;
  fprop_local_percpu completions;  // this device's share of recent writeouts
  spinlock wb_lock;
  bool wb_running;  // a flusher works on the device now
  // Registration: the link in bdi_list, the state bits (BDI_* below), an
  // optional congestion query of the owner, and the sysfs device (null
  // until registered and after unregistration).
  list_head bdi_list;
  unsigned long state;
  int (*congested_fn)(void* data, int bits);
  void* congested_data;
  device* dev;
  bdi_writeback wb;
  list_head work_list;  // queued writeback requests, under wb_lock
  timer_list laptop_mode_wb_timer;
};

// Bits of backing_dev_info::state.
inline constexpr unsigned long BDI_PENDING = 0;
inline constexpr unsigned long BDI_ASYNC_CONGESTED = 2;
inline constexpr unsigned long BDI_SYNC_CONGESTED = 3;
inline constexpr unsigned long BDI_REGISTERED = 4;
inline constexpr unsigned long BDI_WRITEBACK_RUNNING = 5;

inline bool bdi_cap_account_dirty(const backing_dev_info* bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
inline bool bdi_cap_writeback_dirty(const backing_dev_info* bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
inline bool bdi_cap_account_writeback(const backing_dev_info* bdi) {
  return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
inline void __add_bdi_stat(backing_dev_info* bdi, bdi_stat_item item, long delta) {
  __atomic_fetch_add(&bdi->bdi_stat[item], delta, __ATOMIC_RELAXED);
}
inline void __inc_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, 1); }
inline void __dec_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, -1); }
inline long bdi_stat(const backing_dev_info* bdi, bdi_stat_item item) {
  long v = __atomic_load_n(&bdi->bdi_stat[item], __ATOMIC_RELAXED);
  return v < 0 ? 0 : v;
}

extern backing_dev_info default_backing_dev_info;
extern backing_dev_info noop_backing_dev_info;
int bdi_init(backing_dev_info* bdi);
void bdi_destroy(backing_dev_info* bdi);

// Flags of a mapping: the low bits hold the allocation mask of its pages;
// above them an asynchronous write error (EIO, ENOSPC) waiting to be
// reported, the mark of the lock-all operation and "never reclaimed".
inline constexpr u32 AS_EIO = 25;
inline constexpr u32 AS_ENOSPC = 26;
inline constexpr u32 AS_MM_ALL_LOCKS = 27;
inline constexpr u32 AS_UNEVICTABLE_BIT = 28;
inline constexpr u32 MAPPING_GFP_MASK = 0x01FFFFFF;

struct address_space {
  inode* host;
  radix_tree page_tree;
  spinlock tree_lock;
  u32 i_mmap_writable;
  rb_root i_mmap;
  list_head i_mmap_nonlinear;
  mutex i_mmap_mutex;
  u32 nrpages;
  u32 writeback_index;
  const address_space_operations* a_ops;
  u32 flags;
  backing_dev_info* bdi;  // the backing device
  spinlock private_lock;
  list_head private_list;
  void* private_data;
};

inline void mapping_set_gfp_mask(address_space* m, gfp_t mask) {
  m->flags = (m->flags & ~MAPPING_GFP_MASK) | mask;
}
inline void mapping_set_unevictable(address_space* m) { __atomic_fetch_or(&m->flags, 1u << AS_UNEVICTABLE_BIT, __ATOMIC_RELAXED); }
inline bool mapping_unevictable(const address_space* m) { return m && (m->flags >> AS_UNEVICTABLE_BIT) & 1; }
inline gfp_t mapping_gfp_mask(const address_space* m) { return m->flags & MAPPING_GFP_MASK; }
inline bool mapping_writably_mapped(const address_space* m) { return m->i_mmap_writable != 0; }
// Records an asynchronous write error for the next wait on the mapping.
inline void mapping_set_error(address_space* m, int error) {
  if (!error) return;
  __atomic_fetch_or(&m->flags, 1u << (error == -ENOSPC ? AS_ENOSPC : AS_EIO), __ATOMIC_RELAXED);
}

}  // namespace zelvo
