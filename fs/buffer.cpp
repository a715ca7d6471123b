// Buffer heads: the records and their accounting, attaching them to pages,
// looking device blocks up (a small per-CPU cache of recent buffers, then
// the device's page cache), creating and reading them, the buffer lock,
// and detaching them so that a page can be freed.
#include <zelvo/buffer_head.h>

#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <asm/traps.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#include "buffer_internal.h"

namespace zelvo {

int buffer_heads_over_limit;
u32 max_buffer_heads;

namespace {

kmem_cache* bh_cachep;

constexpr int BH_LRU_SIZE = 8;
buffer_head* bh_lrus[NR_CPUS][BH_LRU_SIZE];

struct bh_accounting_t {
  int nr;
  u32 ratelimit;
};
bh_accounting_t bh_accounting[NR_CPUS];

// Sums the per-CPU counts on every 4097th allocation or free of a CPU.
void recalc_bh_state() {
  bh_accounting_t* acct = &bh_accounting[smp_processor_id()];
  if (acct->ratelimit++ < 4096) return;
  acct->ratelimit = 0;
  long total = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) total += bh_accounting[cpu].nr;
  buffer_heads_over_limit = static_cast<unsigned long>(total) > max_buffer_heads;
}

address_space* page_owner_mapping(page* pg) { return page_mapping_cache(pg); }

void free_more_memory() {
  wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
  yield();
}

int lock_buffer_sleep(u32*) {
  io_schedule();
  return 0;
}

}  // namespace

void attach_page_buffers(page* pg, buffer_head* head) {
  page_cache_get(pg);
  set_page_flag(pg, PG_private);
  set_page_private(pg, reinterpret_cast<unsigned long>(head));
}

buffer_head* link_ring(buffer_head* head) {
  buffer_head* tail = head;
  while (tail->b_next_in_page) tail = tail->b_next_in_page;
  tail->b_next_in_page = head;
  return tail;
}

// Other owners of a page's private data (UBIFS's budget mark) set the
// private flag without a buffer ring behind it.
bool page_has_buffers(const page* pg) { return PagePrivate(pg) && pg->private_; }

buffer_head* page_buffers(page* pg) {
  BUG_ON(!page_has_buffers(pg));
  return reinterpret_cast<buffer_head*>(pg->private_);
}

void buffer_init() {
  if (bh_cachep) return;
  bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
  max_buffer_heads = static_cast<u32>((nr_free_buffer_pages() * 10) / 100) * 64;
}

buffer_head* alloc_buffer_head(gfp_t gfp) {
  if (!bh_cachep) buffer_init();
  auto* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO));
  if (!bh) return nullptr;
  INIT_LIST_HEAD(&bh->b_assoc_link);
  bh_accounting[smp_processor_id()].nr++;
  recalc_bh_state();
  return bh;
}

void free_buffer_head(buffer_head* bh) {
  BUG_ON(!list_empty(&bh->b_assoc_link));
  kmem_cache_free(bh_cachep, bh);
  bh_accounting[smp_processor_id()].nr--;
  recalc_bh_state();
}

void init_buffer(buffer_head* bh, bh_end_io_t end_io, void* priv) {
  bh->b_end_io = end_io;
  bh->b_private = priv;
}

void set_bh_page(buffer_head* bh, page* pg, u32 offset) {
  BUG_ON(offset >= PAGE_SIZE);
  bh->b_page = pg;
  bh->b_data = static_cast<u8*>(page_address(pg)) + offset;
}

buffer_head* alloc_page_buffers(page* pg, u32 size, int retry) {
  for (;;) {
    buffer_head* head = nullptr;
    bool failed = false;
    for (s32 offset = static_cast<s32>(PAGE_SIZE - size); offset >= 0; offset -= static_cast<s32>(size)) {
      buffer_head* bh = alloc_buffer_head(GFP_NOFS);
      if (!bh) {
        failed = true;
        break;
      }
      bh->b_next_in_page = head;
      bh->b_blocknr = ~0ull;
      bh->b_size = size;
      set_bh_page(bh, pg, static_cast<u32>(offset));
      init_buffer(bh, nullptr, nullptr);
      head = bh;
    }
    if (!failed) return head;
    while (head) {
      buffer_head* next = head->b_next_in_page;
      free_buffer_head(head);
      head = next;
    }
    if (!retry) return nullptr;
    free_more_memory();
  }
}

void create_empty_buffers(page* pg, u32 blocksize, u32 bits) {
  buffer_head* head = alloc_page_buffers(pg, blocksize, 1);
  for (buffer_head* bh = head; bh; bh = bh->b_next_in_page) bh->b_state |= bits;
  link_ring(head);
  address_space* mapping = page_owner_mapping(pg);
  if (mapping) spin_lock(&mapping->private_lock);
  buffer_head* bh = head;
  do {
    if (PageDirty(pg)) bh_set(bh, BHF_DIRTY);
    if (PageUptodate(pg)) set_buffer_uptodate(bh);
    bh = bh->b_next_in_page;
  } while (bh != head);
  attach_page_buffers(pg, head);
  if (mapping) spin_unlock(&mapping->private_lock);
}

buffer_head* create_page_buffers(page* pg, inode* inode, u32 bits) {
  BUG_ON(!PageLocked(pg));
  if (!page_has_buffers(pg)) create_empty_buffers(pg, 1u << inode->i_blkbits, bits);
  return page_buffers(pg);
}

void touch_buffer(buffer_head* bh) { mark_page_accessed(bh->b_page); }

// ---- The buffer lock ----

void __lock_buffer(buffer_head* bh) {
  out_of_line_wait_on_bit_lock(&bh->b_state, BHF_LOCKED, lock_buffer_sleep, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head* bh) { unlock_buffer_clearing(bh, 0); }

void unlock_buffer_clearing(buffer_head* bh, u32 bits) {
  __atomic_fetch_and(&bh->b_state, ~(bits | (1u << BHF_LOCKED)), __ATOMIC_SEQ_CST);
  smp_mb__after_atomic();
  wake_up_bit(&bh->b_state, BHF_LOCKED);
}

void __wait_on_buffer(buffer_head* bh) {
  out_of_line_wait_on_bit(&bh->b_state, BHF_LOCKED, lock_buffer_sleep, TASK_UNINTERRUPTIBLE);
}

// ---- Lookup ----

namespace {

// The device's page cache, by the page its current block size puts the
// block in; the buffer's size is not compared.
buffer_head* find_get_block_slow(block_device* bdev, u64 block) {
  inode* bd_inode = bdev->bd_inode;
  address_space* mapping = bd_inode->i_mapping;
  u64 index64 = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
  if (index64 > 0xffffffffull) return nullptr;
  page* pg = find_get_page(mapping, static_cast<u32>(index64));
  if (!pg) return nullptr;
  buffer_head* ret = nullptr;
  spin_lock(&mapping->private_lock);
  if (page_has_buffers(pg)) {
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    bool all_mapped = true;
    do {
      if (!buffer_mapped(bh)) all_mapped = false;
      else if (bh->b_blocknr == block) {
        ret = bh;
        get_bh(bh);
        break;
      }
      bh = bh->b_next_in_page;
    } while (bh != head);
    if (!ret && all_mapped) {
      char name[BDEVNAME_SIZE];
      printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", static_cast<unsigned long long>(block),
             static_cast<unsigned long long>(head->b_blocknr));
      printk("b_state=0x%08x, b_size=%u\n", head->b_state, head->b_size);
      printk("device %s blocksize: %d\n", bdevname(bdev, name), 1 << bd_inode->i_blkbits);
    }
  }
  spin_unlock(&mapping->private_lock);
  page_cache_release(pg);
  return ret;
}

buffer_head* lookup_bh_lru(block_device* bdev, u64 block, u32 size) {
  buffer_head* ret = nullptr;
  u32 flags = arch_local_irq_save();
  buffer_head** lru = bh_lrus[smp_processor_id()];
  for (int i = 0; i < BH_LRU_SIZE; ++i) {
    buffer_head* bh = lru[i];
    if (bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == size) {
      for (int j = i; j > 0; --j) lru[j] = lru[j - 1];
      lru[0] = bh;
      get_bh(bh);
      ret = bh;
      break;
    }
  }
  arch_local_irq_restore(flags);
  return ret;
}

void bh_lru_install(buffer_head* bh) {
  buffer_head* evictee = nullptr;
  u32 flags = arch_local_irq_save();
  buffer_head** lru = bh_lrus[smp_processor_id()];
  if (lru[0] != bh) {
    buffer_head* fresh[BH_LRU_SIZE] = {};
    get_bh(bh);
    fresh[0] = bh;
    int out = 1;
    for (int in = 0; in < BH_LRU_SIZE; ++in) {
      buffer_head* old = lru[in];
      if (!old) continue;
      if (old == bh) {
        put_bh(old);
      } else if (out < BH_LRU_SIZE) {
        fresh[out++] = old;
      } else {
        evictee = old;
      }
    }
    for (int i = 0; i < BH_LRU_SIZE; ++i) lru[i] = fresh[i];
  }
  arch_local_irq_restore(flags);
  if (evictee) __brelse(evictee);
}

void invalidate_bh_lru(void*) {
  buffer_head** lru = bh_lrus[smp_processor_id()];
  for (int i = 0; i < BH_LRU_SIZE; ++i) {
    brelse(lru[i]);
    lru[i] = nullptr;
  }
}

bool has_bh_in_lru(int cpu, void*) {
  for (int i = 0; i < BH_LRU_SIZE; ++i)
    if (bh_lrus[cpu][i]) return true;
  return false;
}

}  // namespace

buffer_head* __find_get_block(block_device* bdev, u64 block, u32 size) {
  buffer_head* bh = lookup_bh_lru(bdev, block, size);
  if (!bh) {
    bh = find_get_block_slow(bdev, block);
    if (bh) bh_lru_install(bh);
  }
  if (bh) touch_buffer(bh);
  return bh;
}

void invalidate_bh_lrus() { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL); }

namespace {

// Gives the page at index buffers of size, mapped to the device blocks they
// cover; false when memory or busy buffers of another size are in the way.
bool grow_dev_page(block_device* bdev, u32 index, u32 size, u32 sizebits) {
  inode* bd_inode = bdev->bd_inode;
  address_space* mapping = bd_inode->i_mapping;
  gfp_t gfp = (mapping_gfp_mask(mapping) & ~__GFP_FS) | __GFP_MOVABLE;
  page* pg = find_or_create_page(mapping, index, gfp);
  if (!pg) return false;
  BUG_ON(!PageLocked(pg));
  bool ok = true;
  if (page_has_buffers(pg) && page_buffers(pg)->b_size != size && !try_to_free_buffers(pg)) ok = false;
  buffer_head* fresh = nullptr;
  if (ok && !page_has_buffers(pg)) {
    fresh = alloc_page_buffers(pg, size, 0);
    if (!fresh) ok = false;
  }
  if (ok) {
    s64 dev_size = i_size_read(bd_inode);
    u64 end = dev_size ? static_cast<u64>(dev_size) >> __builtin_ctz(size) : ~0ull;
    spin_lock(&mapping->private_lock);
    if (fresh) {
      link_ring(fresh);
      attach_page_buffers(pg, fresh);
    }
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    u64 block = static_cast<u64>(index) << sizebits;
    do {
      if (!buffer_mapped(bh)) {
        init_buffer(bh, nullptr, nullptr);
        bh->b_bdev = bdev;
        bh->b_blocknr = block;
        if (PageUptodate(pg)) set_buffer_uptodate(bh);
        if (block < end) set_buffer_mapped(bh);
      }
      block++;
      bh = bh->b_next_in_page;
    } while (bh != head);
    spin_unlock(&mapping->private_lock);
  }
  unlock_page(pg);
  page_cache_release(pg);
  return ok;
}

}  // namespace

buffer_head* __getblk(block_device* bdev, u64 block, u32 size) {
  buffer_head* bh = __find_get_block(bdev, block, size);
  if (bh) return bh;
  blkdev_queue* q = bdev_get_queue(bdev);
  u32 lbs = q ? queue_logical_block_size(q) : 0;
  if (!lbs) lbs = 512;
  if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE || (size % lbs)) {
    printk(KERN_ERR "getblk(): invalid block size %d requested\n", static_cast<int>(size));
    printk(KERN_ERR "logical block size: %d\n", static_cast<int>(lbs));
    dump_stack();
    return nullptr;
  }
  for (;;) {
    bh = __find_get_block(bdev, block, size);
    if (bh) return bh;
    u32 sizebits = 0;
    while ((size << sizebits) < PAGE_SIZE) sizebits++;
    u64 index = block >> sizebits;
    if (index > 0xffffffffull) {
      char name[BDEVNAME_SIZE];
      printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
             static_cast<unsigned long long>(block), bdevname(bdev, name));
      return nullptr;
    }
    if (!grow_dev_page(bdev, static_cast<u32>(index), size, sizebits)) {
      free_more_memory();
      continue;
    }
    s64 dev_size = i_size_read(bdev->bd_inode);
    u64 end = dev_size ? static_cast<u64>(dev_size) >> __builtin_ctz(size) : ~0ull;
    if (block >= end) return nullptr;
  }
}

buffer_head* __bread(block_device* bdev, u64 block, u32 size) {
  buffer_head* bh = __getblk(bdev, block, size);
  if (!bh || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return bh;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  brelse(bh);
  return nullptr;
}

void __breadahead(block_device* bdev, u64 block, u32 size) {
  buffer_head* bh = __getblk(bdev, block, size);
  if (!bh) return;
  ll_rw_block(READA, 1, &bh);
  brelse(bh);
}

int bh_uptodate_or_lock(buffer_head* bh) {
  if (buffer_uptodate(bh)) return 1;
  lock_buffer(bh);
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 1;
  }
  return 0;
}

int bh_submit_read(buffer_head* bh) {
  BUG_ON(!buffer_locked(bh));
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

void __brelse(buffer_head* bh) {
  if (__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED)) {
    put_bh(bh);
    return;
  }
  WARN(true, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(buffer_head* bh) {
  clear_buffer_dirty(bh);
  if (bh->b_assoc_mapping) {
    address_space* buffer_mapping = page_owner_mapping(bh->b_page);
    spin_lock(&buffer_mapping->private_lock);
    list_del_init(&bh->b_assoc_link);
    bh->b_assoc_mapping = nullptr;
    spin_unlock(&buffer_mapping->private_lock);
  }
  __brelse(bh);
}

// ---- Detaching ----

namespace {

bool buffer_busy(const buffer_head* bh) {
  return __atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) ||
         (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) & ((1u << BHF_DIRTY) | (1u << BHF_LOCKED)));
}

// Detaches the ring when no buffer is in use; the ring's head, or null.
buffer_head* drop_buffers(page* pg) {
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (buffer_write_io_error(bh) && pg->mapping) mapping_set_error(page_owner_mapping(pg), -EIO);
    bh = bh->b_next_in_page;
  } while (bh != head);
  do {
    if (buffer_busy(bh)) return nullptr;
    bh = bh->b_next_in_page;
  } while (bh != head);
  do {
    if (bh->b_assoc_mapping) __remove_assoc_queue(bh);
    bh = bh->b_next_in_page;
  } while (bh != head);
  clear_page_flag(pg, PG_private);
  set_page_private(pg, 0);
  page_cache_release(pg);
  return head;
}

}  // namespace

int try_to_free_buffers(page* pg) {
  BUG_ON(!PageLocked(pg));
  if (PageWriteback(pg)) return 0;
  // Private data that is no buffer ring is not ours to free.
  if (!page_has_buffers(pg)) return !page_has_private(pg);
  address_space* mapping = page_owner_mapping(pg);
  buffer_head* head;
  if (!mapping) {
    head = drop_buffers(pg);
  } else {
    spin_lock(&mapping->private_lock);
    head = drop_buffers(pg);
    // Buffers written by hand leave a clean page even if it was marked dirty.
    if (head) cancel_dirty_page(pg, PAGE_SIZE);
    spin_unlock(&mapping->private_lock);
  }
  if (!head) return 0;
  buffer_head* bh = head;
  do {
    buffer_head* next = bh->b_next_in_page;
    free_buffer_head(bh);
    bh = next;
  } while (bh != head);
  return 1;
}

u64 generic_block_bmap(address_space* mapping, u64 block, get_block_t get_block) {
  inode* inode = mapping->host;
  buffer_head tmp{};
  tmp.b_size = 1u << inode->i_blkbits;
  get_block(inode, block, &tmp, 0);
  return tmp.b_blocknr;
}

// ---- Blocks of a super block's device ----

buffer_head* sb_bread(super_block* sb, u64 block) { return __bread(sb->s_bdev, block, sb->s_blocksize); }
buffer_head* sb_getblk(super_block* sb, u64 block) { return __getblk(sb->s_bdev, block, sb->s_blocksize); }
buffer_head* sb_find_get_block(super_block* sb, u64 block) {
  return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}
void sb_breadahead(super_block* sb, u64 block) { __breadahead(sb->s_bdev, block, sb->s_blocksize); }

}  // namespace zelvo
