// Buffer I/O: one buffer as one bio, reads and writes of buffer arrays, the
// completions with their error messages, dirtying, the dirty metadata
// buffers an inode's fsync must write, and single-buffer writes.
#include <zelvo/buffer_head.h>

#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/capability.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "buffer_internal.h"

namespace zelvo {

namespace {

// Serialises the completions of one page's whole-page I/O.
spinlock page_update_lock;

bool quiet_error(buffer_head* bh) {
  if (bh_test(bh, BHF_QUIET)) return true;
  return !__printk_ratelimit("quiet_error");
}

void buffer_io_error(buffer_head* bh) {
  char name[BDEVNAME_SIZE];
  printk(KERN_ERR "Buffer I/O error on device %s, logical block %llu\n", bdevname(bh->b_bdev, name),
         static_cast<unsigned long long>(bh->b_blocknr));
}

void lost_page_write(buffer_head* bh) {
  char name[BDEVNAME_SIZE];
  printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, name));
}

void end_bio_bh_io_sync(bio* b, int error) {
  auto* bh = static_cast<buffer_head*>(b->bi_private);
  if (error == -EOPNOTSUPP) bio_set_flag(b, BIOS_EOPNOTSUPP);
  if (bio_flagged(b, BIOS_QUIET)) bh_set(bh, BHF_QUIET);
  bh->b_end_io(bh, bio_flagged(b, BIOS_UPTODATE) ? 1 : 0);
  bio_put(b);
}

// True when no other buffer of the ring still carries bit; clears bit in
// bh and unlocks it under the page's completion lock.
bool last_async_buffer(buffer_head* bh, u32 bit, bool* all_uptodate) {
  u32 flags = spin_lock_irqsave(&page_update_lock);
  bh_clear(bh, bit);
  unlock_buffer(bh);
  bool last = true;
  *all_uptodate = true;
  buffer_head* tmp = bh;
  do {
    if (!buffer_uptodate(tmp)) *all_uptodate = false;
    if (bh_test(tmp, bit)) {
      BUG_ON(!buffer_locked(tmp));
      last = false;
      break;
    }
    tmp = tmp->b_next_in_page;
  } while (tmp != bh);
  spin_unlock_irqrestore(&page_update_lock, flags);
  return last;
}

}  // namespace

int submit_bh(u32 rw, buffer_head* bh) {
  BUG_ON(!buffer_locked(bh));
  BUG_ON(!buffer_mapped(bh));
  BUG_ON(!bh->b_end_io);
  BUG_ON(buffer_delay(bh));
  BUG_ON(buffer_unwritten(bh));
  if (bh_test_set(bh, BHF_REQUESTED) && (rw & IOF_WRITE)) bh_clear(bh, BHF_WRITE_ERROR);

  bio* b = bio_alloc(GFP_NOIO, 1);
  b->bi_sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
  b->bi_bdev = bh->b_bdev;
  b->bi_io_vec[0].bv_page = bh->b_page;
  b->bi_io_vec[0].bv_len = bh->b_size;
  b->bi_io_vec[0].bv_offset = offset_in_page(bh->b_data);
  b->bi_vcnt = 1;
  b->bi_idx = 0;
  b->bi_size = bh->b_size;
  b->bi_end_io = end_bio_bh_io_sync;
  b->bi_private = bh;

  // A block that runs past the end of the device is cut to the sectors
  // that remain; a read leaves zeros in the rest of the buffer.
  u64 dev_sectors = static_cast<u64>(i_size_read(bh->b_bdev->bd_inode)) >> SECTOR_SHIFT;
  if (dev_sectors && b->bi_sector < dev_sectors && bio_end_sector(b) > dev_sectors) {
    u32 keep = static_cast<u32>(dev_sectors - b->bi_sector) << SECTOR_SHIFT;
    if (!(rw & IOF_WRITE)) {
      memset(bh->b_data + keep, 0, bh->b_size - keep);
      flush_dcache_page(bh->b_page);
    }
    b->bi_size = keep;
    b->bi_io_vec[0].bv_len = keep;
  }

  bio_get(b);
  submit_bio(rw, b);
  int ret = bio_flagged(b, BIOS_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
  bio_put(b);
  return ret;
}

void ll_rw_block(u32 rw, int nr, buffer_head* bhs[]) {
  for (int i = 0; i < nr; ++i) {
    buffer_head* bh = bhs[i];
    if (!trylock_buffer(bh)) continue;
    if (rw == WRITE) {
      if (bh_test_clear(bh, BHF_DIRTY)) {
        bh->b_end_io = end_buffer_write_sync;
        get_bh(bh);
        submit_bh(WRITE, bh);
        continue;
      }
    } else if (!buffer_uptodate(bh)) {
      bh->b_end_io = end_buffer_read_sync;
      get_bh(bh);
      submit_bh(rw, bh);
      continue;
    }
    unlock_buffer(bh);
  }
}

void end_buffer_read_nobh(buffer_head* bh, int uptodate) {
  if (uptodate) set_buffer_uptodate(bh);
  else clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

void end_buffer_read_sync(buffer_head* bh, int uptodate) {
  end_buffer_read_nobh(bh, uptodate);
  put_bh(bh);
}

void end_buffer_write_sync(buffer_head* bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    if (!quiet_error(bh)) {
      buffer_io_error(bh);
      lost_page_write(bh);
    }
    bh_set(bh, BHF_WRITE_ERROR);
    clear_buffer_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

void end_buffer_async_read(buffer_head* bh, int uptodate) {
  BUG_ON(!bh_test(bh, BHF_ASYNC_READ));
  page* pg = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    clear_buffer_uptodate(bh);
    if (!quiet_error(bh)) buffer_io_error(bh);
    SetPageError(pg);
  }
  bool all_uptodate;
  if (!last_async_buffer(bh, BHF_ASYNC_READ, &all_uptodate)) return;
  if (all_uptodate && !PageError(pg)) SetPageUptodate(pg);
  unlock_page(pg);
}

void end_buffer_async_write(buffer_head* bh, int uptodate) {
  BUG_ON(!bh_test(bh, BHF_ASYNC_WRITE));
  page* pg = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    if (!quiet_error(bh)) {
      buffer_io_error(bh);
      lost_page_write(bh);
    }
    if (pg->mapping) mapping_set_error(page_mapping_cache(pg), -EIO);
    bh_set(bh, BHF_WRITE_ERROR);
    clear_buffer_uptodate(bh);
    SetPageError(pg);
  }
  bool all_uptodate;
  if (!last_async_buffer(bh, BHF_ASYNC_WRITE, &all_uptodate)) return;
  end_page_writeback(pg);
}

void mark_buffer_async_write_endio(buffer_head* bh, bh_end_io_t handler) {
  bh->b_end_io = handler;
  bh_set(bh, BHF_ASYNC_WRITE);
}

void mark_buffer_async_write(buffer_head* bh) { mark_buffer_async_write_endio(bh, end_buffer_async_write); }

// ---- Dirtying ----

void mark_buffer_dirty(buffer_head* bh) {
  WARN_ON_ONCE(!buffer_uptodate(bh));
  if (buffer_dirty(bh)) {
    smp_mb();
    if (buffer_dirty(bh)) return;
  }
  // Only the first dirtying of buffer and page does the page's accounting.
  if (!bh_test_set(bh, BHF_DIRTY)) __set_page_dirty_nobuffers(bh->b_page);
}

int __set_page_dirty_buffers(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping) return !TestSetPageDirty(pg);
  spin_lock(&mapping->private_lock);
  if (page_has_buffers(pg)) {
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    do {
      bh_set(bh, BHF_DIRTY);
      bh = bh->b_next_in_page;
    } while (bh != head);
  }
  bool newly = !PageDirty(pg);
  spin_unlock(&mapping->private_lock);
  if (!newly) return 0;
  return __set_page_dirty_nobuffers(pg);
}

// ---- Associated buffers ----

void __remove_assoc_queue(buffer_head* bh) {
  list_del_init(&bh->b_assoc_link);
  WARN_ON(!bh->b_assoc_mapping);
  if (buffer_write_io_error(bh) && bh->b_assoc_mapping) mapping_set_error(bh->b_assoc_mapping, -EIO);
  bh->b_assoc_mapping = nullptr;
}

void mark_buffer_dirty_inode(buffer_head* bh, inode* inode) {
  address_space* mapping = inode->i_mapping;
  address_space* buffer_mapping = page_mapping_cache(bh->b_page);
  mark_buffer_dirty(bh);
  if (!mapping->private_data) mapping->private_data = buffer_mapping;
  else BUG_ON(mapping->private_data != buffer_mapping);
  if (!bh->b_assoc_mapping) {
    spin_lock(&buffer_mapping->private_lock);
    list_move_tail(&bh->b_assoc_link, &mapping->private_list);
    bh->b_assoc_mapping = mapping;
    spin_unlock(&buffer_mapping->private_lock);
  }
}

int inode_has_buffers(inode* inode) { return !list_empty(&inode->i_data.private_list); }

void invalidate_inode_buffers(inode* inode) {
  if (!inode_has_buffers(inode)) return;
  address_space* mapping = &inode->i_data;
  auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(&mapping->private_list))
    __remove_assoc_queue(list_entry(mapping->private_list.next, buffer_head, b_assoc_link));
  spin_unlock(&buffer_mapping->private_lock);
}

int remove_inode_buffers(inode* inode) {
  if (!inode_has_buffers(inode)) return 1;
  address_space* mapping = &inode->i_data;
  auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
  int ret = 1;
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(&mapping->private_list)) {
    buffer_head* bh = list_entry(mapping->private_list.next, buffer_head, b_assoc_link);
    if (buffer_dirty(bh)) {
      ret = 0;
      break;
    }
    __remove_assoc_queue(bh);
  }
  spin_unlock(&buffer_mapping->private_lock);
  return ret;
}

int sync_mapping_buffers(address_space* mapping) {
  auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
  if (!buffer_mapping || list_empty(&mapping->private_list)) return 0;
  spinlock* lock = &buffer_mapping->private_lock;
  list_head tmp;
  INIT_LIST_HEAD(&tmp);
  blk_plug plug;
  blk_start_plug(&plug);
  int err = 0;
  spin_lock(lock);
  while (!list_empty(&mapping->private_list)) {
    buffer_head* bh = list_entry(mapping->private_list.next, buffer_head, b_assoc_link);
    address_space* owner = bh->b_assoc_mapping;
    __remove_assoc_queue(bh);
    // Seen dirty here if mark_buffer_dirty_inode dirtied it meanwhile.
    smp_mb();
    if (buffer_dirty(bh) || buffer_locked(bh)) {
      list_add(&bh->b_assoc_link, &tmp);
      bh->b_assoc_mapping = owner;
      if (buffer_dirty(bh)) {
        get_bh(bh);
        spin_unlock(lock);
        write_dirty_buffer(bh, WRITE_SYNC);
        brelse(bh);
        spin_lock(lock);
      }
    }
  }
  spin_unlock(lock);
  blk_finish_plug(&plug);
  spin_lock(lock);
  while (!list_empty(&tmp)) {
    buffer_head* bh = list_entry(tmp.prev, buffer_head, b_assoc_link);
    get_bh(bh);
    address_space* owner = bh->b_assoc_mapping;
    __remove_assoc_queue(bh);
    smp_mb();
    if (buffer_dirty(bh)) {
      list_add(&bh->b_assoc_link, &owner->private_list);
      bh->b_assoc_mapping = owner;
    }
    spin_unlock(lock);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    brelse(bh);
    spin_lock(lock);
  }
  spin_unlock(lock);
  // Writes others started on listed buffers are waited for too.
  int err2 = 0;
  spin_lock(lock);
restart:
  for (list_head* p = mapping->private_list.prev; p != &mapping->private_list; p = p->prev) {
    buffer_head* bh = list_entry(p, buffer_head, b_assoc_link);
    if (buffer_locked(bh)) {
      get_bh(bh);
      spin_unlock(lock);
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) err2 = -EIO;
      brelse(bh);
      spin_lock(lock);
      goto restart;
    }
  }
  spin_unlock(lock);
  return err ? err : err2;
}

// ---- Single buffers ----

void write_dirty_buffer(buffer_head* bh, u32 rw) {
  lock_buffer(bh);
  if (!bh_test_clear(bh, BHF_DIRTY)) {
    unlock_buffer(bh);
    return;
  }
  bh->b_end_io = end_buffer_write_sync;
  get_bh(bh);
  submit_bh(rw, bh);
}

int __sync_dirty_buffer(buffer_head* bh, u32 rw) {
  WARN_ON(__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) < 1);
  lock_buffer(bh);
  if (!bh_test_clear(bh, BHF_DIRTY)) {
    unlock_buffer(bh);
    return 0;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_write_sync;
  int ret = submit_bh(rw, bh);
  wait_on_buffer(bh);
  if (!ret && !buffer_uptodate(bh)) ret = -EIO;
  return ret;
}

int sync_dirty_buffer(buffer_head* bh) { return __sync_dirty_buffer(bh, WRITE_SYNC); }

void write_boundary_block(block_device* bdev, u64 block, u32 size) {
  buffer_head* bh = __find_get_block(bdev, block + 1, size);
  if (!bh) return;
  if (buffer_dirty(bh)) ll_rw_block(WRITE, 1, &bh);
  brelse(bh);
}

void unmap_underlying_metadata(block_device* bdev, u64 block) {
  inode* bd_inode = bdev->bd_inode;
  address_space* mapping = bd_inode->i_mapping;
  u64 index = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
  if (index > 0xffffffffull) return;
  page* pg = find_get_page(mapping, static_cast<u32>(index));
  if (!pg) return;
  buffer_head* found = nullptr;
  spin_lock(&mapping->private_lock);
  if (page_has_buffers(pg)) {
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    do {
      if (buffer_mapped(bh) && bh->b_blocknr == block) {
        found = bh;
        get_bh(bh);
        break;
      }
      bh = bh->b_next_in_page;
    } while (bh != head);
  }
  spin_unlock(&mapping->private_lock);
  page_cache_release(pg);
  if (!found) return;
  clear_buffer_dirty(found);
  wait_on_buffer(found);
  bh_clear(found, BHF_REQUESTED);
  __brelse(found);
}

s32 sys_bdflush(s32 func, s32) {
  static int msg_count;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (msg_count < 5) {
    msg_count++;
    printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", get_current()->comm);
    printk(KERN_INFO "Fix your initscripts?\n");
  }
  if (func == 1) do_exit(0);
  return 0;
}

}  // namespace zelvo
