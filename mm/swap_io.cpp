// The I/O of one swap-cache page: a one-page bio to the block device that
// holds the page's slot, at the device block the area's extents give; or,
// for a swap file whose file system does its own swap I/O, the file's
// direct write and its readpage.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/uio.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

bio* get_swap_bio(gfp_t gfp, page* pg, bio_end_io_t end_io) {
  bio* b = bio_alloc(gfp, 1);
  if (!b) return nullptr;
  block_device* bdev = nullptr;
  b->bi_sector = map_swap_page(pg, &bdev) * (PAGE_SIZE >> SECTOR_SHIFT);
  b->bi_bdev = bdev;
  b->bi_end_io = end_io;
  bio_add_page(b, pg, PAGE_SIZE, 0);
  return b;
}

// The start sector is found again from the page's slot: completion has
// moved the bio's own sector past the transfer.
void report_io_error(const char* what, bio* b) {
  block_device* bdev = nullptr;
  u64 sector = map_swap_page(b->bi_io_vec[0].bv_page, &bdev) * (PAGE_SIZE >> SECTOR_SHIFT);
  dev_t dev = b->bi_bdev->bd_dev;
  printk(KERN_ALERT "%s-error on swap-device (%u:%u:%llu)\n", what, MAJOR(dev), MINOR(dev),
         static_cast<unsigned long long>(sector));
}

void end_swap_bio_write(bio* b, int error) {
  page* pg = b->bi_io_vec[0].bv_page;
  if (error || !bio_flagged(b, BIOS_UPTODATE)) {
    // Kept dirty, the page stays resident until a write succeeds.
    SetPageError(pg);
    set_page_dirty(pg);
    report_io_error("Write", b);
    clear_page_flag(pg, PG_reclaim);
  }
  end_page_writeback(pg);
  bio_put(b);
}

void end_swap_bio_read(bio* b, int error) {
  page* pg = b->bi_io_vec[0].bv_page;
  if (!error && bio_flagged(b, BIOS_UPTODATE)) {
    SetPageUptodate(pg);
  } else {
    SetPageError(pg);
    ClearPageUptodate(pg);
    report_io_error("Read", b);
  }
  unlock_page(pg);
  bio_put(b);
}

// Writes the page at its slot's byte offset through the swap file's direct
// I/O, as a kernel write that is over when the call returns; the page is
// unlocked under writeback meanwhile, so that the file system may take its
// own locks. 0, or the short count or error of the write.
int swap_writepage_dio(page* pg, file* swap_file) {
  s64 pos = static_cast<s64>(__page_file_index(pg)) << PAGE_SHIFT;
  kiocb kiocb;
  init_sync_kiocb(&kiocb, swap_file);
  kiocb.ki_pos = pos;
  kiocb.ki_nbytes = kiocb.ki_left = PAGE_SIZE;
  iovec iov = {__user_copy_kaddr(page_address(pg)), PAGE_SIZE};
  set_page_writeback(pg);
  unlock_page(pg);
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  ssize_t ret = swap_file->f_mapping->a_ops->direct_IO(WRITE, &kiocb, &iov, pos, 1);
  set_fs(old_fs);
  if (ret == static_cast<ssize_t>(PAGE_SIZE)) {
    count_vm_event(PSWPOUT);
    ret = 0;
  } else {
    // Kept dirty, the page stays resident until a write succeeds.
    set_page_dirty(pg);
    clear_page_flag(pg, PG_reclaim);
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
      printk(KERN_ERR "Write error on dio swapfile (%llu)\n", static_cast<unsigned long long>(pos));
  }
  end_page_writeback(pg);
  return static_cast<int>(ret);
}

}  // namespace

int swap_writepage(page* pg, writeback_control* wbc) {
  if (try_to_free_swap(pg)) {
    unlock_page(pg);
    return 0;
  }
  swap_info_struct* si = page_swap_info(pg);
  if (si->flags & SWP_FILE) return swap_writepage_dio(pg, si->swap_file);
  bio* b = get_swap_bio(GFP_NOIO, pg, end_swap_bio_write);
  if (!b) {
    set_page_dirty(pg);
    unlock_page(pg);
    return -ENOMEM;
  }
  u32 rw = WRITE;
  if (wbc && wbc->sync_mode == WB_SYNC_ALL) rw |= IOF_SYNC;
  count_vm_event(PSWPOUT);
  set_page_writeback(pg);
  unlock_page(pg);
  submit_bio(rw, b);
  return 0;
}

int swap_readpage(page* pg) {
  swap_info_struct* si = page_swap_info(pg);
  if (si->flags & SWP_FILE) {
    file* swap_file = si->swap_file;
    int ret = swap_file->f_mapping->a_ops->readpage(swap_file, pg);
    if (!ret) count_vm_event(PSWPIN);
    return ret;
  }
  bio* b = get_swap_bio(GFP_KERNEL, pg, end_swap_bio_read);
  if (!b) {
    unlock_page(pg);
    return -ENOMEM;
  }
  count_vm_event(PSWPIN);
  submit_bio(READ, b);
  return 0;
}

// Dirty swap-cache pages are written by reclaim, never counted as dirty
// file pages; a swap file's own file system may want to see them, though.
int swap_set_page_dirty(page* pg) {
  swap_info_struct* si = page_swap_info(pg);
  if (si->flags & SWP_FILE) {
    int (*dirty)(page*) = si->swap_file->f_mapping->a_ops->set_page_dirty;
    if (dirty) return dirty(pg);
  }
  return __set_page_dirty_no_writeback(pg);
}

}  // namespace zelvo
