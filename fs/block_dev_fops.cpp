// Block-device files: the file operations of device nodes, the page-cache
// operations of the device inode, and flushing and dropping a device's
// cache. The cache's pages are written through buffer heads of the
// device's block size, each block mapped to itself, and read by them when
// they have buffers; the tail of the last page beyond the device end is
// zero and never written.
#include <zelvo/block_dev.h>

#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/completion.h>
#include <zelvo/direct_io.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/workqueue.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <zelvo/buffer_head.h>

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos);
ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos);
u32 iov_shorten(iovec* iov, u32 nr_segs, size_t to);

namespace {

constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;

// Maps a block of the device to itself, whatever is asked. Blocks past
// the end are never asked for by the page operations (they stop at the
// device size); a last block that only partly lies on the device is cut
// to its sectors when its buffer is submitted. Direct I/O asks for whole
// runs, which keep the size asked.
int blkdev_get_block(inode* bd_inode, u64 iblock, buffer_head* bh, int) {
  map_bh(bh, I_BDEV(bd_inode), iblock);
  return 0;
}

// Bytes of the page at index that lie on the device, rounded up to whole
// sectors; 0 when the page is beyond the end.
u32 bdev_page_bytes(inode* bd_inode, u32 index) {
  s64 size = i_size_read(bd_inode);
  s64 pos = static_cast<s64>(index) << PAGE_SHIFT;
  if (pos >= size) return 0;
  s64 left = size - pos;
  u32 bytes = left < static_cast<s64>(PAGE_SIZE) ? static_cast<u32>(left) : PAGE_SIZE;
  return (bytes + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1);
}

void bdev_read_end_io(bio* b, int error) {
  auto* pg = static_cast<page*>(b->bi_private);
  if (!error && bio_flagged(b, BIOS_UPTODATE)) SetPageUptodate(pg);
  else SetPageError(pg);
  unlock_page(pg);
  bio_put(b);
}

// A page with buffers (a file system's metadata, or blocks written in
// part) is read by its buffers, only those not uptodate. Any other page is
// read whole by one bio, without buffer heads: reading through them makes
// a sequential read of the device about a fifth slower.
int blkdev_readpage(file*, page* pg) {
  if (page_has_buffers(pg)) return block_read_full_page(pg, blkdev_get_block);
  inode* bd_inode = static_cast<address_space*>(pg->mapping)->host;
  u32 bytes = bdev_page_bytes(bd_inode, pg->index);
  memset(static_cast<u8*>(page_address(pg)) + bytes, 0, PAGE_SIZE - bytes);
  if (!bytes) {
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
  }
  ClearPageError(pg);
  bio* b = bio_alloc(GFP_NOIO, 1);
  b->bi_bdev = I_BDEV(bd_inode);
  b->bi_sector = static_cast<u64>(pg->index) << (PAGE_SHIFT - SECTOR_SHIFT);
  b->bi_end_io = bdev_read_end_io;
  b->bi_private = pg;
  bio_add_page(b, pg, bytes, 0);
  submit_bio(READ, b);
  return 0;
}

int blkdev_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, blkdev_get_block, wbc); }

int blkdev_write_begin(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void**) {
  return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

int blkdev_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  int ret = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
  unlock_page(pg);
  page_cache_release(pg);
  return ret;
}

// A file system mounted on the device may keep buffers it still needs.
int blkdev_releasepage(page* pg, gfp_t gfp) {
  super_block* sb = I_BDEV(static_cast<address_space*>(pg->mapping)->host)->bd_super;
  if (sb && sb->s_op->bdev_try_to_free_page) return sb->s_op->bdev_try_to_free_page(sb, pg, gfp);
  return try_to_free_buffers(pg);
}

// Direct I/O of a device file: whole logical blocks move between the
// program's pages and the device without the page cache.
ssize_t blkdev_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  inode* bd_inode = iocb->ki_filp->f_mapping->host;
  return __blockdev_direct_IO(rw, iocb, bd_inode, I_BDEV(bd_inode), iov, offset, nr_segs, blkdev_get_block, nullptr,
                              nullptr, 0);
}

// The open mode of a device file, as blkdev_open recorded it in f_mode.
u32 blkdev_file_mode(file* f) {
  return f->f_mode & (BLK_FMODE_READ | BLK_FMODE_WRITE | BLK_FMODE_NDELAY | BLK_FMODE_EXCL | BLK_FMODE_WRITE_IOCTL);
}

int blkdev_open(inode* i, file* f) {
  f->f_flags |= O_LARGEFILE;
  // The open flags lose O_EXCL once the file is open; the mode keeps it
  // for the close.
  if (f->f_flags & O_NONBLOCK) f->f_mode |= BLK_FMODE_NDELAY;
  if (f->f_flags & O_EXCL) f->f_mode |= BLK_FMODE_EXCL;
  if ((f->f_flags & O_ACCMODE) == 3) f->f_mode |= BLK_FMODE_WRITE_IOCTL;
  block_device* bdev = bd_acquire(i);
  if (!bdev) return -ENOMEM;
  f->f_mapping = bdev->bd_inode->i_mapping;
  return blkdev_get(bdev, blkdev_file_mode(f), f);
}

int blkdev_close(inode*, file* f) {
  blkdev_put(I_BDEV(f->f_mapping->host), blkdev_file_mode(f));
  return 0;
}

s32 block_ioctl(file* f, u32 cmd, u32 arg) {
  u32 mode = blkdev_file_mode(f) & ~BLK_FMODE_NDELAY;
  if (f->f_flags & O_NONBLOCK) mode |= BLK_FMODE_NDELAY;
  return blkdev_ioctl(I_BDEV(f->f_mapping->host), mode, cmd, arg);
}

s64 block_llseek(file* f, s64 offset, int whence) {
  inode* bd_inode = f->f_mapping->host;
  mutex_lock(&bd_inode->i_mutex);
  s64 size = i_size_read(bd_inode);
  s64 retval = -EINVAL;
  switch (whence) {
    case SEEK_END: offset += size; break;
    case SEEK_CUR: offset += f->f_pos; break;
    case SEEK_SET: break;
    default: offset = -1;
  }
  if (offset >= 0 && offset <= size) {
    if (offset != f->f_pos) {
      f->f_pos = offset;
      f->f_version = 0;
    }
    retval = offset;
  }
  mutex_unlock(&bd_inode->i_mutex);
  return retval;
}

ssize_t blkdev_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  s64 size = i_size_read(iocb->ki_filp->f_mapping->host);
  if (pos >= size) return 0;
  size -= pos;
  if (size >= 0x7FFFFFFF) return generic_file_aio_read(iocb, iov, nr_segs, pos);
  // Stop at the device end: shorten a copy of the vector.
  iovec fast[UIO_FASTIOV];
  iovec* copy = fast;
  if (nr_segs > UIO_FASTIOV) {
    copy = static_cast<iovec*>(kmalloc(static_cast<u32>(nr_segs) * sizeof(iovec), GFP_KERNEL));
    if (!copy) return -ENOMEM;
  }
  memcpy(copy, iov, nr_segs * sizeof(iovec));
  nr_segs = iov_shorten(copy, static_cast<u32>(nr_segs), static_cast<size_t>(size));
  ssize_t ret = generic_file_aio_read(iocb, copy, nr_segs, pos);
  if (copy != fast) kfree(copy);
  return ret;
}

ssize_t blkdev_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  BUG_ON(iocb->ki_pos != pos);
  blk_plug plug;
  blk_start_plug(&plug);
  ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
  if (ret > 0 || ret == -EIOCBQUEUED) {
    int err = generic_write_sync(iocb->ki_filp, pos, ret);
    if (err < 0 && ret > 0) ret = err;
  }
  blk_finish_plug(&plug);
  return ret;
}

int blkdev_fsync(file* f, s64 start, s64 end, int) {
  block_device* bdev = I_BDEV(f->f_mapping->host);
  int error = filemap_write_and_wait_range(f->f_mapping, start, end);
  if (error) return error;
  error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
  return error == -EOPNOTSUPP ? 0 : error;
}

void flush_end_io(bio* b, int error) {
  if (error) bio_clear_flag(b, BIOS_UPTODATE);
  complete(static_cast<completion*>(b->bi_private));
}

}  // namespace

const file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = blkdev_aio_read,
    .aio_write = blkdev_aio_write,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
};

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
};

int blkdev_issue_flush(block_device* bdev, gfp_t gfp_mask, u64* error_sector) {
  if (!bdev->bd_disk) return -ENXIO;
  blkdev_queue* q = bdev_get_queue(bdev);
  if (!q || !q->make_request_fn) return -ENXIO;
  // A device without a volatile cache ends the empty flush at once.
  completion done;
  init_completion(&done);
  bio* b = bio_alloc(gfp_mask, 0);
  b->bi_bdev = bdev;
  b->bi_end_io = flush_end_io;
  b->bi_private = &done;
  bio_get(b);
  submit_bio(WRITE_FLUSH, b);
  wait_for_completion(&done);
  if (error_sector) *error_sector = b->bi_sector;
  int ret = bio_flagged(b, BIOS_UPTODATE) ? 0 : -EIO;
  bio_put(b);
  return ret;
}

void kill_bdev(block_device* bdev) {
  address_space* mapping = bdev->bd_inode->i_mapping;
  // The per-CPU buffer cache holds references that would keep pages.
  invalidate_bh_lrus();
  if (mapping->nrpages) truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(block_device* bdev) {
  address_space* mapping = bdev->bd_inode->i_mapping;
  if (!mapping->nrpages) return;
  invalidate_bh_lrus();
  // Pages still waiting in a CPU's LRU batch hold a reference that would
  // keep them. Before the workqueues exist only this CPU's batch can be
  // drained.
  if (system_wq) lru_add_drain_all();
  else lru_add_drain();
  invalidate_mapping_pages(mapping, 0, ~0u);
}

int __sync_blockdev(block_device* bdev, int wait) {
  if (!bdev) return 0;
  if (!wait) return filemap_flush(bdev->bd_inode->i_mapping);
  return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(block_device* bdev) { return __sync_blockdev(bdev, 1); }

int fsync_bdev(block_device* bdev) {
  super_block* sb = get_super(bdev);
  if (!sb) return sync_blockdev(bdev);
  int res = sync_filesystem(sb);
  drop_super(sb);
  return res;
}

const char* bdevname(block_device* bdev, char* buf) { return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf); }

}  // namespace zelvo
