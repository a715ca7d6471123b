// Flusher threads: one per backing device with dirty data, started by the
// forker. Writeback requests are queued on the device's work_list and run
// by its flusher; between requests the flusher writes inodes dirtied longer
// ago than the expiry age (periodic writeback) and, while the dirty data is
// above the background threshold, everything (background writeback).
#include <zelvo/backing_dev.h>
#include <zelvo/completion.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched_calls.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "fs-writeback_internal.h"

namespace zelvo {

namespace {

// A queued writeback request.
struct wb_writeback_work {
  long nr_pages;
  super_block* sb;  // only this super block, or all of the device's
  writeback_sync_modes sync_mode;
  u32 tagged_writepages : 1;
  u32 for_kupdate : 1;
  u32 range_cyclic : 1;
  u32 for_background : 1;
  wb_reason reason;
  list_head list;
  completion* done;  // null: the flusher frees the request
};

// Pages one round of a pass may write before the thresholds and the queue
// are looked at again.
constexpr long PASS_CHUNK = 1024;

unsigned long nonneg(unsigned long v) { return static_cast<long>(v) < 0 ? 0 : v; }

unsigned long nr_dirty_and_unstable() {
  return nonneg(global_page_state(NR_FILE_DIRTY)) + nonneg(global_page_state(NR_UNSTABLE_NFS));
}

bool over_bground_thresh(backing_dev_info* bdi) {
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  if (nr_dirty_and_unstable() > background) return true;
  return static_cast<unsigned long>(bdi_stat(bdi, BDI_RECLAIMABLE)) > bdi_dirty_limit(bdi, background);
}

void bdi_queue_work(backing_dev_info* bdi, wb_writeback_work* work) {
  _raw_spin_lock_bh(&bdi->wb_lock);
  list_add_tail(&work->list, &bdi->work_list);
  bdi_wakeup_flusher_locked(bdi);
  _raw_spin_unlock_bh(&bdi->wb_lock);
}

void __bdi_start_writeback(backing_dev_info* bdi, long nr_pages, bool range_cyclic, wb_reason reason) {
  auto* work = static_cast<wb_writeback_work*>(kzalloc(sizeof(wb_writeback_work), GFP_ATOMIC));
  if (!work) {
    // Its periodic pass writes the old data meanwhile.
    _raw_spin_lock_bh(&bdi->wb_lock);
    if (bdi->wb.task) wake_up_process(bdi->wb.task);
    _raw_spin_unlock_bh(&bdi->wb_lock);
    return;
  }
  work->sync_mode = WB_SYNC_NONE;
  work->nr_pages = nr_pages;
  work->range_cyclic = range_cyclic;
  work->reason = reason;
  bdi_queue_work(bdi, work);
}

// Writes up to chunk pages for the request; the pages written.
long writeback_round(backing_dev_info* bdi, wb_writeback_work* work, const u32* older_than, long chunk) {
  writeback_control wbc = {};
  wbc.nr_to_write = chunk;
  wbc.range_end = LLONG_MAX_WB;
  wbc.sync_mode = work->sync_mode;
  wbc.tagged_writepages = work->tagged_writepages;
  wbc.for_kupdate = work->for_kupdate;
  wbc.for_background = work->for_background;
  wbc.range_cyclic = work->range_cyclic;
  super_block* sb = work->sb;
  if (!sb) {
    __writeback_inodes_wb(&bdi->wb, &wbc, older_than);
  } else if (sb->s_bdi == bdi && !(sb->s_flags & MS_RDONLY)) {
    writeback_sb_inodes(sb, &wbc, older_than);
  }
  return chunk - wbc.nr_to_write;
}

// Runs one request; the pages written.
long wb_writeback(bdi_writeback* wb, wb_writeback_work* work) {
  backing_dev_info* bdi = wb->bdi;
  long nr_pages = work->nr_pages;
  for (;;) {
    if (work->nr_pages <= 0) break;
    // Sync and other requests go first; these passes are restarted later.
    if ((work->for_background || work->for_kupdate) && !list_empty(&bdi->work_list)) break;
    if (work->for_background && !over_bground_thresh(bdi)) break;
    u32 oldest = jiffies;
    if (work->for_kupdate) oldest -= msecs_to_jiffies(static_cast<u32>(dirty_expire_interval) * 10);
    long chunk = work->nr_pages < PASS_CHUNK ? work->nr_pages : PASS_CHUNK;
    long written = writeback_round(bdi, work, &oldest, chunk);
    work->nr_pages -= written;
    if (written <= 0) break;
    cond_resched();
  }
  return nr_pages - work->nr_pages;
}

wb_writeback_work* next_work(backing_dev_info* bdi) {
  wb_writeback_work* work = nullptr;
  _raw_spin_lock_bh(&bdi->wb_lock);
  if (!list_empty(&bdi->work_list)) {
    work = list_entry(bdi->work_list.next, wb_writeback_work, list);
    list_del_init(&work->list);
  }
  _raw_spin_unlock_bh(&bdi->wb_lock);
  return work;
}

long wb_check_old_data_flush(bdi_writeback* wb) {
  if (!dirty_writeback_interval) return 0;
  u32 expired = wb->last_old_flush + msecs_to_jiffies(static_cast<u32>(dirty_writeback_interval) * 10);
  if (static_cast<s32>(jiffies - expired) < 0) return 0;
  wb->last_old_flush = jiffies;
  long nr_pages = static_cast<long>(get_nr_dirty_pages());
  if (!nr_pages) return 0;
  wb_writeback_work work = {};
  work.nr_pages = nr_pages;
  work.sync_mode = WB_SYNC_NONE;
  work.for_kupdate = 1;
  work.range_cyclic = 1;
  work.reason = WB_REASON_PERIODIC;
  return wb_writeback(wb, &work);
}

long wb_check_background_flush(bdi_writeback* wb) {
  if (!over_bground_thresh(wb->bdi)) return 0;
  wb_writeback_work work = {};
  work.nr_pages = LONG_MAX_WB;
  work.sync_mode = WB_SYNC_NONE;
  work.for_background = 1;
  work.range_cyclic = 1;
  work.reason = WB_REASON_BACKGROUND;
  return wb_writeback(wb, &work);
}

void set_running(backing_dev_info* bdi, bool on) {
  if (on) {
    __atomic_fetch_or(&bdi->state, 1ul << BDI_WRITEBACK_RUNNING, __ATOMIC_ACQ_REL);
  } else {
    __atomic_fetch_and(&bdi->state, ~(1ul << BDI_WRITEBACK_RUNNING), __ATOMIC_ACQ_REL);
  }
  __atomic_store_n(&bdi->wb_running, on, __ATOMIC_RELEASE);
}

}  // namespace

unsigned long get_nr_dirty_pages() {
  return nr_dirty_and_unstable() + static_cast<unsigned long>(get_nr_dirty_inodes());
}

long wb_do_writeback(bdi_writeback* wb, int force_wait) {
  backing_dev_info* bdi = wb->bdi;
  long wrote = 0;
  set_running(bdi, true);
  while (wb_writeback_work* work = next_work(bdi)) {
    if (force_wait) work->sync_mode = WB_SYNC_ALL;
    wrote += wb_writeback(wb, work);
    if (work->done) {
      complete(work->done);
    } else {
      kfree(work);
    }
  }
  wrote += wb_check_old_data_flush(wb);
  wrote += wb_check_background_flush(wb);
  set_running(bdi, false);
  return wrote;
}

long writeback_inodes_wb(bdi_writeback* wb, long nr_pages, wb_reason reason) {
  wb_writeback_work work = {};
  work.nr_pages = nr_pages;
  work.sync_mode = WB_SYNC_NONE;
  work.range_cyclic = 1;
  work.reason = reason;
  u32 now = jiffies;
  return writeback_round(wb->bdi, &work, &now, nr_pages);
}

int bdi_writeback_thread(void* data) {
  auto* wb = static_cast<bdi_writeback*>(data);
  backing_dev_info* bdi = wb->bdi;
  task_struct* tsk = get_current();
  tsk->flags |= TASK_F_SWAPWRITE;
  wb->last_active = jiffies;
  set_user_nice(tsk, 0);
  while (!kthread_should_stop()) {
    // Awake now: the delayed wake-up is not needed.
    del_timer(&wb->wakeup_timer);
    if (wb_do_writeback(wb, 0)) wb->last_active = jiffies;
    set_current_state(TASK_INTERRUPTIBLE);
    if (!list_empty(&bdi->work_list) || kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      continue;
    }
    if (bdi_has_dirty_io(bdi) && dirty_writeback_interval) {
      schedule_timeout(static_cast<s32>(msecs_to_jiffies(static_cast<u32>(dirty_writeback_interval) * 10)));
    } else {
      schedule();
    }
  }
  // Requests queued meanwhile are served with integrity, so that whoever
  // waits for them gets what it asked for.
  if (!list_empty(&bdi->work_list)) wb_do_writeback(wb, 1);
  return 0;
}

void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason) {
  __bdi_start_writeback(bdi, nr_pages, true, reason);
}

// Queues nothing: the flusher finds the device over its background
// threshold and writes until it is below.
void bdi_start_background_writeback(backing_dev_info* bdi) {
  _raw_spin_lock_bh(&bdi->wb_lock);
  bdi_wakeup_flusher_locked(bdi);
  _raw_spin_unlock_bh(&bdi->wb_lock);
}

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
  if (!nr_pages) nr_pages = static_cast<long>(nr_dirty_and_unstable());
  rcu_read_lock();
  backing_dev_info* bdi;
  list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
    if (!bdi_has_dirty_io(bdi)) continue;
    __bdi_start_writeback(bdi, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

// Laptop mode: after the device's I/O settles for laptop_mode jiffies,
// everything dirty is written in one go.
void laptop_io_completion(backing_dev_info* bdi) { mod_timer(&bdi->laptop_mode_wb_timer, jiffies + static_cast<u32>(laptop_mode)); }

void laptop_mode_timer_fn(unsigned long data) {
  auto* bdi = reinterpret_cast<backing_dev_info*>(data);
  long nr_pages = static_cast<long>(nr_dirty_and_unstable());
  if (bdi_has_dirty_io(bdi)) __bdi_start_writeback(bdi, nr_pages, true, WB_REASON_LAPTOP_TIMER);
}

void laptop_sync_completion() {
  rcu_read_lock();
  backing_dev_info* bdi;
  list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) del_timer(&bdi->laptop_mode_wb_timer);
  rcu_read_unlock();
}

}  // namespace zelvo
