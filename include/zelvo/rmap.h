// Reverse mapping of anonymous pages: each anonymous page points at one
// anon_vma, and each anon_vma keeps an interval tree of links to every area
// that may map its pages. Areas inherited through fork share the parent's
// family, whose root's lock covers all of it.
#pragma once

#include <asm/atomic.h>
#include <asm/pgtable-bits.h>
#include <zelvo/list.h>
#include <zelvo/mm_types.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>

namespace zelvo {

struct anon_vma {
  anon_vma* root;      // the family's root; a root points to itself
  rw_semaphore rwsem;  // only the root's is taken
  atomic_t refcount;   // 1 from creation, 1 per non-root member on the root, pins
  rb_root rb_root;     // interval tree of anon_vma_chain links
};

// One link between one area and one anon_vma.
struct anon_vma_chain {
  vm_area_struct* vma;
  struct anon_vma* anon_vma;
  list_head same_vma;  // in the area's list, newest first
  rb_node rb;
  u32 rb_subtree_last;
};

// Start-up: the "anon_vma" and "anon_vma_chain" caches.
void anon_vma_init();
// The caches anon_vma_init makes.
extern struct kmem_cache* anon_vma_cachep;
extern struct kmem_cache* anon_vma_chain_cachep;

int anon_vma_prepare(vm_area_struct* vma);
int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma);
void unlink_anon_vmas(vm_area_struct* vma);
void __put_anon_vma(struct anon_vma* anon);
inline void put_anon_vma(struct anon_vma* anon) {
  if (atomic_dec_return(&anon->refcount) == 0) __put_anon_vma(anon);
}

// Page-table entry bookkeeping (page-table lock held).
void page_add_anon_rmap(page* pg, vm_area_struct* vma, u32 address);
void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, u32 address, int exclusive);
void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, u32 address);
void page_add_file_rmap(page* pg);
void page_remove_rmap(page* pg);
void page_move_anon_rmap(page* pg, vm_area_struct* vma, u32 address);

// Write-protects every user mapping of a page-cache page and clears the
// dirty bits of their entries; 1 if any entry was dirty.
int page_mkclean(page* pg);

// Results of the reverse-map walks over a page's mappings.
inline constexpr int SWAP_SUCCESS = 0;
inline constexpr int SWAP_AGAIN = 1;
inline constexpr int SWAP_FAIL = 2;
inline constexpr int SWAP_MLOCK = 3;
// How try_to_unmap works: an action in the low byte, flags above it.
inline constexpr u32 TTU_UNMAP = 0;
inline constexpr u32 TTU_MIGRATION = 1;
inline constexpr u32 TTU_MUNLOCK = 2;
inline constexpr u32 TTU_IGNORE_MLOCK = 0x100;   // unmap from locked areas too
inline constexpr u32 TTU_IGNORE_ACCESS = 0x200;  // unmap entries used since the last look too
inline constexpr u32 TTU_IGNORE_HWPOISON = 0x400;
inline constexpr u32 TTU_ACTION(u32 flags) { return flags & 0xff; }
// Looks for a locked area that still maps the (locked, isolated) page: if
// one does, the page is mlocked again and SWAP_MLOCK returned, else
// SWAP_AGAIN.
int try_to_munlock(page* pg);
// An anonymous page's anon_vma pinned by a reference (put_anon_vma), or
// null when the page is not mapped anonymous memory.
struct anon_vma* page_get_anon_vma(page* pg);
// The same with its family's root locked for reading instead of a
// reference; page_unlock_anon_vma_read releases it.
struct anon_vma* page_lock_anon_vma_read(page* pg);
void page_unlock_anon_vma_read(struct anon_vma* anon);
// The entry that maps pg at address in mm, returned with the page-table
// lock held and stored in *ptlp, or null. Without sync, an entry that is
// not present is given up without taking the lock.
pte_t* __page_check_address(page* pg, mm_struct* mm, u32 address, spinlock** ptlp, int sync);
// The page-directory slot of address, or null when it has no page table.
u32* mm_find_pmd(mm_struct* mm, u32 address);
// 1 if the area's page table maps pg where the area would place it.
int page_mapped_in_vma(page* pg, vm_area_struct* vma);
// A stack that exec is still setting up (it marks it read both ways).
inline bool is_vma_temporary_stack(const vm_area_struct* vma) {
  constexpr u32 both = VM_SEQ_READ | VM_RAND_READ;
  return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & both) == both;
}

// The tag of an anonymous page's mapping word.
inline constexpr uintptr_t PAGE_MAPPING_ANON = 1;
inline bool PageAnon(const page* pg) { return reinterpret_cast<uintptr_t>(pg->mapping) & PAGE_MAPPING_ANON; }
// The page's anon_vma, or null (a file page, or both tag bits set).
inline struct anon_vma* page_anon_vma(const page* pg) {
  uintptr_t m = reinterpret_cast<uintptr_t>(pg->mapping);
  if ((m & 3) != PAGE_MAPPING_ANON) return nullptr;
  return reinterpret_cast<struct anon_vma*>(m - PAGE_MAPPING_ANON);
}
// The page's anon_vma or address_space with the tag bits removed, or null.
inline void* page_rmapping(const page* pg) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pg->mapping) & ~uintptr_t{3});
}
inline bool page_mapped(const page* pg) { return pg->_mapcount >= 0; }
// The linear page index of address in the area.
inline u32 linear_page_index(const vm_area_struct* vma, u32 address) {
  return ((address - vma->vm_start) >> 12) + vma->vm_pgoff;
}
// The user address of a page in an area.
inline u32 vma_address(const page* pg, const vm_area_struct* vma) {
  return ((pg->index - vma->vm_pgoff) << 12) + vma->vm_start;
}

// The interval tree of an anon_vma's links, keyed by their areas' page-
// offset ranges [vm_pgoff, vm_pgoff + pages - 1].
void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root);
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, u32 start, u32 last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, u32 start, u32 last);

}  // namespace zelvo
