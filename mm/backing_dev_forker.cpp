// The forker thread and the wake-up timer of backing devices. A device's
// flusher thread exists only while it has something to write: the forker,
// running on the default device's record, starts one for each device that
// has dirty inodes or queued requests and stops those idle for long. The
// wake-up timer brings the flusher (or the forker) back for periodic
// writeback after a device's first inode is dirtied.
#include <zelvo/backing_dev.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/sched_calls.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

constexpr u32 FIVE_MINUTES = 300000;  // jiffies

bool bdi_test_bit(const backing_dev_info* bdi, unsigned long bit) {
  return __atomic_load_n(&bdi->state, __ATOMIC_ACQUIRE) & (1ul << bit);
}

void bdi_set_pending(backing_dev_info* bdi) { __atomic_fetch_or(&bdi->state, 1ul << BDI_PENDING, __ATOMIC_ACQ_REL); }

u32 writeback_interval_jiffies() { return msecs_to_jiffies(static_cast<u32>(dirty_writeback_interval) * 10); }

// How long a flusher may stay without work before it is stopped.
u32 longest_idle() {
  u32 interval = writeback_interval_jiffies();
  return interval > FIVE_MINUTES ? interval : FIVE_MINUTES;
}

bool time_after32(u32 a, u32 b) { return static_cast<s32>(b - a) < 0; }

bool has_work(backing_dev_info* bdi) { return !list_empty(&bdi->work_list) || bdi_has_dirty_io(bdi); }

enum class fork_action { none, start, stop };

// Picks one device whose flusher must start or stop, marking it pending.
// Under bdi_lock.
fork_action pick_device(backing_dev_info** chosen, task_struct** to_stop) {
  backing_dev_info* bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (!bdi_cap_writeback_dirty(bdi) || bdi == &default_backing_dev_info) continue;
    if (!bdi_test_bit(bdi, BDI_REGISTERED)) printk(KERN_WARNING "bdi %p/%s is not registered!\n", static_cast<void*>(bdi), bdi->name);
    bool work = has_work(bdi);
    if (work && !bdi->wb.task) {
      bdi_set_pending(bdi);
      *chosen = bdi;
      return fork_action::start;
    }
    _raw_spin_lock_bh(&bdi->wb_lock);
    if (bdi->wb.task && !work && time_after32(jiffies, bdi->wb.last_active + longest_idle())) {
      *to_stop = bdi->wb.task;
      bdi->wb.task = nullptr;
      _raw_spin_unlock_bh(&bdi->wb_lock);
      bdi_set_pending(bdi);
      *chosen = bdi;
      return fork_action::stop;
    }
    _raw_spin_unlock_bh(&bdi->wb_lock);
  }
  return fork_action::none;
}

// Starts the device's flusher; when no thread can be made, writes a part
// of its data from here and leaves the next try to the next pass.
void start_flusher(backing_dev_info* bdi) {
  task_struct* task = kthread_create(bdi_writeback_thread, &bdi->wb, "flush-%s", bdi->name);
  if (IS_ERR(task)) {
    writeback_inodes_wb(&bdi->wb, 1024, WB_REASON_FORKER_THREAD);
  } else {
    _raw_spin_lock_bh(&bdi->wb_lock);
    bdi->wb.task = task;
    _raw_spin_unlock_bh(&bdi->wb_lock);
    wake_up_process(task);
  }
  bdi_clear_pending(bdi);
}

}  // namespace

void wakeup_timer_fn(unsigned long data) {
  auto* bdi = reinterpret_cast<backing_dev_info*>(data);
  _raw_spin_lock_bh(&bdi->wb_lock);
  if (bdi->wb.task) {
    wake_up_process(bdi->wb.task);
  } else if (bdi->dev && default_backing_dev_info.wb.task) {
    wake_up_process(default_backing_dev_info.wb.task);
  }
  _raw_spin_unlock_bh(&bdi->wb_lock);
}

void bdi_wakeup_thread_delayed(backing_dev_info* bdi) {
  mod_timer(&bdi->wb.wakeup_timer, jiffies + writeback_interval_jiffies());
}

void bdi_wakeup_flusher_locked(backing_dev_info* bdi) {
  if (bdi->wb.task) {
    wake_up_process(bdi->wb.task);
  } else if (default_backing_dev_info.wb.task) {
    wake_up_process(default_backing_dev_info.wb.task);
  }
}

void bdi_clear_pending(backing_dev_info* bdi) {
  __atomic_fetch_and(&bdi->state, ~(1ul << BDI_PENDING), __ATOMIC_ACQ_REL);
}

int bdi_forker_thread(void* data) {
  auto* me = static_cast<bdi_writeback*>(data);
  backing_dev_info* self = me->bdi;
  task_struct* tsk = get_current();
  tsk->flags |= TASK_F_SWAPWRITE;
  set_user_nice(tsk, 0);
  while (!kthread_should_stop()) {
    if (has_work(self)) {
      del_timer(&me->wakeup_timer);
      wb_do_writeback(me, 0);
    }
    backing_dev_info* chosen = nullptr;
    task_struct* to_stop = nullptr;
    _raw_spin_lock_bh(&bdi_lock);
    // Sleeping state before the checks, so that no wake-up between them and
    // the sleep is lost.
    set_current_state(TASK_INTERRUPTIBLE);
    fork_action action = pick_device(&chosen, &to_stop);
    _raw_spin_unlock_bh(&bdi_lock);
    if (!list_empty(&self->work_list)) __set_current_state(TASK_RUNNING);
    switch (action) {
      case fork_action::start:
        __set_current_state(TASK_RUNNING);
        start_flusher(chosen);
        break;
      case fork_action::stop:
        __set_current_state(TASK_RUNNING);
        kthread_stop(to_stop);
        bdi_clear_pending(chosen);
        break;
      case fork_action::none:
        if (kthread_should_stop()) {
          __set_current_state(TASK_RUNNING);
          break;
        }
        if (!bdi_has_dirty_io(self) || !dirty_writeback_interval) {
          schedule_timeout(static_cast<s32>(longest_idle()));
        } else {
          schedule_timeout(static_cast<s32>(writeback_interval_jiffies()));
        }
        break;
    }
  }
  return 0;
}

}  // namespace zelvo
