// Backing-device records: their set-up and tear-down, the registry of
// registered devices with their sysfs devices of the class "bdi", the
// shared default and no-op devices. The default device's registration
// starts the forker thread (backing_dev_forker.cpp).
#include <zelvo/backing_dev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/timer.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#include "backing_dev_internal.h"

namespace zelvo {

void wakeup_timer_fn(unsigned long data);

const address_space_operations empty_aops = {};

backing_dev_info default_backing_dev_info = {
    .name = "default",
    .ra_pages = 32,  // 128 KiB of readahead
    .capabilities = BDI_CAP_MAP_COPY,
    .max_ratio = 100,
};

backing_dev_info noop_backing_dev_info = {
    .name = "noop",
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
    .max_ratio = 100,
};

list_head bdi_list = {&bdi_list, &bdi_list};
spinlock bdi_lock;

namespace {

u32 bdi_seq;

inline void bdi_set_bit(backing_dev_info* bdi, unsigned long bit) {
  __atomic_fetch_or(&bdi->state, 1ul << bit, __ATOMIC_ACQ_REL);
}

// Points every super block of the device at the default device, so that
// nothing reaches the device after it goes.
void bdi_prune_sb(backing_dev_info* bdi) {
  spin_lock(&sb_lock);
  super_block* sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb->s_bdi == bdi) sb->s_bdi = &default_backing_dev_info;
  }
  spin_unlock(&sb_lock);
}

// Moves every entry of src, in order, to the front of dst.
void move_to_front(list_head* src, list_head* dst) {
  while (!list_empty(src)) list_move(src->prev, dst);
}

// Waits while the forker starts or stops the device's flusher, then stops
// the flusher if one runs.
void bdi_stop_flusher(backing_dev_info* bdi) {
  while (__atomic_load_n(&bdi->state, __ATOMIC_ACQUIRE) & (1ul << BDI_PENDING)) schedule_timeout_uninterruptible(1);
  _raw_spin_lock_bh(&bdi->wb_lock);
  task_struct* task = bdi->wb.task;
  bdi->wb.task = nullptr;
  _raw_spin_unlock_bh(&bdi->wb_lock);
  if (task) kthread_stop(task);
}

}  // namespace

// A device starts at an estimated 100 MB/s, with no share of the dirty
// limit reserved and the whole limit allowed.
int bdi_init(backing_dev_info* bdi) {
  constexpr unsigned long INIT_BW = 100 << (20 - 12);  // pages per second
  for (long& stat : bdi->bdi_stat) stat = 0;
  bdi->dev = nullptr;
  bdi->state = 0;
  INIT_LIST_HEAD(&bdi->bdi_list);
  bdi->dirty_exceeded = 0;
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_prop_frac = 1024;
  bdi->bw_time_stamp = jiffies;
  bdi->dirtied_stamp = bdi->written_stamp = 0;
  bdi->write_bandwidth = bdi->avg_write_bandwidth = INIT_BW;
  bdi->dirty_ratelimit = bdi->balanced_dirty_ratelimit = INIT_BW;
  bdi->wb_running = false;
  spin_lock_init(&bdi->wb_lock);
  bdi_writeback* wb = &bdi->wb;
  wb->bdi = bdi;
  wb->nr = 0;
  wb->last_old_flush = wb->last_active = jiffies;
  wb->task = nullptr;
  setup_timer(&wb->wakeup_timer, wakeup_timer_fn, reinterpret_cast<unsigned long>(bdi));
  INIT_LIST_HEAD(&bdi->work_list);
  setup_timer(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, reinterpret_cast<unsigned long>(bdi));
  INIT_LIST_HEAD(&wb->b_dirty);
  INIT_LIST_HEAD(&wb->b_io);
  INIT_LIST_HEAD(&wb->b_more_io);
  spin_lock_init(&wb->list_lock);
  return fprop_local_init_percpu(&bdi->completions);
}

// Dirty inodes left on the device go to the front of the default device's
// lists, so that they are still written back.
void bdi_destroy(backing_dev_info* bdi) {
  bdi_writeback* wb = &bdi->wb;
  bdi_writeback* dst = &default_backing_dev_info.wb;
  if (wb->bdi == bdi && bdi != &default_backing_dev_info && bdi_has_dirty_io(bdi)) {
    bdi_lock_two(wb, dst);
    move_to_front(&wb->b_dirty, &dst->b_dirty);
    move_to_front(&wb->b_io, &dst->b_io);
    move_to_front(&wb->b_more_io, &dst->b_more_io);
    spin_unlock(&wb->list_lock);
    spin_unlock(&dst->list_lock);
  }
  bdi_unregister(bdi);
  del_timer_sync(&bdi->wb.wakeup_timer);
  del_timer_sync(&bdi->laptop_mode_wb_timer);
  if (percpu_counter_initialized(&bdi->completions.events)) fprop_local_destroy_percpu(&bdi->completions);
}

bool bdi_has_dirty_io(backing_dev_info* bdi) {
  bdi_writeback* wb = &bdi->wb;
  return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

void bdi_lock_two(bdi_writeback* wb1, bdi_writeback* wb2) {
  if (wb1 < wb2) {
    spin_lock(&wb1->list_lock);
    spin_lock(&wb2->list_lock);
  } else {
    spin_lock(&wb2->list_lock);
    spin_lock(&wb1->list_lock);
  }
}

static int bdi_register_va(backing_dev_info* bdi, device* parent, const char* fmt, va_list args) {
  if (bdi->dev) return 0;
  char name[64];
  vsnprintf(name, sizeof(name), fmt, args);
  device* dev = device_create(&bdi_class, parent, 0, bdi, "%s", name);
  if (IS_ERR(dev)) return static_cast<int>(PTR_ERR(dev));
  int err = bdi_create_attrs(dev);
  if (err) {
    device_unregister(dev);
    return err;
  }
  // The default device's record runs the forker, which starts the other
  // devices' flushers on demand.
  if (bdi == &default_backing_dev_info) {
    task_struct* forker = kthread_run(bdi_forker_thread, &bdi->wb, "bdi-%s", "default");
    if (IS_ERR(forker)) {
      device_unregister(dev);
      return static_cast<int>(PTR_ERR(forker));
    }
    bdi->wb.task = forker;
  }
  bdi->dev = dev;
  bdi_set_bit(bdi, BDI_REGISTERED);
  _raw_spin_lock_bh(&bdi_lock);
  list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
  _raw_spin_unlock_bh(&bdi_lock);
  return 0;
}

int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int err = bdi_register_va(bdi, parent, fmt, args);
  va_end(args);
  return err;
}

int bdi_register_dev(backing_dev_info* bdi, u32 devt) { return bdi_register(bdi, nullptr, "%u:%u", devt >> 20, devt & 0xFFFFF); }

int bdi_setup_and_register(backing_dev_info* bdi, const char* name, u32 caps) {
  bdi->name = name;
  bdi->capabilities = caps;
  int err = bdi_init(bdi);
  if (err) return err;
  int seq = static_cast<int>(__atomic_add_fetch(&bdi_seq, 1, __ATOMIC_RELAXED));
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "-%d", seq);
  err = bdi_register(bdi, nullptr, "%.28s%s", name, suffix);
  if (err) bdi_destroy(bdi);
  return err;
}

void bdi_unregister(backing_dev_info* bdi) {
  if (!bdi->dev) return;
  bdi_set_min_ratio(bdi, 0);
  bdi_prune_sb(bdi);
  del_timer_sync(&bdi->wb.wakeup_timer);
  if (bdi != &default_backing_dev_info && bdi_cap_writeback_dirty(bdi)) {
    // Walkers of the list under RCU finish with the device before it goes.
    _raw_spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->bdi_list);
    _raw_spin_unlock_bh(&bdi_lock);
    synchronize_rcu_expedited();
    bdi_stop_flusher(bdi);
  } else {
    _raw_spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->bdi_list);
    _raw_spin_unlock_bh(&bdi_lock);
    synchronize_rcu_expedited();
  }
  __atomic_fetch_and(&bdi->state, ~(1ul << BDI_REGISTERED), __ATOMIC_ACQ_REL);
  _raw_spin_lock_bh(&bdi->wb_lock);
  device* dev = bdi->dev;
  bdi->dev = nullptr;
  _raw_spin_unlock_bh(&bdi->wb_lock);
  device_unregister(dev);
}

// The default device is registered so that it shows under the class; the
// no-op device serves pseudo file systems and is never registered.
int default_bdi_init() {
  int err = bdi_init(&default_backing_dev_info);
  if (!err) err = bdi_register(&default_backing_dev_info, nullptr, "default");
  if (err) return err;
  return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

}  // namespace zelvo
