// Page I/O of ext4 files: buffered writeback and the completion of writes
// into unwritten extents.
//
// Writeback builds its own bios, several pages per bio, and attaches an
// io_end record to each run of contiguous blocks it writes. The record
// holds the pages of its run (each stays under writeback until every run
// holding it has completed) and the byte range written. A completion whose
// range lies in unwritten extents (preallocated space, or new blocks that
// "dioread_nolock" allocates unwritten) queues its record on
// the inode: conversion needs a journal handle and may sleep, so a
// completion in interrupt context only queues; the volume's
// "ext4-dio-unwritten" workqueue, or a caller that must see every
// conversion done (fsync, truncate), converts. Direct writes into unwritten
// space use the same records and queue. A write that failed is never
// converted: its range keeps reading as zeros rather than as whatever the
// blocks held before.
#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#include "ext4.h"

namespace zelvo {

namespace {

kmem_cache* io_end_cachep;
kmem_cache* io_page_cachep;

// Waiters for an inode's records, shared by inodes through a hash.
constexpr u32 ioend_wq_count = 37;
waitqueue_head ext4__ioend_wq[ioend_wq_count];

waitqueue_head* ioend_wq(inode* inode) {
  return &ext4__ioend_wq[reinterpret_cast<uintptr_t>(inode) % ioend_wq_count];
}

// Unaligned asynchronous direct writes run one at a time per slot of the
// same hash: a mutex per inode would grow every inode for a rare case.
mutex ext4__aio_mutex[ioend_wq_count];

// The last reference to a page record ends the page's writeback.
void put_io_page(ext4_io_page* io_page) {
  if (atomic_dec_return(&io_page->p_count) != 0) return;
  end_page_writeback(io_page->p_page);
  put_page(io_page->p_page);
  kmem_cache_free(io_page_cachep, io_page);
}

// Converts the range of one record taken off its inode's list, ends the
// direct write it belongs to and frees it: 0 or the conversion's error.
int end_io_unwritten(ext4_io_end* io) {
  inode* inode = io->inode;
  ext4_incore_inode* ei = EXT4_I(inode);
  int ret = 0;
  if (!(io->flag & io_end_error)) {
    ret = ext4_convert_unwritten_extents(inode, io->offset, io->size);
    if (ret >= 0) ext4_inode_changed_in_latest_transaction(inode);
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
  for (mutex& m : ext4__aio_mutex) mutex_init(&m);
  io_page_cachep = kmem_cache_create("ext4_io_page", sizeof(ext4_io_page), 4, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!io_page_cachep) return -ENOMEM;
  io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!io_end_cachep) {
    kmem_cache_destroy(io_page_cachep);
    io_page_cachep = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void ext4_exit_pageio() {
  if (io_end_cachep) kmem_cache_destroy(io_end_cachep);
  if (io_page_cachep) kmem_cache_destroy(io_page_cachep);
  io_end_cachep = nullptr;
  io_page_cachep = nullptr;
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
  for (u32 i = 0; i < io->num_io_pages; ++i) put_io_page(io->pages[i]);
  io->num_io_pages = 0;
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
  int ret = ext4_do_flush_completed_IO(inode);
  // Records the workqueue took are converted there; so are those whose
  // writes are still in flight, once they complete.
  ext4_unwritten_wait(inode);
  return ret;
}

void ext4_unwritten_wait(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  wait_event(ioend_wq(inode), [ei] { return atomic_read(&ei->i_unwritten_pending) == 0; });
}

mutex* ext4_aio_mutex(inode* inode) {
  return &ext4__aio_mutex[reinterpret_cast<uintptr_t>(inode) % ioend_wq_count];
}

void ext4_ioend_shutdown(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  wait_event(ioend_wq(inode), [ei] { return atomic_read(&ei->i_io_end_count) == 0; });
  cancel_work_sync(&ei->i_conversion_work);
}

// The record of an asynchronous write is the control block's: the block
// lookups hand it on only when they map unwritten blocks, and one that
// mapped written blocks alone must still free it.
void ext4_end_io_dio(kiocb* iocb, s64 offset, ssize_t size, void*, int ret, bool is_async) {
  inode* inode = iocb->ki_filp->f_mapping->host;
  auto* io = static_cast<ext4_io_end*>(iocb->private_);
  iocb->private_ = nullptr;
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

namespace {

// Calls fn on every buffer of the page that lies inside the record's range.
template <typename Fn>
void for_buffers_in_range(ext4_io_end* io, page* pg, Fn fn) {
  if (!page_has_buffers(pg)) return;
  s64 start = static_cast<s64>(pg->index) << PAGE_SHIFT;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (start >= io->offset && start + bh->b_size <= io->offset + io->size) fn(bh);
    start += bh->b_size;
    bh = bh->b_next_in_page;
  } while (bh != head);
}

// Logs the write error of every buffer of the page inside the record's
// range.
void report_buffer_errors(ext4_io_end* io, page* pg) {
  char name[BDEVNAME_SIZE];
  for_buffers_in_range(io, pg, [&name](buffer_head* bh) {
    printk(KERN_ERR "Buffer I/O error on device %s, logical block %llu\n", bdevname(bh->b_bdev, name),
           static_cast<unsigned long long>(bh->b_blocknr));
  });
}

// Completion of a writeback bio, in interrupt context: ends the pages'
// writeback and frees the record, or queues it for conversion.
void ext4_end_bio(bio* b, int error) {
  auto* io = static_cast<ext4_io_end*>(b->bi_private);
  inode* inode = io->inode;
  u64 first_block = b->bi_sector >> (inode->i_blkbits - SECTOR_SHIFT);
  b->bi_private = nullptr;
  b->bi_end_io = nullptr;
  if (bio_flagged(b, BIOS_UPTODATE)) error = 0;
  bio_put(b);
  for (u32 i = 0; i < io->num_io_pages; ++i) {
    page* pg = io->pages[i]->p_page;
    if (error) {
      SetPageError(pg);
      if (pg->mapping) mapping_set_error(page_mapping_cache(pg), -EIO);
      report_buffer_errors(io, pg);
    } else if (io->flag & io_end_unwritten) {
      // The record converts these blocks now: a later write of them needs
      // no conversion. After a failure they stay marked, so that the next
      // write, if it reaches the disk, converts them.
      for_buffers_in_range(io, pg, [](buffer_head* bh) { bh_clear(bh, BHF_UNINIT); });
    }
    put_io_page(io->pages[i]);
  }
  io->num_io_pages = 0;
  if (error) {
    io->flag |= io_end_error;
    ext4_warning(inode->i_sb, "I/O error writing to inode %lu (offset %llu size %ld starting block %llu)",
                 static_cast<unsigned long>(inode->i_ino), static_cast<unsigned long long>(io->offset),
                 static_cast<long>(io->size), static_cast<unsigned long long>(first_block));
  }
  if (io->flag & io_end_unwritten) ext4_add_complete_io(io);
  else ext4_free_io_end(io);
}

// Opens a bio, with its record, that starts at the buffer.
int open_bio(ext4_io_submit_state* io, inode* inode, page* pg, u32 offset, buffer_head* bh,
             writeback_control* wbc) {
  ext4_io_end* io_end = ext4_init_io_end(inode, GFP_NOFS);
  if (!io_end) return -ENOMEM;
  int vecs = bio_get_nr_vecs(bh->b_bdev);
  bio* b = bio_alloc(GFP_NOIO, vecs > 0 ? static_cast<u32>(vecs) : 1);
  if (!b) {
    ext4_free_io_end(io_end);
    return -ENOMEM;
  }
  b->bi_sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
  b->bi_bdev = bh->b_bdev;
  b->bi_private = io_end;
  b->bi_end_io = ext4_end_bio;
  io_end->offset = (static_cast<s64>(pg->index) << PAGE_SHIFT) + offset;
  io->io_bio = b;
  io->io_end = io_end;
  io->io_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
  io->io_next_block = bh->b_blocknr;
  return 0;
}

// Adds the buffer at offset in the page to the open bio, opening one when
// there is none or the buffer does not continue it. An io_end's range
// always covers exactly the blocks of its bio.
int add_buffer(ext4_io_submit_state* io, ext4_io_page* io_page, u32 offset, buffer_head* bh,
               writeback_control* wbc) {
  page* pg = io_page->p_page;
  inode* inode = page_mapping_cache(pg)->host;
  if (buffer_new(bh)) {
    clear_buffer_new(bh);
    unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
  }
  if (io->io_bio && bh->b_blocknr != io->io_next_block) ext4_io_submit(io);
  for (;;) {
    if (!io->io_bio) {
      int err = open_bio(io, inode, pg, offset, bh, wbc);
      if (err) return err;
    }
    ext4_io_end* io_end = io->io_end;
    bool full = io_end->num_io_pages == ext4_max_io_end_pages && io_end->pages[io_end->num_io_pages - 1] != io_page;
    if (!full && bio_add_page(io->io_bio, pg, bh->b_size, offset) == static_cast<int>(bh->b_size)) break;
    ext4_io_submit(io);
  }
  ext4_io_end* io_end = io->io_end;
  if (bh_test(bh, BHF_UNINIT)) ext4_set_io_unwritten_flag(inode, io_end);
  io_end->size += bh->b_size;
  io->io_next_block++;
  if (!io_end->num_io_pages || io_end->pages[io_end->num_io_pages - 1] != io_page) {
    io_end->pages[io_end->num_io_pages++] = io_page;
    atomic_inc(&io_page->p_count);
  }
  return 0;
}

}  // namespace

u32 ext4_page_len(inode* inode, page* pg) {
  s64 size = i_size_read(inode);
  u32 end_index = static_cast<u32>(size >> PAGE_SHIFT);
  if (pg->index < end_index) return PAGE_SIZE;
  return pg->index == end_index ? static_cast<u32>(size & (PAGE_SIZE - 1)) : 0;
}

int ext4_bio_write_page(ext4_io_submit_state* io, page* pg, u32 len, writeback_control* wbc) {
  auto* io_page = static_cast<ext4_io_page*>(kmem_cache_alloc(io_page_cachep, GFP_NOFS));
  if (!io_page) {
    redirty_page_for_writepage(wbc, pg);
    unlock_page(pg);
    return -ENOMEM;
  }
  io_page->p_page = pg;
  atomic_set(&io_page->p_count, 1);
  get_page(pg);
  set_page_writeback(pg);
  ClearPageError(pg);
  // The bytes beyond the end of the file may have been written through a
  // mapping: they never reach the disk.
  if (len < PAGE_SIZE) memset(static_cast<u8*>(page_address(pg)) + len, 0, PAGE_SIZE - len);
  int ret = 0;
  bool left_dirty = false;
  u32 offset = 0;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    u32 start = offset;
    offset += bh->b_size;
    if (start >= len) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
      // Not written now: the run of blocks is broken. A dirty buffer kept
      // back keeps its page dirty, so that its data are not dropped.
      left_dirty |= buffer_dirty(bh);
      if (io->io_bio) ext4_io_submit(io);
    } else {
      ret = add_buffer(io, io_page, start, bh, wbc);
      if (ret) break;
      clear_buffer_dirty(bh);
    }
    bh = bh->b_next_in_page;
  } while (bh != head);
  if (ret || left_dirty) redirty_page_for_writepage(wbc, pg);
  unlock_page(pg);
  put_io_page(io_page);
  return ret;
}

void ext4_io_submit(ext4_io_submit_state* io) {
  if (bio* b = io->io_bio) {
    // The bio may complete, and be freed, before submit_bio returns.
    bio_get(b);
    submit_bio(io->io_op, b);
    bio_put(b);
  }
  io->io_bio = nullptr;
  io->io_end = nullptr;
  io->io_op = 0;
}

int ext4_write_mapped_page(page* pg, writeback_control* wbc) {
  ext4_io_submit_state io{};
  int ret = ext4_bio_write_page(&io, pg, ext4_page_len(page_mapping_cache(pg)->host, pg), wbc);
  ext4_io_submit(&io);
  return ret;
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
