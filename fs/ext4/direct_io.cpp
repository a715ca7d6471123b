// Direct I/O of ext4 files: data move between the program's pages and the
// file's blocks without the page cache.
//
// A write inside an extent-mapped file maps holes as unwritten extents and
// splits the range it writes in unwritten space off as an unwritten
// extent of its own, so that no conversion beside it (which may zero the
// rest of its extent) reaches its blocks: the extents read as zeros until
// the data are on the disk, and only then turn written (at once for a
// synchronous write, through the volume's conversion queue for an
// asynchronous one, page_io.cpp). A crash or a failed write therefore
// never exposes a block's old contents. Completed writes still queued for
// conversion are converted first by reads, which would see zeros in their
// place, and by writes that could write zeros over them. On bigalloc
// volumes a hole takes the cluster another block of it holds already, or
// whole new clusters.
// A write whose blocks are all written already (with unlocked direct
// reads in use) skips all that and runs without the inode's mutex.
//
// Block-mapped files, reads, and writes that extend the file overwrite in
// place only blocks already written; holes inside the file are left to
// the buffered path (the generic write goes on there). A write that
// extends the file keeps the inode on the orphan list until its size is
// stored, so that the next mount frees blocks a crash left beyond the
// size. Files whose data go through the journal always take the buffered
// path.
#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/direct_io.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/uio.h>

#include "ext4.h"

namespace zelvo {

namespace {

// Stores a size the transfer reached and takes the inode off the orphan
// list again.
ssize_t end_extending_write(inode* inode, s64 offset, ssize_t ret) {
  ext4_incore_inode* ei = EXT4_I(inode);
  // The record and the orphan list: the superblock or another record.
  ext4_handle_guard handle(inode->i_sb, 1, 3);
  if (handle.err) {
    if (inode->i_nlink) ext4_orphan_del(inode);
    return handle.err;
  }
  if (ret > 0 && offset + ret > inode->i_size) {
    i_size_write(inode, offset + ret);
    ei->i_disk_size = offset + ret;
    mark_inode_dirty(inode);
  }
  if (inode->i_nlink) ext4_orphan_del(inode);
  return ret;
}

// The extent-mapped write inside the file: holes become unwritten extents,
// converted once the data are written.
ssize_t ext4_ext_direct_write(kiocb* iocb, inode* inode, const iovec* iov, s64 offset, unsigned long nr_segs) {
  ext4_incore_inode* ei = EXT4_I(inode);
  iocb->private_ = nullptr;
  ei->i_aio_io_end = nullptr;
  ext4_io_end* io = nullptr;
  if (!is_sync_kiocb(iocb)) {
    // The completion may come after this call returns: the blocks mapped
    // unwritten are noted in the record, which carries them to conversion.
    io = ext4_init_io_end(inode, GFP_NOFS);
    if (!io) return -ENOMEM;
    io->flag |= io_end_direct;
    iocb->private_ = io;
    ei->i_aio_io_end = io;
  }
  ssize_t ret = __blockdev_direct_IO(WRITE, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs,
                                     ext4_get_block_write, ext4_end_io_dio, nullptr, DIOF_LOCKING);
  if (io) ei->i_aio_io_end = nullptr;
  if (ret != -EIOCBQUEUED && ret <= 0 && iocb->private_) {
    // Nothing was set up for transfer: the completion never saw the record.
    ext4_discard_io_end(static_cast<ext4_io_end*>(iocb->private_));
    iocb->private_ = nullptr;
  } else if (ret > 0 && ext4_test_inode_state(inode, inode_state_dio_unwritten)) {
    int err = ext4_convert_unwritten_extents(inode, offset, ret);
    if (err < 0) ret = err;
    else ext4_inode_changed_in_latest_transaction(inode);
  }
  // A failed write leaves what it mapped unwritten: it reads as zeros.
  ext4_clear_inode_state(inode, inode_state_dio_unwritten);
  return ret;
}

// A write whose blocks are all written already: it transfers under
// i_data_sem held shared, which keeps the blocks where they are, and lets
// the inode's mutex go meanwhile; truncation waits for the in-flight
// count instead. Completion needs no conversion.
ssize_t ext4_dio_overwrite(kiocb* iocb, inode* inode, const iovec* iov, s64 offset, unsigned long nr_segs) {
  ext4_incore_inode* ei = EXT4_I(inode);
  atomic_inc(&inode->i_dio_count);
  down_read(&ei->i_data_sem);
  mutex_unlock(&inode->i_mutex);
  ssize_t ret = __blockdev_direct_IO(WRITE, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs,
                                     ext4_get_block_write_nolock, nullptr, nullptr, 0);
  inode_dio_done(inode);
  up_read(&ei->i_data_sem);
  mutex_lock(&inode->i_mutex);
  return ret;
}

// Completed writes into unwritten space may still wait for their
// conversion, their data on the disk while their blocks read as zeros. A
// direct write that covers part of a block maps such a block as fresh
// and writes zeros over the rest of it; one that extends the file maps
// through block allocation, which may zero unwritten blocks beside those
// it writes. Either would overwrite the completed writes' data, so their
// conversions are done first (the caller holds the inode's mutex). A
// write of whole blocks inside the file converts exactly the blocks it
// wrote and need not wait.
int convert_completed_writes_first(inode* inode, s64 offset, s64 count) {
  if (!atomic_read(&EXT4_I(inode)->i_unwritten_pending)) return 0;
  s64 partial = (offset | (offset + count)) & (inode->i_sb->s_blocksize - 1);
  if (!partial && offset + count <= i_size_read(inode)) return 0;
  return ext4_flush_unwritten_io(inode);
}

}  // namespace

bool ext4_unaligned_aio(kiocb* iocb, inode* inode, s64 pos, size_t count) {
  if (is_sync_kiocb(iocb) || !(EXT4_I(inode)->i_inode_flags & inode_flag_extents) || pos >= i_size_read(inode))
    return false;
  return ((pos | (pos + static_cast<s64>(count))) & (inode->i_sb->s_blocksize - 1)) != 0;
}

bool ext4_dio_write_is_overwrite(kiocb* iocb, inode* inode, s64 pos, size_t count) {
  ext4_incore_inode* ei = EXT4_I(inode);
  bool unlocked_reads = ext4_should_dioread_nolock(inode);
  s64 size = i_size_read(inode);
  if (!unlocked_reads || ext4_unaligned_aio(iocb, inode, pos, count) || inode->i_mapping->nrpages || !count ||
      pos + static_cast<s64>(count) > size)
    return false;
  u32 bits = inode->i_blkbits;
  u64 first = static_cast<u64>(pos) >> bits, last = static_cast<u64>(pos + count - 1) >> bits;
  if (last > 0xFFFFFFFEull) return false;
  ext4_ext_found found;
  down_read(&ei->i_data_sem);
  int r = ext4_ext_lookup(inode, static_cast<u32>(first), &found);
  up_read(&ei->i_data_sem);
  return r > 0 && !found.unwritten && found.len - (first - found.first) > last - first;
}

int ext4_get_block_write(inode* inode, u64 iblock, buffer_head* bh, int create) {
  if (!create) return ext4_get_block(inode, iblock, bh, 0);
  int err = _ext4_get_block(inode, iblock, bh, get_blocks_io_create_ext);
  if (err || !buffer_unwritten(bh)) return err;
  // The blocks read as zeros until converted: the parts of them outside
  // the request are written as zeros by the direct I/O, and the writer
  // (or the asynchronous write's record) converts what it wrote.
  ext4_incore_inode* ei = EXT4_I(inode);
  set_buffer_new(bh);
  if (ext4_io_end* io = ei->i_aio_io_end) {
    ext4_set_io_unwritten_flag(inode, io);
    bh->b_private = io;
  } else {
    ext4_set_inode_state(inode, inode_state_dio_unwritten);
  }
  return 0;
}

// Maps blocks of an overwrite: the caller holds i_data_sem and found
// every block of the write mapped and written, so nothing is allocated
// or converted here. A block found otherwise is an error: the buffered
// fallback cannot run under i_data_sem.
int ext4_get_block_write_nolock(inode* inode, u64 iblock, buffer_head* bh, int) {
  if (iblock > 0xFFFFFFFEull) return -EFBIG;
  clear_buffer_mapped(bh);
  int err = _ext4_get_block(inode, iblock, bh, get_blocks_no_lock);
  if (err) return err;
  return buffer_mapped(bh) && !buffer_unwritten(bh) ? 0 : -EIO;
}

ssize_t ext4_ind_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  inode* inode = iocb->ki_filp->f_mapping->host;
  ext4_incore_inode* ei = EXT4_I(inode);
  s64 count = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) count += iov[i].iov_len;
  bool extending = (rw & WRITE) && offset + count > inode->i_size;
  bool orphaned = false;
  if (extending && EXT4_SB(inode->i_sb)->s_journal) {
    ext4_handle_guard handle(inode->i_sb, 1, 3);
    if (handle.err) return handle.err;
    ei->i_disk_size = inode->i_size;
    ext4_orphan_add(inode);
    orphaned = true;
  }
  int retries = 0;
  ssize_t ret;
  for (;;) {
    ret = __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, ext4_get_block, nullptr,
                               nullptr, DIOF_LOCKING | DIOF_SKIP_HOLES);
    // Blocks taken beyond the size by a failed write are freed again.
    if (ret < 0 && extending) {
      truncate_inode_pages(inode->i_mapping, inode->i_size);
      ext4_truncate(inode);
    }
    if (ret != -ENOSPC || !ext4_should_retry_alloc(inode->i_sb, &retries)) break;
  }
  return orphaned ? end_extending_write(inode, offset, ret) : ret;
}

ssize_t ext4_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  inode* inode = iocb->ki_filp->f_mapping->host;
  ext4_incore_inode* ei = EXT4_I(inode);
  // The file write path points the private word at its overwrite flag;
  // the word is the completion record's from here on.
  bool overwrite = false;
  if (rw & WRITE) {
    overwrite = iocb->private_ && *static_cast<const int*>(iocb->private_);
    iocb->private_ = nullptr;
  }
  if (ext4_should_journal_data(inode) || (ei->i_inode_flags & inode_flag_inline_data)) return 0;
  s64 count = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) count += iov[i].iov_len;
  if ((rw & WRITE) && (ei->i_inode_flags & inode_flag_extents)) {
    int err = convert_completed_writes_first(inode, offset, count);
    if (err) return err;
  } else if (!(rw & WRITE) && atomic_read(&ei->i_unwritten_pending)) {
    // Data of completed writes whose blocks still read as zeros: a read
    // from the disk sees them once converted.
    mutex_lock(&inode->i_mutex);
    int err = ext4_flush_unwritten_io(inode);
    mutex_unlock(&inode->i_mutex);
    if (err) return err;
  }
  if (!(rw & WRITE) || !(ei->i_inode_flags & inode_flag_extents) || offset + count > inode->i_size)
    return ext4_ind_direct_IO(rw, iocb, iov, offset, nr_segs);
  if (overwrite) return ext4_dio_overwrite(iocb, inode, iov, offset, nr_segs);
  int retries = 0;
  ssize_t ret;
  do {
    ret = ext4_ext_direct_write(iocb, inode, iov, offset, nr_segs);
  } while (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries));
  return ret;
}

}  // namespace zelvo
