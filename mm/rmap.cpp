// Anonymous families (anon_vma) and their links to areas, the page
// bookkeeping of mapping and unmapping a page, and the walks from a page
// to the entries that map it: ageing, unmapping for reclaim, munlock.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <asm/tlbflush.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/slab.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "mmap_internal.h"

namespace zelvo {

kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

namespace {

// Runs once per object when slab memory becomes objects: the cache is type
// stable, so an anon_vma is set up once and stays one.
void anon_vma_ctor(void* data) {
  auto* anon = static_cast<struct anon_vma*>(data);
  init_rwsem(&anon->rwsem);
  atomic_set(&anon->refcount, 0);
  anon->rb_root = rb_root{};
}

struct anon_vma* anon_vma_alloc() {
  auto* anon = static_cast<struct anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
  if (anon) {
    atomic_set(&anon->refcount, 1);
    anon->root = anon;
  }
  return anon;
}

void anon_vma_free(struct anon_vma* anon) {
  // A reader that locked the root without a reference is waited for.
  if (rwsem_is_locked(&anon->root->rwsem)) {
    down_write(&anon->root->rwsem);
    up_write(&anon->root->rwsem);
  }
  kmem_cache_free(anon_vma_cachep, anon);
}

anon_vma_chain* chain_alloc(gfp_t gfp) {
  return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}
void chain_free(anon_vma_chain* avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void chain_link(vm_area_struct* vma, anon_vma_chain* avc, struct anon_vma* anon) {
  avc->vma = vma;
  avc->anon_vma = anon;
  list_add(&avc->same_vma, &vma->anon_vma_chain);
  anon_vma_interval_tree_insert(avc, &anon->rb_root);
}

// Holds the root of the family being walked, switching roots as needed.
struct root_lock {
  struct anon_vma* held = nullptr;
  void take(struct anon_vma* root) {
    if (root == held) return;
    if (held) {
      WARN_ON_ONCE(true);
      up_write(&held->rwsem);
    }
    held = root;
    down_write(&root->rwsem);
  }
  void release() {
    if (held) up_write(&held->rwsem);
    held = nullptr;
  }
};

}  // namespace

void anon_vma_init() {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0, SLAB_DESTROY_BY_RCU | SLAB_PANIC,
                                      anon_vma_ctor);
  anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_PANIC, nullptr);
}

int anon_vma_prepare(vm_area_struct* vma) {
  if (vma->anon_vma) return 0;
  anon_vma_chain* avc = chain_alloc(GFP_KERNEL);
  if (!avc) return -ENOMEM;
  struct anon_vma* anon = find_mergeable_anon_vma(vma);
  struct anon_vma* allocated = nullptr;
  if (!anon) {
    anon = allocated = anon_vma_alloc();
    if (!anon) {
      chain_free(avc);
      return -ENOMEM;
    }
  }
  mm_struct* mm = vma->vm_mm;
  down_write(&anon->root->rwsem);
  spin_lock(&mm->page_table_lock);
  if (!vma->anon_vma) {
    vma->anon_vma = anon;
    chain_link(vma, avc, anon);
    allocated = nullptr;
    avc = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  up_write(&anon->root->rwsem);
  if (allocated) put_anon_vma(allocated);
  if (avc) chain_free(avc);
  return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src) {
  root_lock lock;
  // Oldest first, so that dst's list comes out newest first like src's.
  for (list_head* pos = src->anon_vma_chain.prev; pos != &src->anon_vma_chain; pos = pos->prev) {
    anon_vma_chain* pavc = list_entry(pos, anon_vma_chain, same_vma);
    struct anon_vma* anon = pavc->anon_vma;
    anon_vma_chain* avc = chain_alloc(__GFP_NOWARN);
    if (!avc) {
      lock.release();
      avc = chain_alloc(GFP_KERNEL);
      if (!avc) {
        unlink_anon_vmas(dst);
        return -ENOMEM;
      }
    }
    lock.take(anon->root);
    chain_link(dst, avc, anon);
  }
  lock.release();
  return 0;
}

int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma) {
  if (!pvma->anon_vma) return 0;
  if (anon_vma_clone(vma, pvma)) return -ENOMEM;
  struct anon_vma* anon = anon_vma_alloc();
  anon_vma_chain* avc = anon ? chain_alloc(GFP_KERNEL) : nullptr;
  if (!avc) {
    if (anon) put_anon_vma(anon);
    unlink_anon_vmas(vma);
    return -ENOMEM;
  }
  anon->root = pvma->anon_vma->root;
  atomic_inc(&anon->root->refcount);
  vma->anon_vma = anon;
  down_write(&anon->root->rwsem);
  chain_link(vma, avc, anon);
  up_write(&anon->root->rwsem);
  return 0;
}

void unlink_anon_vmas(vm_area_struct* vma) {
  root_lock lock;
  // Pass 1: unlink every chain from its tree; chains whose anon_vma is left
  // without links stay listed for pass 2, which may free the records.
  for (list_head *pos = vma->anon_vma_chain.next, *n = pos->next; pos != &vma->anon_vma_chain;
       pos = n, n = pos->next) {
    anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
    struct anon_vma* anon = avc->anon_vma;
    lock.take(anon->root);
    anon_vma_interval_tree_remove(avc, &anon->rb_root);
    if (RB_EMPTY_ROOT(&anon->rb_root)) continue;
    list_del(&avc->same_vma);
    chain_free(avc);
  }
  lock.release();
  // Pass 2, newest first: a root is dropped after the members using it.
  for (list_head *pos = vma->anon_vma_chain.next, *n = pos->next; pos != &vma->anon_vma_chain;
       pos = n, n = pos->next) {
    anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_vma);
    chain_free(avc);
  }
  vma->anon_vma = nullptr;
}

void __put_anon_vma(struct anon_vma* anon) {
  struct anon_vma* root = anon->root;
  if (root != anon && atomic_dec_return(&root->refcount) == 0) anon_vma_free(root);
  anon_vma_free(anon);
}

void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, u32 address, int exclusive) {
  if (__atomic_add_fetch(&pg->_mapcount, 1, __ATOMIC_RELAXED) != 0) return;
  __inc_zone_page_state(pg, NR_ANON_PAGES);
  BUG_ON(!vma->anon_vma);
  if (PageAnon(pg)) return;
  struct anon_vma* anon = exclusive ? vma->anon_vma : vma->anon_vma->root;
  pg->mapping = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(anon) + PAGE_MAPPING_ANON);
  pg->index = linear_page_index(vma, address);
}

void page_add_anon_rmap(page* pg, vm_area_struct* vma, u32 address) { do_page_add_anon_rmap(pg, vma, address, 0); }

// The page goes on the active anonymous list, or on the unevictable list
// in a locked area.
void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, u32 address) {
  BUG_ON(!vma->anon_vma);
  set_page_flag(pg, PG_swapbacked);
  pg->_mapcount = 0;
  __inc_zone_page_state(pg, NR_ANON_PAGES);
  pg->mapping = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(vma->anon_vma) + PAGE_MAPPING_ANON);
  pg->index = linear_page_index(vma, address);
  if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED) {
    if (!test_page_flag(pg, PG_mlocked)) {
      set_page_flag(pg, PG_mlocked);
      inc_zone_page_state(pg, NR_MLOCK);
      count_vm_event(UNEVICTABLE_PGMLOCKED);
    }
    add_page_to_unevictable_list(pg);
  } else {
    lru_cache_add_lru(pg, LRU_ACTIVE_ANON);
  }
}

void page_add_file_rmap(page* pg) {
  if (__atomic_add_fetch(&pg->_mapcount, 1, __ATOMIC_RELAXED) == 0) inc_zone_page_state(pg, NR_FILE_MAPPED);
}

void page_remove_rmap(page* pg) {
  bool anon = PageAnon(pg);
  if (__atomic_sub_fetch(&pg->_mapcount, 1, __ATOMIC_RELAXED) >= 0) return;
  if (anon) __dec_zone_page_state(pg, NR_ANON_PAGES);
  else dec_zone_page_state(pg, NR_FILE_MAPPED);
  // The last mapping is gone: no locked area maps the page any more.
  if (test_page_flag(pg, PG_mlocked)) clear_page_mlock(pg);
}

void page_move_anon_rmap(page* pg, vm_area_struct* vma, u32) {
  pg->mapping = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(vma->anon_vma) + PAGE_MAPPING_ANON);
}

// Clears the accessed bit of an entry (the hardware valid bit with it, so
// that the next access faults and sets it again); whether it was set.
bool ptep_clear_flush_young(vm_area_struct* vma, u32 address, pte_t* ptep) {
  if (!pte_young(*ptep)) return false;
  set_pte(ptep, pte_mkold(*ptep));
  flush_tlb_page(vma, address);
  return true;
}

bool ptep_set_access_flags(vm_area_struct* vma, u32 address, pte_t* ptep, pte_t entry, int) {
  if (*ptep == entry) return false;
  set_pte(ptep, entry);
  flush_tlb_page(vma, address);
  return true;
}

pte_t ptep_clear_flush(vm_area_struct* vma, u32 address, pte_t* ptep) {
  pte_t old = *ptep;
  pte_clear(ptep);
  flush_tlb_page(vma, address);
  return old;
}

// The directory entries of the two-level tables only ever name page
// tables, never a huge page: reaching these is a kernel bug.
int pmdp_set_access_flags(vm_area_struct*, u32, pgd_t*, pgd_t, int) { BUG(); }
int pmdp_clear_flush_young(vm_area_struct*, u32, pgd_t*) { BUG(); }

namespace {

// Takes a reference on the anon_vma unless its last one is already gone.
bool get_anon_vma_not_zero(struct anon_vma* anon) {
  int count = atomic_read(&anon->refcount);
  while (count) {
    int seen = atomic_cmpxchg(&anon->refcount, count, count + 1);
    if (seen == count) return true;
    count = seen;
  }
  return false;
}

// The anon_vma of a mapped anonymous page, read once: the mapping word may
// change under an unlocked caller.
struct anon_vma* mapped_anon_vma(page* pg) {
  uintptr_t m = reinterpret_cast<uintptr_t>(__atomic_load_n(&pg->mapping, __ATOMIC_RELAXED));
  if ((m & 3) != PAGE_MAPPING_ANON || !page_mapped(pg)) return nullptr;
  return reinterpret_cast<struct anon_vma*>(m - PAGE_MAPPING_ANON);
}

}  // namespace

pte_t* __page_check_address(page* pg, mm_struct* mm, u32 address, spinlock** ptlp, int sync) {
  pte_t* ptep = pte_offset(mm->pgd, address);
  // Without sync an absent entry is not worth the lock.
  if (!ptep || (!sync && !pte_is_present(*ptep))) return nullptr;
  spinlock* ptl = &mm->page_table_lock;
  spin_lock(ptl);
  if (pte_is_present(*ptep) && pte_frame(*ptep) == page_to_pfn(pg)) {
    *ptlp = ptl;
    return ptep;
  }
  spin_unlock(ptl);
  return nullptr;
}

struct anon_vma* page_get_anon_vma(page* pg) {
  rcu_read_lock();
  struct anon_vma* anon = mapped_anon_vma(pg);
  if (anon && !get_anon_vma_not_zero(anon)) anon = nullptr;
  // Unmapped meanwhile: the anon_vma may be on its way out.
  if (anon && !page_mapped(pg)) {
    put_anon_vma(anon);
    anon = nullptr;
  }
  rcu_read_unlock();
  return anon;
}

struct anon_vma* page_lock_anon_vma_read(page* pg) {
  rcu_read_lock();
  struct anon_vma* anon = mapped_anon_vma(pg);
  if (!anon) {
    rcu_read_unlock();
    return nullptr;
  }
  struct anon_vma* root = __atomic_load_n(&anon->root, __ATOMIC_RELAXED);
  if (down_read_trylock(&root->rwsem)) {
    // Freeing waits for the lock, so the record stays while it is held.
    if (!page_mapped(pg)) {
      up_read(&root->rwsem);
      anon = nullptr;
    }
    rcu_read_unlock();
    return anon;
  }
  // Sleeping needs a reference to keep the record.
  if (!get_anon_vma_not_zero(anon)) {
    rcu_read_unlock();
    return nullptr;
  }
  if (!page_mapped(pg)) {
    rcu_read_unlock();
    put_anon_vma(anon);
    return nullptr;
  }
  rcu_read_unlock();
  down_read(&anon->root->rwsem);
  if (atomic_dec_return(&anon->refcount) == 0) {
    // The last reference: nobody else can reach it, so it goes now.
    up_read(&anon->root->rwsem);
    __put_anon_vma(anon);
    return nullptr;
  }
  return anon;
}

void page_unlock_anon_vma_read(struct anon_vma* anon) { up_read(&anon->root->rwsem); }

namespace {

// Calls one(vma, address) for each area that may map pg at its linear
// address: an anonymous page's family under its root's lock, a file page's
// linear areas under the mapping's i_mmap_mutex. Stops at the first
// non-zero result, or before the next area once done() holds.
template <typename F, typename D> int rmap_walk(page* pg, F one, D done) {
  u32 index = pg->index;
  int ret = 0;
  if (PageAnon(pg)) {
    struct anon_vma* anon = page_lock_anon_vma_read(pg);
    if (!anon) return 0;
    for (anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&anon->rb_root, index, index); avc && !ret && !done();
         avc = anon_vma_interval_tree_iter_next(avc, index, index)) {
      vm_area_struct* vma = avc->vma;
      u32 addr = vma_address(pg, vma);
      if (addr >= vma->vm_start && addr < vma->vm_end) ret = one(vma, addr);
    }
    page_unlock_anon_vma_read(anon);
    return ret;
  }
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping) return 0;
  mutex_lock(&mapping->i_mmap_mutex);
  for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, index, index); vma && !ret && !done();
       vma = vma_interval_tree_iter_next(vma, index, index)) {
    u32 addr = vma_address(pg, vma);
    if (addr >= vma->vm_start && addr < vma->vm_end) ret = one(vma, addr);
  }
  mutex_unlock(&mapping->i_mmap_mutex);
  return ret;
}


// A locked area maps the page: it stays resident and is marked mlocked
// again. mmap_sem ranks above the locks held here, so it is only tried; if
// it is busy the area may be changing, and the caller tries again later.
int keep_in_locked_area(page* pg, vm_area_struct* vma) {
  rw_semaphore* sem = &vma->vm_mm->mmap_sem;
  if (!down_read_trylock(sem)) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  if (vma->vm_flags & VM_LOCKED) {
    mlock_vma_page(pg);
    ret = SWAP_MLOCK;
  }
  up_read(sem);
  return ret;
}

// Takes pg out of one area's page table: an anonymous page leaves its
// swap entry behind (it must be in the swap cache), a file page nothing,
// since its fault finds it again in the page cache.
int try_to_unmap_one(page* pg, vm_area_struct* vma, u32 address, u32 flags) {
  mm_struct* mm = vma->vm_mm;
  spinlock* ptl;
  pte_t* ptep = __page_check_address(pg, mm, address, &ptl, 0);
  if (!ptep) return SWAP_AGAIN;
  if (!(flags & TTU_IGNORE_MLOCK)) {
    if (vma->vm_flags & VM_LOCKED) {
      spin_unlock(ptl);
      return keep_in_locked_area(pg, vma);
    }
    if (TTU_ACTION(flags) == TTU_MUNLOCK) {
      spin_unlock(ptl);
      return SWAP_AGAIN;
    }
  }
  // Used since it was last looked at: keep it.
  if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, ptep)) {
    spin_unlock(ptl);
    return SWAP_FAIL;
  }
  bool anon = PageAnon(pg);
  swap_entry entry = page_swap_entry(pg);
  if (anon && (!PageSwapCache(pg) || swap_duplicate(entry) < 0)) {
    spin_unlock(ptl);
    return SWAP_FAIL;
  }
  flush_cache_page(vma, address, page_to_pfn(pg));
  pte_t pteval = ptep_clear_flush(vma, address, ptep);
  if (pte_dirty(pteval)) set_page_dirty(pg);
  update_hiwater_rss(mm);
  if (anon) {
    spin_lock(&mmlist_lock);
    if (list_empty(&mm->swap_mm_link)) list_add(&mm->swap_mm_link, &init_mm.swap_mm_link);
    spin_unlock(&mmlist_lock);
    dec_mm_counter(mm, MM_ANONPAGES);
    inc_mm_counter(mm, MM_SWAPENTS);
    set_pte(ptep, swp_entry_to_pte(entry));
  } else {
    dec_mm_counter(mm, MM_FILEPAGES);
  }
  page_remove_rmap(pg);
  put_page(pg);
  spin_unlock(ptl);
  return SWAP_AGAIN;
}

// Runs try_to_unmap_one over the areas until one gives another answer than
// SWAP_AGAIN or the page is mapped no more.
int unmap_walk(page* pg, u32 flags) {
  return rmap_walk(
      pg,
      [&](vm_area_struct* vma, u32 addr) {
        int r = try_to_unmap_one(pg, vma, addr, flags);
        return r == SWAP_AGAIN ? 0 : r;
      },
      [&] { return !page_mapped(pg); });
}

}  // namespace

// Whether a locked area still maps the (locked, isolated) page: if one
// does, the page is mlocked again.
int try_to_munlock(page* pg) { return unmap_walk(pg, TTU_MUNLOCK) == SWAP_MLOCK ? SWAP_MLOCK : SWAP_AGAIN; }

u32* mm_find_pmd(mm_struct* mm, u32 address) {
  u32* dir = pgd_offset(mm->pgd, address);
  return pgd_none(*dir) ? nullptr : dir;
}

int page_mapped_in_vma(page* pg, vm_area_struct* vma) {
  u32 address = vma_address(pg, vma);
  if (address < vma->vm_start || address >= vma->vm_end) return 0;
  spinlock* ptl;
  if (!__page_check_address(pg, vma->vm_mm, address, &ptl, 1)) return 0;
  spin_unlock(ptl);
  return 1;
}

// Where an area maps a page, or -EFAULT: an anonymous page only in areas
// of its own anon_vma family, a file page only in linear areas of its file.
u32 page_address_in_vma(page* pg, vm_area_struct* vma) {
  if (struct anon_vma* anon = page_anon_vma(pg)) {
    if (!vma->anon_vma || vma->anon_vma->root != anon->root) return static_cast<u32>(-EFAULT);
  } else if (pg->mapping && (!vma->vm_file || vma->vm_file->f_mapping != pg->mapping ||
                             (vma->vm_flags & VM_NONLINEAR))) {
    return static_cast<u32>(-EFAULT);
  }
  u32 addr = vma_address(pg, vma);
  if (addr < vma->vm_start || addr >= vma->vm_end) return static_cast<u32>(-EFAULT);
  return addr;
}

int page_referenced_one(page* pg, vm_area_struct* vma, u32 address, int* mapcount, u32* vm_flags) {
  spinlock* ptl;
  pte_t* ptep = __page_check_address(pg, vma->vm_mm, address, &ptl, 0);
  if (!ptep) return 0;
  // A locked area keeps the page: no need to look further.
  if (vma->vm_flags & VM_LOCKED) {
    spin_unlock(ptl);
    *mapcount = 0;
    *vm_flags |= VM_LOCKED;
    return 0;
  }
  // Sequentially read areas do not count their accesses.
  bool young = ptep_clear_flush_young(vma, address, ptep) && !(vma->vm_flags & VM_SEQ_READ);
  spin_unlock(ptl);
  --*mapcount;
  if (!young) return 0;
  *vm_flags |= vma->vm_flags;
  return 1;
}

int page_referenced(page* pg, int is_locked, u32* vm_flags) {
  *vm_flags = 0;
  if (!page_mapped(pg) || !page_rmapping(pg)) return 0;
  // A file page's walk needs it locked; busy, it counts as used.
  bool we_locked = false;
  if (!PageAnon(pg) && !is_locked) {
    if (!trylock_page(pg)) return 1;
    we_locked = true;
  }
  int budget = pg->_mapcount + 1;
  int referenced = 0;
  rmap_walk(
      pg,
      [&](vm_area_struct* vma, u32 addr) {
        referenced += page_referenced_one(pg, vma, addr, &budget, vm_flags);
        return 0;
      },
      [&] { return budget <= 0; });
  if (we_locked) unlock_page(pg);
  return referenced;
}

int try_to_unmap(page* pg, u32 flags) {
  BUG_ON(!PageLocked(pg));
  int ret = unmap_walk(pg, flags);
  if (ret == SWAP_MLOCK) return ret;
  if (!PageAnon(pg) && page_mapped(pg) && (ret == 0 || ret == SWAP_AGAIN)) {
    if (address_space* mapping = page_mapping_cache(pg)) ret = try_to_unmap_nonlinear(pg, mapping, flags, ret);
    if (ret == SWAP_MLOCK) return ret;
  }
  if (!page_mapped(pg)) return SWAP_SUCCESS;
  return ret ? ret : SWAP_AGAIN;
}

}  // namespace zelvo
