// Direct I/O of ext4 files: data move between the program's pages and the
// file's blocks without the page cache. Only blocks already written are
// overwritten in place; holes and unwritten extents inside the file are
// left to the buffered path (the generic write goes on there), so a crash
// never exposes a block's old contents. A write that extends the file
// keeps the inode on the orphan list until its size is stored, so that
// the next mount frees blocks a crash left beyond the size. Files whose
// data go through the journal always take the buffered path.
#include <zelvo/aio.h>
#include <zelvo/bio.h>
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
  ext4_handle_guard handle(inode->i_sb, 1);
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

}  // namespace

ssize_t ext4_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  inode* inode = iocb->ki_filp->f_mapping->host;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ext4_should_journal_data(inode) || (ei->i_inode_flags & inode_flag_inline_data)) return 0;
  s64 count = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) count += iov[i].iov_len;
  bool extending = (rw & WRITE) && offset + count > inode->i_size;
  bool orphaned = false;
  if (extending && EXT4_SB(inode->i_sb)->s_journal) {
    ext4_handle_guard handle(inode->i_sb, 1);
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
      ext4_truncate_blocks(inode, static_cast<u32>((inode->i_size + inode->i_sb->s_blocksize - 1) >>
                                                   inode->i_sb->s_blocksize_bits));
    }
    if (ret != -ENOSPC || !ext4_should_retry_alloc(inode->i_sb, &retries)) break;
  }
  return orphaned ? end_extending_write(inode, offset, ret) : ret;
}

}  // namespace zelvo
