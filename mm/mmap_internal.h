// What the files of the address-space code share among themselves.
#pragma once

#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/sched.h>

namespace zelvo {

// The user-space limit and the legacy mapping base (a third of it).
inline constexpr u32 USER_SPACE_LIMIT = 0x7fff8000u;
inline constexpr u32 LEGACY_MMAP_BASE = 0x2aaa8000u;

extern kmem_cache* mm_cachep;
// Pages committed to private writable mappings and to tmpfs files.
extern percpu_counter vm_committed_as;


// Recomputes an area's gap and its ancestors' subtree gaps.
void vma_gap_update(vm_area_struct* vma);
void vma_rb_erase(vm_area_struct* vma, rb_root* root);
void vma_rb_insert_public(vm_area_struct* vma, rb_root* root);

// The link slot of a new range [addr, end): the predecessor area, the
// empty child slot and its parent; -ENOMEM when the range overlaps an area.
int find_vma_links(mm_struct* mm, u32 addr, u32 end, vm_area_struct** pprev, rb_node*** rb_link,
                   rb_node** rb_parent);
void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent);
// List and tree only (the caller links the file side).
void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent);
void unlink_file_vma(vm_area_struct* vma);
// A file area's place in its mapping (i_mmap_mutex held): the interval
// tree for a linear area, the tail of the nonlinear list for another.
void vma_file_tree_insert(vm_area_struct* vma, address_space* mapping);
void vma_file_tree_remove(vm_area_struct* vma, address_space* mapping);

// Clears the accessed bit of an entry (the hardware valid bit with it, so
// that the next access faults and sets it again); whether it was set.
bool ptep_clear_flush_young(vm_area_struct* vma, u32 address, pte_t* ptep);
// Stores entry if it differs from the slot's, flushing the address's TLB
// entry; whether it changed.
bool ptep_set_access_flags(vm_area_struct* vma, u32 address, pte_t* ptep, pte_t entry, int dirty);
// Empties the slot and flushes the address's TLB entry; the old entry.
pte_t ptep_clear_flush(vm_area_struct* vma, u32 address, pte_t* ptep);
// Huge directory entries do not exist here: both stop the kernel.
int pmdp_set_access_flags(vm_area_struct* vma, u32 address, pgd_t* pmdp, pgd_t entry, int dirty);
int pmdp_clear_flush_young(vm_area_struct* vma, u32 address, pgd_t* pmdp);

// The nonlinear areas' part of unmapping a locked file page: ret is the
// answer of the linear areas, returned unless this part changes it.
int try_to_unmap_nonlinear(page* pg, address_space* mapping, u32 flags, int ret);

vm_area_struct* vm_area_alloc_zeroed();
void vm_area_free(vm_area_struct* vma);

// Unmaps the pages of detached areas over [start, end) and frees the page
// tables between prev's end and next's start.
void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, u32 start, u32 end);

// The capability hooks of the mapping calls: the commit check (with the
// reserve kept for CAP_SYS_ADMIN) and the lowest address a mapping may use
// without CAP_SYS_RAWIO (-EPERM).
int security_vm_enough_memory_mm(mm_struct* mm, long pages);
int security_mmap_addr(u32 addr);

void mmap_commit_init();

// Areas' limits from the task's resource limits (soft values).
u32 rlimit_as_pages();
u32 rlimit_stack();
u32 rlimit_memlock();
u32 rlimit_data();
inline constexpr u32 RLIM_INFINITY_VALUE = 0x7fffffffu;

// The folded upper page-table levels never hold a bad entry: their checks
// only log one, the way pmd_clear_bad does, and change nothing.
void pgd_clear_bad(u32* dir_entry);
void pud_clear_bad(u32* dir_entry);

// The entry slot of addr with the page-table lock held and stored in
// *ptlp, its page table made if needed; null when that fails.
pte_t* __get_locked_pte(mm_struct* mm, u32 addr, spinlock** ptlp);

// zap_page_range over vma alone, never the areas after it.
void zap_page_range_single(vm_area_struct* vma, u32 start, u32 size, zap_details* details);

}  // namespace zelvo
