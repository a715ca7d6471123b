// The inode cache: allocation, the hash that finds an inode by super block
// and number, references, the per-super-block LRU of unused inodes and
// eviction.
#include <zelvo/fsnotify.h>
#include <zelvo/block_dev.h>
#include <zelvo/blkdev.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cdev.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "inode_internal.h"

namespace zelvo {

u32 ihash_entries;
inodes_stat_t inodes_stat;

const inode_operations empty_iops = {};
const file_operations empty_fops = {};

namespace {

constexpr u32 GOLDEN_RATIO_PRIME = 0x9e370001u;

hlist_head* inode_hashtable;
u32 i_hash_mask;
u32 i_hash_shift;
spinlock inode_hash_lock;
kmem_cache* inode_cachep;

int nr_inodes[NR_CPUS];
int nr_unused[NR_CPUS];

void this_cpu_add(int* counters, int delta) {
  u32 flags = arch_local_irq_save();
  counters[smp_processor_id()] += delta;
  arch_local_irq_restore(flags);
}

int sum_counters(const int* counters) {
  int sum = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) sum += counters[cpu];
  return sum > 0 ? sum : 0;
}

hlist_head* inode_bucket(super_block* sb, u32 hashval) {
  u32 s = static_cast<u32>(reinterpret_cast<uintptr_t>(sb));
  u32 t = (hashval * s) ^ ((hashval + GOLDEN_RATIO_PRIME) >> 5);
  t = (t ^ ((t ^ GOLDEN_RATIO_PRIME) >> i_hash_shift)) & i_hash_mask;
  return inode_hashtable + t;
}

// Sleeps until an inode that is being freed is gone; the caller holds the
// hash lock and the inode's lock and searches again afterwards.
void wait_on_freeing_inode(inode* inode) {
  waitqueue_head* wq = bit_waitqueue(&inode->i_state, __I_NEW);
  wait_bit_queue wb;
  init_waitqueue_entry(&wb.wait, get_current());
  wb.wait.func = wake_bit_function;
  wb.key = {&inode->i_state, __I_NEW};
  prepare_to_wait(wq, &wb.wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
  schedule();
  finish_wait(wq, &wb.wait);
  spin_lock(&inode_hash_lock);
}

void wait_on_inode_new(inode* inode) {
  if (__atomic_load_n(&inode->i_state, __ATOMIC_ACQUIRE) & I_NEW)
    out_of_line_wait_on_bit(&inode->i_state, __I_NEW, inode_wait, TASK_UNINTERRUPTIBLE);
}

// Finds an inode of sb in the chain that matches; takes a reference, or
// returns null. Waits for inodes that are being freed and searches again.
template <typename Match> inode* find_in_chain(super_block* sb, hlist_head* head, Match match) {
repeat:
  inode* found;
  hlist_for_each_entry(found, head, i_hash) {
    spin_lock(&found->i_lock);
    if (found->i_sb != sb || !match(found)) {
      spin_unlock(&found->i_lock);
      continue;
    }
    if (found->i_state & (I_FREEING | I_WILL_FREE)) {
      wait_on_freeing_inode(found);
      goto repeat;
    }
    __iget(found);
    spin_unlock(&found->i_lock);
    return found;
  }
  return nullptr;
}

inode* alloc_inode(super_block* sb) {
  inode* inode = sb->s_op->alloc_inode ? sb->s_op->alloc_inode(sb)
                                       : static_cast<zelvo::inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
  if (!inode) return nullptr;
  if (inode_init_always(sb, inode)) {
    if (sb->s_op->destroy_inode)
      sb->s_op->destroy_inode(inode);
    else
      kmem_cache_free(inode_cachep, inode);
    return nullptr;
  }
  return inode;
}

void i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(inode_cachep, i);
}

void destroy_inode(inode* inode) {
  BUG_ON(!list_empty(&inode->i_lru));
  __destroy_inode(inode);
  if (inode->i_sb->s_op->destroy_inode)
    inode->i_sb->s_op->destroy_inode(inode);
  else
    call_rcu(&inode->i_rcu, i_callback);
}

void inode_lru_list_del_locked(inode* inode) {
  super_block* sb = inode->i_sb;
  spin_lock(&sb->s_inode_lru_lock);
  if (!list_empty(&inode->i_lru)) {
    list_del_init(&inode->i_lru);
    sb->s_nr_inodes_unused--;
    this_cpu_add(nr_unused, -1);
  }
  spin_unlock(&sb->s_inode_lru_lock);
}

void inode_sb_list_del(inode* inode) {
  if (list_empty(&inode->i_sb_list)) return;
  spin_lock(&inode_sb_list_lock);
  list_del_init(&inode->i_sb_list);
  spin_unlock(&inode_sb_list_lock);
}

// Takes an inode in the freeing state, off the LRU, out of the cache.
void evict(inode* inode) {
  const super_operations* op = inode->i_sb->s_op;
  BUG_ON(!(inode->i_state & I_FREEING));
  BUG_ON(!list_empty(&inode->i_lru));
  if (!list_empty(&inode->i_wb_list)) inode_wb_list_del(inode);
  inode_sb_list_del(inode);
  if (op->evict_inode) {
    op->evict_inode(inode);
  } else {
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);
  }
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) bd_forget(inode);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev) cd_forget(inode);
  // Marks die with their inode.
  __fsnotify_inode_delete(inode);
  remove_inode_hash(inode);
  spin_lock(&inode->i_lock);
  wake_up_bit(&inode->i_state, __I_NEW);
  BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
  spin_unlock(&inode->i_lock);
  destroy_inode(inode);
}

void dispose_list(list_head* head) {
  while (!list_empty(head)) {
    inode* i = list_entry(head->next, inode, i_lru);
    list_del_init(&i->i_lru);
    evict(i);
  }
}

// Puts the inode at the front of its super block's LRU; the caller holds
// the inode's lock.
void inode_lru_list_add(inode* inode) {
  super_block* sb = inode->i_sb;
  spin_lock(&sb->s_inode_lru_lock);
  if (list_empty(&inode->i_lru)) {
    list_add(&inode->i_lru, &sb->s_inode_lru);
    sb->s_nr_inodes_unused++;
    this_cpu_add(nr_unused, 1);
  }
  spin_unlock(&sb->s_inode_lru_lock);
}

// The last reference is gone; the inode's lock is held and released here.
void iput_final(inode* inode) {
  super_block* sb = inode->i_sb;
  WARN_ON(inode->i_state & I_NEW);
  int drop = sb->s_op->drop_inode ? sb->s_op->drop_inode(inode) : (!inode->i_nlink || inode_unhashed(inode));
  if (!drop && (sb->s_flags & MS_ACTIVE)) {
    inode->i_state |= I_REFERENCED;
    inode_add_lru(inode);
    spin_unlock(&inode->i_lock);
    return;
  }
  if (!drop) {
    // The instance is going: the inode would be written back now; with no
    // writeback layer there is nothing dirty to write.
    inode->i_state |= I_WILL_FREE;
    spin_unlock(&inode->i_lock);
    spin_lock(&inode->i_lock);
    WARN_ON(inode->i_state & I_NEW);
    inode->i_state &= ~I_WILL_FREE;
  }
  inode->i_state |= I_FREEING;
  if (!list_empty(&inode->i_lru)) inode_lru_list_del_locked(inode);
  spin_unlock(&inode->i_lock);
  evict(inode);
}

}  // namespace

spinlock inode_sb_list_lock;

void __destroy_inode(inode* inode) {
  if (!inode->i_nlink) {
    WARN_ON(atomic_read(&inode->i_sb->s_remove_count) == 0);
    atomic_dec_return(&inode->i_sb->s_remove_count);
  }
  this_cpu_add(nr_inodes, -1);
}

void free_inode_nonrcu(inode* inode) { kmem_cache_free(inode_cachep, inode); }

int inode_wait(u32*) {
  schedule();
  return 0;
}

void address_space_init_once(address_space* mapping) {
  memset(mapping, 0, sizeof(*mapping));
  INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
  spin_lock_init(&mapping->tree_lock);
  mapping->i_mmap = rb_root{};
  INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
  __mutex_init(&mapping->i_mmap_mutex, "&mapping->i_mmap_mutex", nullptr);
  INIT_LIST_HEAD(&mapping->private_list);
  spin_lock_init(&mapping->private_lock);
}

void inode_init_once(inode* inode) {
  memset(inode, 0, sizeof(*inode));
  INIT_HLIST_NODE(&inode->i_hash);
  INIT_LIST_HEAD(&inode->i_devices);
  INIT_LIST_HEAD(&inode->i_wb_list);
  INIT_LIST_HEAD(&inode->i_lru);
  INIT_LIST_HEAD(&inode->i_sb_list);
  address_space_init_once(&inode->i_data);
  INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
}

int inode_init_always(super_block* sb, inode* inode) {
  inode->i_sb = sb;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_flags = 0;
  atomic_set(&inode->i_count, 1);
  inode->i_op = &empty_iops;
  inode->i_fop = &empty_fops;
  inode->i_nlink = 1;
  inode->i_opflags = 0;
  inode->i_uid = GLOBAL_ROOT_UID;
  inode->i_gid = GLOBAL_ROOT_GID;
  atomic_set(&inode->i_writecount, 0);
  inode->i_size = 0;
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  inode->i_generation = 0;
  inode->i_pipe = nullptr;
  inode->i_rdev = 0;
  inode->dirtied_when = 0;
  spin_lock_init(&inode->i_lock);
  __mutex_init(&inode->i_mutex, "&inode->i_mutex", nullptr);
  atomic_set(&inode->i_dio_count, 0);
  address_space* mapping = &inode->i_data;
  mapping->a_ops = &empty_aops;
  mapping->host = inode;
  mapping->flags = 0;
  mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
  mapping->private_data = nullptr;
  // Pages are accounted and throttled on the device whose flusher writes
  // them back: the super block's block device, when it has one.
  backing_dev_info* bdi = sb->s_bdev ? blk_get_backing_dev_info(sb->s_bdev) : nullptr;
  mapping->bdi = bdi ? bdi : &default_backing_dev_info;
  mapping->writeback_index = 0;
  inode->i_private = nullptr;
  inode->i_mapping = mapping;
  INIT_HLIST_HEAD(&inode->i_dentry);
  inode->i_fsnotify_mask = 0;
  this_cpu_add(nr_inodes, 1);
  return 0;
}

void inode_sb_list_add(inode* inode) {
  spin_lock(&inode_sb_list_lock);
  list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
  spin_unlock(&inode_sb_list_lock);
}

inode* new_inode_pseudo(super_block* sb) {
  inode* inode = alloc_inode(sb);
  if (inode) {
    spin_lock(&inode->i_lock);
    inode->i_state = 0;
    spin_unlock(&inode->i_lock);
  }
  return inode;
}

inode* new_inode(super_block* sb) {
  inode* inode = new_inode_pseudo(sb);
  if (inode) inode_sb_list_add(inode);
  return inode;
}

void __insert_inode_hash(inode* inode, u32 hashval) {
  hlist_head* b = inode_bucket(inode->i_sb, hashval);
  spin_lock(&inode_hash_lock);
  spin_lock(&inode->i_lock);
  hlist_add_head(&inode->i_hash, b);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(inode* inode) {
  spin_lock(&inode_hash_lock);
  spin_lock(&inode->i_lock);
  hlist_del_init(&inode->i_hash);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
}

void unlock_new_inode(inode* inode) {
  spin_lock(&inode->i_lock);
  WARN_ON(!(inode->i_state & I_NEW));
  inode->i_state &= ~I_NEW;
  smp_mb();
  wake_up_bit(&inode->i_state, __I_NEW);
  spin_unlock(&inode->i_lock);
}

namespace {

// The common body of the locked lookups: a cached inode (waited for until
// not new), or a fresh one in the new state that init prepared.
template <typename Match, typename Init>
inode* get_locked(super_block* sb, u32 hashval, Match match, Init init) {
  hlist_head* head = inode_bucket(sb, hashval);
  spin_lock(&inode_hash_lock);
  inode* found = find_in_chain(sb, head, match);
  spin_unlock(&inode_hash_lock);
  if (found) {
    wait_on_inode_new(found);
    return found;
  }
  inode* fresh = alloc_inode(sb);
  if (!fresh) return nullptr;
  spin_lock(&inode_hash_lock);
  found = find_in_chain(sb, head, match);
  if (found) {
    spin_unlock(&inode_hash_lock);
    destroy_inode(fresh);
    wait_on_inode_new(found);
    return found;
  }
  if (!init(fresh)) {
    spin_unlock(&inode_hash_lock);
    destroy_inode(fresh);
    return nullptr;
  }
  spin_lock(&fresh->i_lock);
  fresh->i_state = I_NEW;
  hlist_add_head(&fresh->i_hash, head);
  spin_unlock(&fresh->i_lock);
  inode_sb_list_add(fresh);
  spin_unlock(&inode_hash_lock);
  return fresh;
}

template <typename Match> inode* lookup_cached(super_block* sb, u32 hashval, Match match, bool wait) {
  spin_lock(&inode_hash_lock);
  inode* found = find_in_chain(sb, inode_bucket(sb, hashval), match);
  spin_unlock(&inode_hash_lock);
  if (found && wait) wait_on_inode_new(found);
  return found;
}

// Hashes an inode the caller allocated, unless a live one has the key.
template <typename Match> int insert_locked(inode* inode, u32 hashval, Match match) {
  super_block* sb = inode->i_sb;
  hlist_head* head = inode_bucket(sb, hashval);
  for (;;) {
    zelvo::inode* old = nullptr;
    spin_lock(&inode_hash_lock);
    zelvo::inode* cand;
    hlist_for_each_entry(cand, head, i_hash) {
      if (cand->i_sb != sb || !match(cand)) continue;
      spin_lock(&cand->i_lock);
      if (cand->i_state & (I_FREEING | I_WILL_FREE)) {
        spin_unlock(&cand->i_lock);
        continue;
      }
      old = cand;
      break;
    }
    if (!old) {
      spin_lock(&inode->i_lock);
      inode->i_state |= I_NEW;
      hlist_add_head(&inode->i_hash, head);
      spin_unlock(&inode->i_lock);
      spin_unlock(&inode_hash_lock);
      return 0;
    }
    __iget(old);
    spin_unlock(&old->i_lock);
    spin_unlock(&inode_hash_lock);
    wait_on_inode_new(old);
    if (!inode_unhashed(old)) {
      iput(old);
      return -EBUSY;
    }
    iput(old);
  }
}

}  // namespace

inode* iget_locked(super_block* sb, u32 ino) {
  return get_locked(
      sb, ino, [ino](inode* i) { return i->i_ino == ino; },
      [ino](inode* i) {
        i->i_ino = ino;
        return true;
      });
}

inode* iget5_locked(super_block* sb, u32 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                    void* data) {
  return get_locked(
      sb, hashval, [test, data](inode* i) { return test(i, data) != 0; },
      [set, data](inode* i) { return !set || set(i, data) == 0; });
}

inode* ilookup(super_block* sb, u32 ino) {
  return lookup_cached(sb, ino, [ino](inode* i) { return i->i_ino == ino; }, true);
}

inode* ilookup5_nowait(super_block* sb, u32 hashval, int (*test)(inode*, void*), void* data) {
  return lookup_cached(sb, hashval, [test, data](inode* i) { return test(i, data) != 0; }, false);
}

inode* ilookup5(super_block* sb, u32 hashval, int (*test)(inode*, void*), void* data) {
  return lookup_cached(sb, hashval, [test, data](inode* i) { return test(i, data) != 0; }, true);
}

int insert_inode_locked(inode* inode) {
  u32 ino = inode->i_ino;
  return insert_locked(inode, ino, [ino](zelvo::inode* i) { return i->i_ino == ino; });
}

int insert_inode_locked4(inode* inode, u32 hashval, int (*test)(zelvo::inode*, void*), void* data) {
  return insert_locked(inode, hashval, [test, data](zelvo::inode* i) { return test(i, data) != 0; });
}

namespace {
spinlock iunique_lock;
u32 iunique_counter;

bool ino_in_use(super_block* sb, u32 ino) {
  hlist_head* head = inode_bucket(sb, ino);
  spin_lock(&inode_hash_lock);
  inode* i;
  hlist_for_each_entry(i, head, i_hash) {
    if (i->i_ino == ino && i->i_sb == sb) {
      spin_unlock(&inode_hash_lock);
      return true;
    }
  }
  spin_unlock(&inode_hash_lock);
  return false;
}

constexpr u32 LAST_INO_BATCH = 1024;
u32 last_ino[NR_CPUS];
u32 shared_last_ino;
}  // namespace

u32 iunique(super_block* sb, u32 max_reserved) {
  spin_lock(&iunique_lock);
  u32 res;
  do {
    if (iunique_counter <= max_reserved) iunique_counter = max_reserved + 1;
    res = iunique_counter++;
  } while (ino_in_use(sb, res));
  spin_unlock(&iunique_lock);
  return res;
}

u32 get_next_ino() {
  u32 flags = arch_local_irq_save();
  u32* p = &last_ino[smp_processor_id()];
  u32 res = *p;
  if ((res & (LAST_INO_BATCH - 1)) == 0) res = __atomic_add_fetch(&shared_last_ino, LAST_INO_BATCH, __ATOMIC_RELAXED) - LAST_INO_BATCH;
  *p = ++res;
  arch_local_irq_restore(flags);
  return res;
}

void __iget(inode* inode) { atomic_inc(&inode->i_count); }

void ihold(inode* inode) { WARN_ON(atomic_add_return(1, &inode->i_count) < 2); }

inode* igrab(inode* inode) {
  spin_lock(&inode->i_lock);
  if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
    spin_unlock(&inode->i_lock);
    return nullptr;
  }
  __iget(inode);
  spin_unlock(&inode->i_lock);
  return inode;
}

void iput(inode* inode) {
  if (!inode) return;
  BUG_ON(inode->i_state & I_CLEAR);
  // The decrement to zero happens under the inode's lock, so a lookup
  // holding that lock either sees the reference or sees the inode freeing.
  int c = atomic_read(&inode->i_count);
  while (c > 1) {
    int old = atomic_cmpxchg(&inode->i_count, c, c - 1);
    if (old == c) return;
    c = old;
  }
  spin_lock(&inode->i_lock);
  if (atomic_dec_return(&inode->i_count) != 0) {
    spin_unlock(&inode->i_lock);
    return;
  }
  iput_final(inode);
}

void inode_add_lru(inode* inode) {
  if (!(inode->i_state & (I_DIRTY | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&inode->i_count) &&
      (inode->i_sb->s_flags & MS_ACTIVE))
    inode_lru_list_add(inode);
}

void clear_inode(inode* inode) {
  spin_lock_irq(&inode->i_data.tree_lock);
  BUG_ON(inode->i_data.nrpages);
  spin_unlock_irq(&inode->i_data.tree_lock);
  BUG_ON(!list_empty(&inode->i_data.private_list));
  BUG_ON(!(inode->i_state & I_FREEING));
  BUG_ON(inode->i_state & I_CLEAR);
  inode->i_state = I_FREEING | I_CLEAR;
}

void evict_inodes(super_block* sb) {
  list_head dispose;
  INIT_LIST_HEAD(&dispose);
  spin_lock(&inode_sb_list_lock);
  inode* i;
  list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
    if (atomic_read(&i->i_count)) continue;
    spin_lock(&i->i_lock);
    if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&i->i_lock);
      continue;
    }
    i->i_state |= I_FREEING;
    inode_lru_list_del_locked(i);
    spin_unlock(&i->i_lock);
    list_add(&i->i_lru, &dispose);
  }
  spin_unlock(&inode_sb_list_lock);
  dispose_list(&dispose);
}

int invalidate_inodes(super_block* sb, bool kill_dirty) {
  int busy = 0;
  list_head dispose;
  INIT_LIST_HEAD(&dispose);
  spin_lock(&inode_sb_list_lock);
  inode* i;
  list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
    spin_lock(&i->i_lock);
    if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&i->i_lock);
      continue;
    }
    if ((i->i_state & I_DIRTY && !kill_dirty) || atomic_read(&i->i_count)) {
      spin_unlock(&i->i_lock);
      busy = 1;
      continue;
    }
    i->i_state |= I_FREEING;
    inode_lru_list_del_locked(i);
    spin_unlock(&i->i_lock);
    list_add(&i->i_lru, &dispose);
  }
  spin_unlock(&inode_sb_list_lock);
  dispose_list(&dispose);
  return busy;
}

void prune_icache_sb(super_block* sb, int nr_to_scan) {
  list_head freeable;
  INIT_LIST_HEAD(&freeable);
  spin_lock(&sb->s_inode_lru_lock);
  for (int scanned = 0; scanned <= nr_to_scan && !list_empty(&sb->s_inode_lru); scanned++) {
    inode* i = list_entry(sb->s_inode_lru.prev, inode, i_lru);
    if (!spin_trylock(&i->i_lock)) {
      list_move(&i->i_lru, &sb->s_inode_lru);
      continue;
    }
    if (atomic_read(&i->i_count) || (i->i_state & ~I_REFERENCED)) {
      list_del_init(&i->i_lru);
      spin_unlock(&i->i_lock);
      sb->s_nr_inodes_unused--;
      this_cpu_add(nr_unused, -1);
      continue;
    }
    if (i->i_state & I_REFERENCED) {
      i->i_state &= ~I_REFERENCED;
      list_move(&i->i_lru, &sb->s_inode_lru);
      spin_unlock(&i->i_lock);
      continue;
    }
    // Without a page cache layer an inode holds no pages or buffers here.
    WARN_ON(i->i_state & I_NEW);
    i->i_state |= I_FREEING;
    spin_unlock(&i->i_lock);
    list_move(&i->i_lru, &freeable);
    sb->s_nr_inodes_unused--;
    this_cpu_add(nr_unused, -1);
  }
  spin_unlock(&sb->s_inode_lru_lock);
  dispose_list(&freeable);
}

int get_nr_inodes() { return sum_counters(nr_inodes); }

int get_nr_dirty_inodes() {
  int unused = sum_counters(nr_unused);
  int nr_dirty = get_nr_inodes() - unused;
  return nr_dirty > 0 ? nr_dirty : 0;
}

int get_nr_inodes_unused() { return sum_counters(nr_unused); }

namespace {
int set_ihash_entries(char* str) {
  if (!str) return 0;
  unsigned long v = 0;
  if (kstrtoul(str, 0, &v)) return 0;
  ihash_entries = static_cast<u32>(v);
  return 1;
}
}  // namespace

__setup("ihash_entries=", set_ihash_entries);

namespace {
void init_once(void* obj) { inode_init_once(static_cast<inode*>(obj)); }

void alloc_inode_hash(int flags) {
  inode_hashtable = static_cast<hlist_head*>(alloc_large_system_hash("Inode-cache", sizeof(hlist_head),
                                                                     ihash_entries, 14, flags, &i_hash_shift,
                                                                     &i_hash_mask, 0, 0));
  for (u32 i = 0; i <= i_hash_mask; i++) INIT_HLIST_HEAD(&inode_hashtable[i]);
}
}  // namespace

void inode_init_early() {
  if (!hashdist) alloc_inode_hash(HASH_EARLY);
}

void inode_init() {
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, init_once);
  if (!inode_hashtable) alloc_inode_hash(0);
}

}  // namespace zelvo
