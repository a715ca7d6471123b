// Backing-device records, the empty page-cache operations and congestion
// waits. So far only what inodes and super blocks point to: the shared
// default devices, the set-up of a device's record and the dirty marking of
// inodes; writeback threads and dirty accounting come with the writeback
// layer. No block device registers a backing device yet, so no queue is ever
// congested: congestion_wait sleeps its whole time-out and
// wait_iff_congested only yields the processor.
#include <zelvo/address_space.h>
#include <zelvo/backing_dev.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>

namespace zelvo {

const address_space_operations empty_aops = {};

backing_dev_info default_backing_dev_info = {
    .name = "default",
    .ra_pages = 32,  // 128 KiB of readahead
    .capabilities = BDI_CAP_MAP_COPY,
};

backing_dev_info noop_backing_dev_info = {
    .name = "noop",
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
};

int bdi_init(backing_dev_info*) { return 0; }
void bdi_destroy(backing_dev_info*) {}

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
