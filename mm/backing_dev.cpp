// Backing-device records, the empty page-cache operations and congestion
// waits. So far only what inodes and super blocks point to: the shared
// default devices, the set-up of a device's record (with the fields of the
// dirty accounting) and the dirty marking of inodes; writeback threads and
// the device registry come with the writeback layer. No block device registers a backing device yet, so no queue is ever
// congested: congestion_wait sleeps its whole time-out and
// wait_iff_congested only yields the processor.
#include <zelvo/address_space.h>
#include <zelvo/backing_dev.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>

namespace zelvo {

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

// A device starts at an estimated 100 MB/s, with no share of the dirty
// limit reserved and the whole limit allowed.
int bdi_init(backing_dev_info* bdi) {
  constexpr unsigned long INIT_BW = 100 << (20 - 12);  // pages per second
  for (long& stat : bdi->bdi_stat) stat = 0;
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
  return fprop_local_init_percpu(&bdi->completions);
}

void bdi_destroy(backing_dev_info* bdi) {
  if (percpu_counter_initialized(&bdi->completions.events)) fprop_local_destroy_percpu(&bdi->completions);
}

// The shared devices every inode starts with.
int default_bdi_init() {
  int err = bdi_init(&default_backing_dev_info);
  if (!err) err = bdi_init(&noop_backing_dev_info);
  return err;
}
subsys_initcall(default_bdi_init);

// Records the dirty state in the inode; putting it on a device's dirty
// lists and writing it back come with the writeback threads.
void __mark_inode_dirty(inode* inode, int flags) {
  super_block* sb = inode->i_sb;
  if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op->dirty_inode) sb->s_op->dirty_inode(inode, flags);
  spin_lock(&inode->i_lock);
  inode->i_state |= static_cast<u32>(flags) & I_DIRTY;
  spin_unlock(&inode->i_lock);
}

long congestion_wait(int, long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return io_schedule_timeout(static_cast<s32>(timeout));
}

long wait_iff_congested(zone*, int, long) {
  cond_resched();
  return 0;
}

}  // namespace zelvo
