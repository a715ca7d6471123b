// Congestion of backing devices: a device is congested for reads or writes
// while its queue is full; page reclaim and the allocator wait for any
// device of a kind to drain on one of two global queues.
#include <zelvo/backing_dev.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

constexpr int CONGESTED_MASK[2] = {1 << BDI_ASYNC_CONGESTED, 1 << BDI_SYNC_CONGESTED};

s32 nr_bdi_congested[2];
// Static, so that waits work before any start-up code has run.
waitqueue_head congestion_wqh[2] = {
    {{}, {&congestion_wqh[0].task_list, &congestion_wqh[0].task_list}},
    {{}, {&congestion_wqh[1].task_list, &congestion_wqh[1].task_list}},
};
waitqueue_head* congestion_queue(int sync) { return &congestion_wqh[sync]; }

bool bdi_congested(backing_dev_info* bdi, int bits) {
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, bits) != 0;
  return (__atomic_load_n(&bdi->state, __ATOMIC_RELAXED) & static_cast<unsigned long>(bits)) != 0;
}

}  // namespace

void set_bdi_congested(backing_dev_info* bdi, int sync) {
  unsigned long bit = static_cast<unsigned long>(CONGESTED_MASK[sync]);
  if (!(__atomic_fetch_or(&bdi->state, bit, __ATOMIC_ACQ_REL) & bit))
    __atomic_fetch_add(&nr_bdi_congested[sync], 1, __ATOMIC_RELAXED);
}

void clear_bdi_congested(backing_dev_info* bdi, int sync) {
  unsigned long bit = static_cast<unsigned long>(CONGESTED_MASK[sync]);
  if (__atomic_fetch_and(&bdi->state, ~bit, __ATOMIC_ACQ_REL) & bit)
    __atomic_fetch_sub(&nr_bdi_congested[sync], 1, __ATOMIC_RELAXED);
  waitqueue_head* wqh = congestion_queue(sync);
  if (waitqueue_active(wqh)) wake_up(wqh);
}

bool bdi_read_congested(backing_dev_info* bdi) { return bdi_congested(bdi, CONGESTED_MASK[BLK_RW_SYNC]); }
bool bdi_write_congested(backing_dev_info* bdi) { return bdi_congested(bdi, CONGESTED_MASK[BLK_RW_ASYNC]); }

long congestion_wait(int sync, long timeout) {
  waitqueue_head* wqh = congestion_queue(sync);
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
  long left = io_schedule_timeout(static_cast<s32>(timeout));
  finish_wait(wqh, &wait);
  return left;
}

long wait_iff_congested(zone* z, int sync, long timeout) {
  if (__atomic_load_n(&nr_bdi_congested[sync], __ATOMIC_RELAXED) == 0 || !zone_test_flag(z, ZONE_CONGESTED)) {
    u32 start = jiffies;
    cond_resched();
    long left = timeout - static_cast<long>(static_cast<u32>(jiffies - start));
    return left < 0 ? 0 : left;
  }
  return congestion_wait(sync, timeout);
}

}  // namespace zelvo
