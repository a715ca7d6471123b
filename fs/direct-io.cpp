// Direct I/O: the program's own pages are pinned and handed to bios, the
// file's blocks are mapped through get_block, and contiguous pieces are
// gathered into as few bios as possible. A request completes synchronously
// (the submitter waits for its bios) or, for an asynchronous kiocb, when
// its last bio completes.
//
// Units: a "dio block" is the unit of this request, the inode's block
// size or, when the request is not aligned to that, the device's logical
// block size. The block factor is log2 of dio blocks per file-system block.
#include <zelvo/direct_io.h>

#include <asm/mm_init.h>
#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

constexpr u32 DIO_PAGES = 64;  // user pages pinned at a time
constexpr int DIO_REAP_EVERY = 64;
constexpr int WRITE_ODIRECT = IOF_WRITE | IOF_SYNC;
constexpr u64 NO_BLOCK = ~0ull;

// One request, from set-up until its last reference is dropped.
struct dio {
  int flags;
  int rw;
  inode* inode;
  s64 i_size;  // the file size when the request was set up
  dio_iodone_t* end_io;
  void* private_;  // the last b_private from get_block
  spinlock bio_lock;
  int page_errors;
  int is_async;
  int io_error;
  u32 refcount;     // the submitter's and one per bio in flight
  bio* bio_list;    // completed bios, chained through bi_private
  task_struct* waiter;
  kiocb* iocb;
  s32 result;       // bytes set up for transfer
  page* pages[DIO_PAGES];  // pinned user pages not yet used
};

// The submitter's state while it builds the bios of one request.
struct dio_submit {
  bio* bio_;  // under construction
  u32 blkbits;
  u32 blkfactor;
  bool start_zero_done;
  int pages_in_io;  // estimate of pages still to go into bios
  u32 size;
  u64 block_in_file;  // the position, in dio blocks
  u64 blocks_available;  // mapped and not yet used
  int reap_counter;
  u64 final_block_in_request;  // end of the segment
  u32 first_block_in_page;
  bool boundary;
  get_block_t get_block;
  dio_submit_t* submit_io;
  s64 logical_offset_in_bio;
  u64 final_block_in_bio;  // the dio block after the bio's last one
  u64 next_block_for_io;
  // The pending page section, merged in place while pieces stay contiguous.
  page* cur_page;
  u32 cur_page_offset;
  u32 cur_page_len;
  u64 cur_page_block;
  s64 cur_page_fs_offset;
  // The batch of pinned user pages.
  u32 curr_page;
  u32 total_pages;
  u32 curr_user_address;
  u32 head;
  u32 tail;
};

kmem_cache* dio_cache;

page* zero_page() { return virt_to_page(reinterpret_cast<void*>(empty_zero_page)); }

u32 block_bits(u32 size) { return static_cast<u32>(__builtin_ctz(size)); }

// ---- Completion ------------------------------------------------------------------------

// Ends the request: the end-io callback or the generic ending; returns
// the request's result.
ssize_t dio_complete(dio* d, s64 offset, ssize_t ret, bool is_async) {
  if (ret == -EIOCBQUEUED) ret = 0;
  ssize_t transferred = d->result;
  // A read never reports bytes beyond the end of the file.
  if (d->rw == READ && offset + transferred > d->i_size)
    transferred = d->i_size > offset ? static_cast<ssize_t>(d->i_size - offset) : 0;
  if (ret == 0) ret = d->page_errors;
  if (ret == 0) ret = d->io_error;
  if (ret == 0) ret = transferred;
  if (d->end_io && d->result) {
    d->end_io(d->iocb, offset, transferred, d->private_, static_cast<int>(ret), is_async);
  } else {
    inode_dio_done(d->inode);
    if (is_async) aio_complete(d->iocb, static_cast<s32>(ret), 0);
  }
  return ret;
}

// Releases the pages of one completed bio; a read dirties them, since the
// device wrote into them.
int dio_bio_complete(dio* d, bio* b) {
  bool uptodate = bio_flagged(b, BIOS_UPTODATE);
  if (!uptodate) d->io_error = -EIO;
  if (d->is_async && d->rw == READ) {
    bio_check_pages_dirty(b);
  } else {
    for (u32 i = 0; i < b->bi_vcnt; ++i) {
      page* pg = b->bi_io_vec[i].bv_page;
      if (d->rw == READ && !PageCompound(pg)) set_page_dirty_lock(pg);
      page_cache_release(pg);
    }
    bio_put(b);
  }
  return uptodate ? 0 : -EIO;
}

void dio_bio_end_io(bio* b, int) {
  auto* d = static_cast<dio*>(b->bi_private);
  u32 flags = spin_lock_irqsave(&d->bio_lock);
  b->bi_private = d->bio_list;
  d->bio_list = b;
  if (--d->refcount == 1 && d->waiter) wake_up_process(d->waiter);
  spin_unlock_irqrestore(&d->bio_lock, flags);
}

void dio_bio_end_aio(bio* b, int) {
  auto* d = static_cast<dio*>(b->bi_private);
  dio_bio_complete(d, b);
  u32 flags = spin_lock_irqsave(&d->bio_lock);
  u32 remaining = --d->refcount;
  if (remaining == 1 && d->waiter) wake_up_process(d->waiter);
  spin_unlock_irqrestore(&d->bio_lock, flags);
  if (remaining == 0) {
    dio_complete(d, d->iocb->ki_pos, 0, true);
    kmem_cache_free(dio_cache, d);
  }
}

bio* dio_take_completed(dio* d) {
  u32 flags = spin_lock_irqsave(&d->bio_lock);
  bio* b = d->bio_list;
  if (b) d->bio_list = static_cast<bio*>(b->bi_private);
  spin_unlock_irqrestore(&d->bio_lock, flags);
  return b;
}

// Sleeps until a bio has completed or none is in flight; the completed
// bio, or none.
bio* dio_await_one(dio* d) {
  u32 flags = spin_lock_irqsave(&d->bio_lock);
  while (d->refcount > 1 && !d->bio_list) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    d->waiter = get_current();
    spin_unlock_irqrestore(&d->bio_lock, flags);
    io_schedule();
    flags = spin_lock_irqsave(&d->bio_lock);
    d->waiter = nullptr;
  }
  bio* b = d->bio_list;
  if (b) d->bio_list = static_cast<bio*>(b->bi_private);
  spin_unlock_irqrestore(&d->bio_lock, flags);
  return b;
}

void dio_await_completion(dio* d) {
  while (bio* b = dio_await_one(d)) dio_bio_complete(d, b);
}

// A long synchronous request releases the pages of its completed bios now
// and then instead of only at its end.
int dio_bio_reap(dio* d, dio_submit* sdio) {
  int ret = 0;
  if (sdio->reap_counter++ >= DIO_REAP_EVERY) {
    while (bio* b = dio_take_completed(d)) {
      int err = dio_bio_complete(d, b);
      if (!ret) ret = err;
    }
    sdio->reap_counter = 0;
  }
  return ret;
}

// ---- Building bios ------------------------------------------------------------------------

void dio_bio_submit(dio* d, dio_submit* sdio) {
  bio* b = sdio->bio_;
  b->bi_private = d;
  u32 flags = spin_lock_irqsave(&d->bio_lock);
  d->refcount++;
  spin_unlock_irqrestore(&d->bio_lock, flags);
  // The device dirties these pages after the submitter has gone.
  if (d->is_async && d->rw == READ) bio_set_pages_dirty(b);
  if (sdio->submit_io) sdio->submit_io(d->rw, b, d->inode, sdio->logical_offset_in_bio);
  else submit_bio(static_cast<u32>(d->rw), b);
  sdio->bio_ = nullptr;
  sdio->boundary = false;
  sdio->logical_offset_in_bio = 0;
}

int dio_new_bio(dio* d, dio_submit* sdio, u64 start_block, const buffer_head* map_bh) {
  int ret = dio_bio_reap(d, sdio);
  if (ret) return ret;
  int nr_vecs = sdio->pages_in_io;
  int limit = bio_get_nr_vecs(map_bh->b_bdev);
  if (nr_vecs > limit) nr_vecs = limit;
  if (nr_vecs > static_cast<int>(BIO_MAX_PAGES)) nr_vecs = BIO_MAX_PAGES;
  if (nr_vecs < 1) nr_vecs = 1;
  bio* b = bio_alloc(GFP_KERNEL, static_cast<u32>(nr_vecs));
  b->bi_bdev = map_bh->b_bdev;
  b->bi_sector = start_block << (sdio->blkbits - SECTOR_SHIFT);
  b->bi_end_io = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
  sdio->bio_ = b;
  sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
  sdio->boundary = false;
  return 0;
}

// Adds the pending section to the bio: 0, or 1 when the bio is full.
int dio_bio_add_page(dio_submit* sdio) {
  int added = bio_add_page(sdio->bio_, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
  if (added != static_cast<int>(sdio->cur_page_len)) return 1;
  if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE) sdio->pages_in_io--;
  page_cache_get(sdio->cur_page);  // the bio's
  sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
  return 0;
}

// Puts the pending section into a bio; a bio never spans a gap on disk or
// in the file.
int dio_send_cur_page(dio* d, dio_submit* sdio, const buffer_head* map_bh) {
  if (sdio->bio_) {
    s64 bio_next_offset = sdio->logical_offset_in_bio + sdio->bio_->bi_size;
    if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next_offset)
      dio_bio_submit(d, sdio);
    else if (sdio->boundary)
      dio_bio_submit(d, sdio);
  }
  if (!sdio->bio_) {
    int ret = dio_new_bio(d, sdio, sdio->cur_page_block, map_bh);
    if (ret) return ret;
  }
  if (dio_bio_add_page(sdio)) {
    dio_bio_submit(d, sdio);
    int ret = dio_new_bio(d, sdio, sdio->cur_page_block, map_bh);
    if (ret) return ret;
    BUG_ON(dio_bio_add_page(sdio) != 0);
  }
  return 0;
}

void dio_drop_cur_page(dio_submit* sdio) {
  page_cache_release(sdio->cur_page);
  sdio->cur_page = nullptr;
}

// Queues len bytes of a page at a disk block, merging with the pending
// section when both are contiguous in the page and on disk.
int submit_page_section(dio* d, dio_submit* sdio, page* pg, u32 offset, u32 len, u64 blocknr,
                        const buffer_head* map_bh) {
  if (sdio->cur_page == pg && sdio->cur_page_offset + sdio->cur_page_len == offset &&
      sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
    sdio->cur_page_len += len;
    int ret = 0;
    // The file system reads metadata after this block: send it now.
    if (sdio->boundary) {
      ret = dio_send_cur_page(d, sdio, map_bh);
      dio_drop_cur_page(sdio);
    }
    return ret;
  }
  if (sdio->cur_page) {
    int ret = dio_send_cur_page(d, sdio, map_bh);
    dio_drop_cur_page(sdio);
    if (ret) return ret;
  }
  page_cache_get(pg);  // the pending section's
  sdio->cur_page = pg;
  sdio->cur_page_offset = offset;
  sdio->cur_page_len = len;
  sdio->cur_page_block = blocknr;
  sdio->cur_page_fs_offset = static_cast<s64>(sdio->block_in_file << sdio->blkbits);
  return 0;
}

// A request finer than the file system's blocks that lands in a newly
// allocated block writes zeros over the part of it outside the request:
// at the start (end false) or the end of the request.
void dio_zero_block(dio* d, dio_submit* sdio, bool end, const buffer_head* map_bh) {
  sdio->start_zero_done = true;
  if (!sdio->blkfactor || !buffer_new(map_bh)) return;
  u32 per_fs_block = 1u << sdio->blkfactor;
  u32 blocks = static_cast<u32>(sdio->block_in_file & (per_fs_block - 1));
  if (!blocks) return;
  if (end) blocks = per_fs_block - blocks;
  if (submit_page_section(d, sdio, zero_page(), 0, blocks << sdio->blkbits, sdio->next_block_for_io, map_bh))
    return;
  sdio->next_block_for_io += blocks;
}

// ---- Walking the user pages and the file's blocks ---------------------------------------

int dio_refill_pages(dio* d, dio_submit* sdio) {
  u32 nr = sdio->total_pages - sdio->curr_page;
  if (nr > DIO_PAGES) nr = DIO_PAGES;
  int ret = get_user_pages_fast(sdio->curr_user_address, static_cast<int>(nr), d->rw == READ, d->pages);
  if (ret == 0) ret = -EFAULT;
  if (ret < 0 && sdio->blocks_available && (d->rw & IOF_WRITE)) {
    // Blocks are mapped already: write zeros into them rather than leave
    // stale data, and report the fault once they are used up.
    if (!d->page_errors) d->page_errors = ret;
    page* z = zero_page();
    page_cache_get(z);
    d->pages[0] = z;
    sdio->head = 0;
    sdio->tail = 1;
    return 0;
  }
  if (ret < 0) return ret;
  sdio->curr_user_address += static_cast<u32>(ret) * PAGE_SIZE;
  sdio->curr_page += static_cast<u32>(ret);
  sdio->head = 0;
  sdio->tail = static_cast<u32>(ret);
  return 0;
}

page* dio_get_page(dio* d, dio_submit* sdio, int* err) {
  if (sdio->head == sdio->tail) {
    *err = dio_refill_pages(d, sdio);
    if (*err) return nullptr;
  }
  return d->pages[sdio->head++];
}

// Releases the pinned pages that were not used.
void dio_cleanup(dio* d, dio_submit* sdio) {
  while (sdio->head < sdio->tail) page_cache_release(d->pages[sdio->head++]);
}

// Maps the next blocks of the segment, as many as the file system can
// report in one run.
int get_more_blocks(dio* d, dio_submit* sdio, buffer_head* map_bh) {
  if (d->page_errors) return d->page_errors;
  inode* ino = d->inode;
  u64 fs_startblk = sdio->block_in_file >> sdio->blkfactor;
  u64 fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
  map_bh->b_state = 0;
  map_bh->b_size = static_cast<u32>((fs_endblk - fs_startblk + 1) << ino->i_blkbits);
  int create = d->rw & IOF_WRITE;
  if ((d->flags & DIOF_SKIP_HOLES) &&
      sdio->block_in_file < static_cast<u64>(i_size_read(ino)) >> sdio->blkbits)
    create = 0;
  int ret = sdio->get_block(ino, fs_startblk, map_bh, create);
  d->private_ = map_bh->b_private;
  return ret;
}

// Takes a fresh mapping into use; false when it is a hole.
bool dio_use_mapping(dio_submit* sdio, buffer_head* map_bh, u32 i_blkbits) {
  if (!buffer_mapped(map_bh)) return false;
  sdio->blocks_available = map_bh->b_size >> sdio->blkbits;
  sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
  if (buffer_new(map_bh)) {
    // Freshly allocated blocks may still have metadata buffers cached.
    for (u32 i = 0; i < map_bh->b_size >> i_blkbits; ++i)
      unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
  }
  if (sdio->blkfactor) {
    u64 remainder = sdio->block_in_file & ((1u << sdio->blkfactor) - 1);
    if (!buffer_new(map_bh)) sdio->next_block_for_io += remainder;
    sdio->blocks_available -= remainder;
  }
  return true;
}

// One segment: page by page, block by block. A hole ends a write with
// -ENOTBLK (the rest goes through the cache) and reads as zeros.
int do_direct_IO(dio* d, dio_submit* sdio, buffer_head* map_bh) {
  const u32 blkbits = sdio->blkbits;
  const u32 blocks_per_page = PAGE_SIZE >> blkbits;
  u32 block_in_page = sdio->first_block_in_page;
  while (sdio->block_in_file < sdio->final_block_in_request) {
    int ret = 0;
    page* pg = dio_get_page(d, sdio, &ret);
    if (!pg) return ret;
    while (block_in_page < blocks_per_page) {
      if (!sdio->blocks_available) {
        ret = get_more_blocks(d, sdio, map_bh);
        if (ret) {
          page_cache_release(pg);
          return ret;
        }
        dio_use_mapping(sdio, map_bh, d->inode->i_blkbits);
      }
      if (!buffer_mapped(map_bh)) {
        if (d->rw & IOF_WRITE) {
          page_cache_release(pg);
          return -ENOTBLK;
        }
        // Beyond the end of the file the read stops; inside it a hole
        // reads as zeros.
        u64 size_blocks = (static_cast<u64>(i_size_read(d->inode)) + (1u << blkbits) - 1) >> blkbits;
        if (sdio->block_in_file >= size_blocks) {
          page_cache_release(pg);
          return 0;
        }
        memset(static_cast<u8*>(page_address(pg)) + (block_in_page << blkbits), 0, 1u << blkbits);
        sdio->block_in_file++;
        block_in_page++;
      } else {
        if (sdio->blkfactor && !sdio->start_zero_done) dio_zero_block(d, sdio, false, map_bh);
        u64 chunk = sdio->blocks_available;
        u32 room = (PAGE_SIZE - (block_in_page << blkbits)) >> blkbits;
        if (chunk > room) chunk = room;
        u64 left = sdio->final_block_in_request - sdio->block_in_file;
        if (chunk > left) chunk = left;
        BUG_ON(chunk == 0);
        if (chunk == sdio->blocks_available) sdio->boundary = buffer_boundary(map_bh);
        ret = submit_page_section(d, sdio, pg, block_in_page << blkbits, static_cast<u32>(chunk) << blkbits,
                                  sdio->next_block_for_io, map_bh);
        if (ret) {
          page_cache_release(pg);
          return ret;
        }
        sdio->next_block_for_io += chunk;
        sdio->block_in_file += chunk;
        block_in_page += static_cast<u32>(chunk);
        sdio->blocks_available -= chunk;
      }
      if (sdio->block_in_file == sdio->final_block_in_request) break;
    }
    page_cache_release(pg);  // the pin's reference
    block_in_page = 0;
  }
  return 0;
}

// The unit of the request: the inode's block size, or the device's
// logical block size when the request is not aligned to that; -EINVAL when
// it is not aligned to either.
int dio_block_bits(inode* ino, block_device* bdev, const iovec* iov, s64 offset, unsigned long nr_segs, u32* bits,
                   s64* end) {
  u32 blkbits = ino->i_blkbits;
  u32 mask = (1u << blkbits) - 1;
  auto use_device_blocks = [&]() {
    if (bdev) blkbits = block_bits(bdev_logical_block_size(bdev));
    mask = (1u << blkbits) - 1;
  };
  if (offset & mask) {
    use_device_blocks();
    if (offset & mask) return -EINVAL;
  }
  *end = offset;
  for (unsigned long seg = 0; seg < nr_segs; ++seg) {
    *end += iov[seg].iov_len;
    if ((iov[seg].iov_base | iov[seg].iov_len) & mask) {
      use_device_blocks();
      if ((iov[seg].iov_base | iov[seg].iov_len) & mask) return -EINVAL;
    }
  }
  *bits = blkbits;
  return 0;
}

// Pages the request touches, the first estimate of bio sizes.
int dio_pages_estimate(const iovec* iov, unsigned long nr_segs, bool partial_fs_blocks) {
  int pages = partial_fs_blocks ? 2 : 0;
  for (unsigned long seg = 0; seg < nr_segs; ++seg) {
    u64 addr = iov[seg].iov_base;
    pages += static_cast<int>(((addr + iov[seg].iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT));
  }
  return pages;
}

void dio_start_segment(dio_submit* sdio, const iovec* seg) {
  u32 user_addr = seg->iov_base;
  u32 bytes = seg->iov_len;
  sdio->size += bytes;
  sdio->first_block_in_page = (user_addr & ~PAGE_MASK) >> sdio->blkbits;
  sdio->final_block_in_request = sdio->block_in_file + (bytes >> sdio->blkbits);
  sdio->head = sdio->tail = 0;
  sdio->curr_page = 0;
  sdio->total_pages = 0;
  if (u32 in_page = user_addr & ~PAGE_MASK) {
    u32 first = PAGE_SIZE - in_page < bytes ? PAGE_SIZE - in_page : bytes;
    sdio->total_pages++;
    bytes -= first;
  }
  sdio->total_pages += (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
  sdio->curr_user_address = user_addr;
}

}  // namespace

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* inode, block_device* bdev, const iovec* iov, s64 offset,
                             unsigned long nr_segs, get_block_t get_block, dio_iodone_t* end_io,
                             dio_submit_t* submit_io, int flags) {
  if (rw & IOF_WRITE) rw = WRITE_ODIRECT;
  u32 blkbits = 0;
  s64 end = offset;
  int err = dio_block_bits(inode, bdev, iov, offset, nr_segs, &blkbits, &end);
  if (err) return err;
  if (rw == READ && end == offset) return 0;

  auto* d = static_cast<dio*>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
  if (!d) return -ENOMEM;
  // The page batch is filled before it is read.
  memset(d, 0, offsetof(dio, pages));
  d->flags = flags;
  if ((flags & DIOF_LOCKING) && rw == READ) {
    mutex_lock(&inode->i_mutex);
    err = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
    if (err) {
      mutex_unlock(&inode->i_mutex);
      kmem_cache_free(dio_cache, d);
      return err;
    }
  }
  atomic_inc(&inode->i_dio_count);
  // A write that extends the file waits, so that the size is not raised
  // before the data are on disk.
  d->is_async = !is_sync_kiocb(iocb) && !((rw & IOF_WRITE) && end > i_size_read(inode));
  d->inode = inode;
  d->rw = rw;
  d->end_io = end_io;
  d->iocb = iocb;
  d->i_size = i_size_read(inode);
  spin_lock_init(&d->bio_lock);
  d->refcount = 1;

  dio_submit sdio{};
  buffer_head map_bh{};
  sdio.blkbits = blkbits;
  sdio.blkfactor = inode->i_blkbits - blkbits;
  sdio.block_in_file = static_cast<u64>(offset) >> blkbits;
  sdio.get_block = get_block;
  sdio.submit_io = submit_io;
  sdio.final_block_in_bio = NO_BLOCK;
  sdio.next_block_for_io = NO_BLOCK;
  sdio.pages_in_io = dio_pages_estimate(iov, nr_segs, sdio.blkfactor != 0);

  blk_plug plug;
  blk_start_plug(&plug);
  ssize_t ret = 0;
  for (unsigned long seg = 0; seg < nr_segs; ++seg) {
    dio_start_segment(&sdio, &iov[seg]);
    ret = do_direct_IO(d, &sdio, &map_bh);
    d->result += static_cast<s32>(iov[seg].iov_len -
                                  ((sdio.final_block_in_request - sdio.block_in_file) << blkbits));
    if (ret) {
      dio_cleanup(d, &sdio);
      break;
    }
  }
  // A hole in a write: the caller writes the rest through the cache.
  if (ret == -ENOTBLK) ret = 0;
  dio_zero_block(d, &sdio, true, &map_bh);
  if (sdio.cur_page) {
    int err2 = dio_send_cur_page(d, &sdio, &map_bh);
    if (!ret) ret = err2;
    dio_drop_cur_page(&sdio);
  }
  if (sdio.bio_) dio_bio_submit(d, &sdio);
  blk_finish_plug(&plug);
  dio_cleanup(d, &sdio);  // a short read at the end of the file leaves some
  if (rw == READ && (flags & DIOF_LOCKING)) mutex_unlock(&inode->i_mutex);

  if (d->is_async && ret == 0 && d->result && (rw == READ || static_cast<u32>(d->result) == sdio.size))
    ret = -EIOCBQUEUED;
  if (ret != -EIOCBQUEUED) dio_await_completion(d);

  u32 lock_flags = spin_lock_irqsave(&d->bio_lock);
  bool last = --d->refcount == 0;
  spin_unlock_irqrestore(&d->bio_lock, lock_flags);
  if (last) {
    ret = dio_complete(d, offset, ret, false);
    kmem_cache_free(dio_cache, d);
  } else {
    BUG_ON(ret != -EIOCBQUEUED);
  }
  return ret;
}

void dio_end_io(bio* b, int error) {
  auto* d = static_cast<dio*>(b->bi_private);
  if (d->is_async) dio_bio_end_aio(b, error);
  else dio_bio_end_io(b, error);
}

int dio_init() {
  if (!dio_cache) dio_cache = kmem_cache_create("dio", sizeof(dio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(dio_init);

}  // namespace zelvo
