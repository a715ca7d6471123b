// Completion of writes into unwritten extents. A direct write into space
// that reads as zeros (a hole it allocated, or preallocated space) leaves
// the extents unwritten while the data travel; once the write completes,
// its range is converted to written. Conversion needs a journal handle and
// may sleep, so a completion in interrupt context only queues an io_end
// record on its inode; the volume's "ext4-dio-unwritten" workqueue, or a
// caller that must see every conversion done (fsync, truncate), converts.
// A write that failed is never converted: its range keeps reading as
// zeros rather than as whatever the blocks held before.
#include <zelvo/aio.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>

#include "ext4.h"

namespace zelvo {

namespace {

kmem_cache* io_end_cachep;

// Waiters for an inode's records, shared by inodes through a hash.
constexpr u32 ioend_wq_count = 37;
waitqueue_head ext4__ioend_wq[ioend_wq_count];

waitqueue_head* ioend_wq(inode* inode) {
  return &ext4__ioend_wq[reinterpret_cast<uintptr_t>(inode) % ioend_wq_count];
}

// Converts the range of one record taken off its inode's list, ends the
// direct write it belongs to and frees it: 0 or the conversion's error.
int end_io_unwritten(ext4_io_end* io) {
  inode* inode = io->inode;
  ext4_incore_inode* ei = EXT4_I(inode);
  int ret = 0;
  if (!(io->flag & io_end_error)) {
    ret = ext4_convert_unwritten_extents(inode, io->offset, io->size);
    if (ret < 0)
      ext4_msg(inode->i_sb, KERN_EMERG,
               "failed to convert unwritten extents to written extents -- potential data loss!  "
               "(inode %lu, offset %llu, size %zd, error %d)",
               static_cast<unsigned long>(inode->i_ino), static_cast<unsigned long long>(io->offset), static_cast<ssize_t>(io->size), ret);
  }
  if (atomic_dec_return(&ei->i_unwritten_pending) == 0) wake_up_all(ioend_wq(inode));
  if (io->flag & io_end_direct) inode_dio_done(inode);
  if (io->iocb) aio_complete(io->iocb, io->result, 0);
  io->flag &= ~io_end_unwritten;
  ext4_free_io_end(io);
  return ret;
}

}  // namespace

int ext4_init_pageio() {
  if (io_end_cachep) return 0;
  for (waitqueue_head& q : ext4__ioend_wq) init_waitqueue_head(&q);
  io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
  return io_end_cachep ? 0 : -ENOMEM;
}

void ext4_exit_pageio() {
  if (io_end_cachep) kmem_cache_destroy(io_end_cachep);
  io_end_cachep = nullptr;
}

ext4_io_end* ext4_init_io_end(inode* inode, gfp_t flags) {
  auto* io = static_cast<ext4_io_end*>(kmem_cache_zalloc(io_end_cachep, flags));
  if (!io) return nullptr;
  io->inode = inode;
  INIT_LIST_HEAD(&io->list);
  atomic_inc(&EXT4_I(inode)->i_io_end_count);
  return io;
}

void ext4_free_io_end(ext4_io_end* io) {
  BUG_ON(!list_empty(&io->list));
  BUG_ON(io->flag & io_end_unwritten);
  inode* inode = io->inode;
  kmem_cache_free(io_end_cachep, io);
  if (atomic_dec_return(&EXT4_I(inode)->i_io_end_count) == 0) wake_up_all(ioend_wq(inode));
}

void ext4_set_io_unwritten_flag(inode* inode, ext4_io_end* io) {
  if (io->flag & io_end_unwritten) return;
  io->flag |= io_end_unwritten;
  atomic_inc(&EXT4_I(inode)->i_unwritten_pending);
}

void ext4_discard_io_end(ext4_io_end* io) {
  if (io->flag & io_end_unwritten) {
    io->flag &= ~io_end_unwritten;
    if (atomic_dec_return(&EXT4_I(io->inode)->i_unwritten_pending) == 0) wake_up_all(ioend_wq(io->inode));
  }
  ext4_free_io_end(io);
}

// Called from completions: the work is queued when the list stops being
// empty; records added while it runs are taken by its next run.
void ext4_add_complete_io(ext4_io_end* io) {
  ext4_incore_inode* ei = EXT4_I(io->inode);
  BUG_ON(!(io->flag & io_end_unwritten));
  u32 flags = spin_lock_irqsave(&ei->i_completed_ios_lock);
  if (list_empty(&ei->i_completed_ios)) queue_work(EXT4_SB(io->inode->i_sb)->s_dio_unwritten_wq, &ei->i_conversion_work);
  list_add_tail(&io->list, &ei->i_completed_ios);
  spin_unlock_irqrestore(&ei->i_completed_ios_lock, flags);
}

void ext4_end_io_work(work_struct* work) {
  ext4_incore_inode* ei = container_of(work, ext4_incore_inode, i_conversion_work);
  ext4_do_flush_completed_IO(&ei->vfs_inode);
}

// Every record queued so far, in order of completion; the first error is
// the result, and the records after it are still converted.
int ext4_do_flush_completed_IO(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  list_head taken;
  INIT_LIST_HEAD(&taken);
  u32 flags = spin_lock_irqsave(&ei->i_completed_ios_lock);
  list_splice_init(&ei->i_completed_ios, &taken);
  spin_unlock_irqrestore(&ei->i_completed_ios_lock, flags);
  int ret = 0;
  while (!list_empty(&taken)) {
    ext4_io_end* io = list_first_entry(&taken, ext4_io_end, list);
    list_del_init(&io->list);
    int err = end_io_unwritten(io);
    if (err && !ret) ret = err;
  }
  return ret;
}

int ext4_flush_unwritten_io(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  int ret = ext4_do_flush_completed_IO(inode);
  // Records the workqueue took are converted there; so are those whose
  // writes are still in flight, once they complete.
  wait_event(ioend_wq(inode), [ei] { return atomic_read(&ei->i_unwritten_pending) == 0; });
  return ret;
}

void ext4_ioend_shutdown(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  wait_event(ioend_wq(inode), [ei] { return atomic_read(&ei->i_io_end_count) == 0; });
  cancel_work_sync(&ei->i_conversion_work);
}

void ext4_end_io_dio(kiocb* iocb, s64 offset, ssize_t size, void* private_, int ret, bool is_async) {
  inode* inode = iocb->ki_filp->f_mapping->host;
  auto* io = static_cast<ext4_io_end*>(private_);
  if (io) iocb->private_ = nullptr;
  if (io && !(io->flag & io_end_unwritten)) {
    ext4_free_io_end(io);
    io = nullptr;
  }
  if (!io || size <= 0) {
    if (io) ext4_discard_io_end(io);
    inode_dio_done(inode);
    if (is_async) aio_complete(iocb, ret, 0);
    return;
  }
  io->offset = offset;
  io->size = static_cast<s32>(size);
  if (ret < 0) io->flag |= io_end_error;
  if (is_async) {
    io->iocb = iocb;
    io->result = ret;
  }
  ext4_add_complete_io(io);
}

int ext4_create_dio_wq(super_block* sb) {
  // One conversion at a time per volume, so that conversions do not open
  // journal handles from many workers at once.
  workqueue* wq = alloc_workqueue("ext4-dio-unwritten", WQF_MEM_RECLAIM | WQF_UNBOUND, 1);
  if (!wq) {
    printk(KERN_ERR "EXT4-fs: failed to create DIO workqueue\n");
    return -ENOMEM;
  }
  EXT4_SB(sb)->s_dio_unwritten_wq = wq;
  return 0;
}

void ext4_destroy_dio_wq(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi || !sbi->s_dio_unwritten_wq) return;
  flush_workqueue(sbi->s_dio_unwritten_wq);
  destroy_workqueue(sbi->s_dio_unwritten_wq);
  sbi->s_dio_unwritten_wq = nullptr;
}

}  // namespace zelvo
