// Kernel virtual mappings: named mappings (vm_area records on vmlist, each
// over one reserved interval with a trailing guard page), the vmalloc
// allocation family, vmap, and the page-table filling behind them.
#include <asm/cacheflush.h>
#include <asm/kpgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"
#include "vmalloc_internal.h"

namespace zelvo {

vm_area* vmlist;
rwlock vmlist_lock;

namespace {

// Next free offset for registrations before vmalloc_init.
u32 vm_init_off;

u32 kaddr_of(const void* p) { return to_kaddr(p); }

void unlink_from_vmlist(vm_area* vm) {
  write_lock(&vmlist_lock);
  vm_area** p = &vmlist;
  while (*p != vm) p = &(*p)->next;
  *p = vm->next;
  write_unlock(&vmlist_lock);
}

vm_area* __get_vm_area_node(unsigned long size, unsigned long align, u32 flags, u32 start, u32 end, gfp_t gfp_mask,
                            const void* caller) {
  BUG_ON(in_interrupt());
  if (flags & VM_IOREMAP) {
    int bit = 32 - __builtin_clz(static_cast<u32>(size) | 1);
    if (bit > 19) bit = 19;
    if (bit < static_cast<int>(PAGE_SHIFT)) bit = PAGE_SHIFT;
    align = 1ul << bit;
  }
  if (size > VMALLOC_END - VMALLOC_START) return nullptr;
  size = PAGE_ALIGN(static_cast<u32>(size));
  if (!size) return nullptr;
  auto* area = static_cast<vm_area*>(kzalloc(sizeof(vm_area), gfp_mask & GFP_KERNEL));
  if (!area) return nullptr;
  size += PAGE_SIZE;  // the guard page
  vmap_area* va = alloc_vmap_area(static_cast<u32>(size), static_cast<u32>(align), start, end, gfp_mask);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  if (!(flags & VM_UNLIST)) insert_vmalloc_vmlist(area);
  return area;
}

void __vunmap(const void* addr, bool deallocate_pages) {
  if (!addr) return;
  if (WARN(offset_in_page(addr), KERN_ERR "Trying to vfree() bad address (%p)\n", addr)) return;
  vm_area* area = remove_vm_area(addr);
  if (WARN(!area, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr)) return;
  if (deallocate_pages) {
    for (u32 i = 0; i < area->nr_pages; ++i) {
      BUG_ON(!area->pages[i]);
      __free_page(area->pages[i]);
    }
    if (area->flags & VM_VPAGES) vfree(area->pages);
    else kfree(area->pages);
  }
  kfree(area);
}

// The page array of a new area: from kmalloc up to a page, else from the
// vmalloc range itself.
page** alloc_page_array(vm_area* area, u32 nr_pages, gfp_t gfp_mask, int node, const void* caller) {
  size_t array_size = nr_pages * sizeof(page*);
  gfp_t nested_gfp = (gfp_mask & (__GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN)) | __GFP_ZERO;
  if (array_size <= PAGE_SIZE) return static_cast<page**>(kmalloc(array_size, nested_gfp));
  area->flags |= VM_VPAGES;
  return static_cast<page**>(__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
                                                  nested_gfp | __GFP_HIGHMEM, PAGE_KERNEL, node, caller));
}

void* vmalloc_fail_partial(vm_area* area, gfp_t gfp_mask) {
  warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                    static_cast<long>(area->nr_pages) * PAGE_SIZE, static_cast<long>(area->size));
  vfree(area->addr);
  return nullptr;
}

// Gives an area its pages and maps them; the area's address, or null
// (everything undone).
void* __vmalloc_area_node(vm_area* area, gfp_t gfp_mask, u32 prot, int node, const void* caller) {
  u32 nr_pages = static_cast<u32>((area->size - PAGE_SIZE) >> PAGE_SHIFT);
  page** pages = alloc_page_array(area, nr_pages, gfp_mask, node, caller);
  area->pages = pages;
  if (!pages) {
    remove_vm_area(area->addr);
    kfree(area);
    return nullptr;
  }
  for (u32 i = 0; i < nr_pages; ++i) {
    page* pg = alloc_page(gfp_mask | __GFP_NOWARN);
    if (!pg) return vmalloc_fail_partial(area, gfp_mask);
    pages[i] = pg;
    area->nr_pages = i + 1;
  }
  page** cursor = pages;
  if (map_vm_area(area, prot, &cursor)) return vmalloc_fail_partial(area, gfp_mask);
  return area->addr;
}

}  // namespace

void setup_vmalloc_vm(vm_area* vm, vmap_area* va, u32 flags, const void* caller) {
  vm->flags = flags;
  vm->addr = from_kaddr(va->va_start);
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VM_VM_AREA;
}

void insert_vmalloc_vmlist(vm_area* vm) {
  // The area's fields are complete before readers of vmlist can see it.
  vm->flags &= ~VM_UNLIST;
  smp_mb();
  write_lock(&vmlist_lock);
  vm_area** p = &vmlist;
  while (*p && (*p)->addr < vm->addr) p = &(*p)->next;
  vm->next = *p;
  *p = vm;
  write_unlock(&vmlist_lock);
}

// ---- Page tables ----

int vmap_page_range_noflush(u32 start, u32 end, u32 prot, page** pages) {
  BUG_ON(start >= end);
  int nr = 0;
  for (u32 addr = start; addr < end; addr += PAGE_SIZE, ++nr) {
    pte_t* pte = kernel_pte_lookup(addr, true);
    if (!pte) return -ENOMEM;
    if (WARN_ON(!pte_none(*pte))) return -ENOMEM;
    page* pg = pages[nr];
    if (WARN_ON(!pg)) return -ENOMEM;
    set_kernel_pte(addr, pte, pfn_pte(page_to_pfn(pg), prot));
  }
  return nr;
}

int vmap_page_range(u32 start, u32 end, u32 prot, page** pages) {
  int ret = vmap_page_range_noflush(start, end, prot, pages);
  flush_cache_vmap(start, end);
  return ret;
}

void vunmap_page_range(u32 start, u32 end) {
  BUG_ON(start >= end);
  for (u32 addr = start; addr < end; addr += PAGE_SIZE) {
    pte_t* pte = kernel_pte_lookup(addr, false);
    if (!pte) continue;
    WARN_ON(!pte_none(*pte) && !pte_present(*pte));
    if (!pte_none(*pte)) clear_kernel_pte(addr, pte);
  }
}

int map_kernel_range_noflush(u32 addr, unsigned long size, u32 prot, page** pages) {
  return vmap_page_range_noflush(addr, addr + static_cast<u32>(size), prot, pages);
}

void unmap_kernel_range_noflush(u32 addr, unsigned long size) { vunmap_page_range(addr, addr + static_cast<u32>(size)); }

void unmap_kernel_range(u32 addr, unsigned long size) {
  u32 end = addr + static_cast<u32>(size);
  flush_cache_vunmap(addr, end);
  vunmap_page_range(addr, end);
  flush_tlb_kernel_range(addr, end);
}

int map_vm_area(vm_area* area, u32 prot, page*** pages) {
  u32 addr = kaddr_of(area->addr);
  u32 end = addr + static_cast<u32>(area->size) - PAGE_SIZE;
  int err = vmap_page_range(addr, end, prot, *pages);
  if (err > 0) {
    *pages += err;
    err = 0;
  }
  return err;
}

// ---- Named mappings ----

vm_area* __get_vm_area(unsigned long size, u32 flags, u32 start, u32 end) {
  return __get_vm_area_node(size, 1, flags, start, end, GFP_KERNEL, __builtin_return_address(0));
}

vm_area* __get_vm_area_caller(unsigned long size, u32 flags, u32 start, u32 end, const void* caller) {
  return __get_vm_area_node(size, 1, flags, start, end, GFP_KERNEL, caller);
}

vm_area* get_vm_area(unsigned long size, u32 flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL, __builtin_return_address(0));
}

vm_area* get_vm_area_caller(unsigned long size, u32 flags, const void* caller) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL, caller);
}

vm_area* find_vm_area(const void* addr) {
  if (!is_vmalloc_or_module_addr(addr)) return nullptr;
  vmap_area* va = find_vmap_area(kaddr_of(addr));
  return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

vm_area* remove_vm_area(const void* addr) {
  if (!is_vmalloc_or_module_addr(addr)) return nullptr;
  vmap_area* va = find_vmap_area(kaddr_of(addr));
  if (!va || !(va->flags & VM_VM_AREA)) return nullptr;
  vm_area* vm = va->vm;
  // The interval stays reserved until the purge, but its record is the
  // caller's to free from here on.
  va->vm = nullptr;
  va->flags &= ~VM_VM_AREA;
  if (!(vm->flags & VM_UNLIST)) unlink_from_vmlist(vm);
  free_unmap_vmap_area(va);
  vm->size -= PAGE_SIZE;
  return vm;
}

int remap_vmalloc_range(vm_area_struct* vma, void* addr, u32 pgoff) {
  if (offset_in_page(addr)) return -EINVAL;
  vm_area* area = find_vm_area(addr);
  if (!area || !(area->flags & VM_USERMAP)) return -EINVAL;
  u32 size = vma->vm_end - vma->vm_start;
  u64 offset = u64{pgoff} << PAGE_SHIFT;
  if (u64{size} + offset > area->size - PAGE_SIZE) return -EINVAL;
  auto* p = static_cast<u8*>(addr) + offset;
  for (u32 uaddr = vma->vm_start; uaddr < vma->vm_end; uaddr += PAGE_SIZE, p += PAGE_SIZE) {
    int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(p));
    if (ret) return ret;
  }
  vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

vm_area* alloc_vm_area(unsigned long size, pte_t** ptes) {
  vm_area* area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
  if (!area) return nullptr;
  // Every page table the area needs exists afterwards; the caller fills
  // the entries.
  u32 addr = kaddr_of(area->addr);
  u32 end = addr + static_cast<u32>(size);
  for (; addr < end; addr += PAGE_SIZE) {
    pte_t* pte = kernel_pte_lookup(addr, true);
    if (!pte) {
      free_vm_area(area);
      return nullptr;
    }
    if (ptes) *ptes++ = pte;
  }
  return area;
}

void free_vm_area(vm_area* area) {
  vm_area* ret = remove_vm_area(area->addr);
  BUG_ON(ret != area);
  kfree(area);
}

// ---- The allocation family ----

void* __vmalloc_node_range(unsigned long size, unsigned long align, u32 start, u32 end, gfp_t gfp_mask, u32 prot,
                           int node, const void* caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(static_cast<u32>(size));
  if (size && (size >> PAGE_SHIFT) <= totalram_pages && real_size <= VMALLOC_END - VMALLOC_START) {
    vm_area* area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNLIST, start, end, gfp_mask, caller);
    if (area) {
      void* addr = __vmalloc_area_node(area, gfp_mask, prot, node, caller);
      if (addr) insert_vmalloc_vmlist(area);
      return addr;
    }
  }
  warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
  return nullptr;
}

void* __vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, prot, -1, __builtin_return_address(0));
}

void* vmalloc(unsigned long size) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, -1,
                              __builtin_return_address(0));
}

void* vzalloc(unsigned long size) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                              PAGE_KERNEL, -1, __builtin_return_address(0));
}

void* vmalloc_user(unsigned long size) {
  void* ret = __vmalloc_node_range(size, 256 * 1024, VMALLOC_START, VMALLOC_END,
                                   GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, -1,
                                   __builtin_return_address(0));
  if (ret) find_vm_area(ret)->flags |= VM_USERMAP;
  return ret;
}

void* vmalloc_node(unsigned long size, int node) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node,
                              __builtin_return_address(0));
}

void* vzalloc_node(unsigned long size, int node) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                              PAGE_KERNEL, node, __builtin_return_address(0));
}

// Executable kernel pages need no protection of their own on this processor.
void* vmalloc_exec(unsigned long size) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, -1,
                              __builtin_return_address(0));
}

void* vmalloc_32(unsigned long size) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL, PAGE_KERNEL, -1,
                              __builtin_return_address(0));
}

void* vmalloc_32_user(unsigned long size) {
  void* ret = __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, -1,
                                   __builtin_return_address(0));
  if (ret) find_vm_area(ret)->flags |= VM_USERMAP;
  return ret;
}

void vfree(const void* addr) {
  BUG_ON(in_interrupt());
  __vunmap(addr, true);
}

void vunmap(const void* addr) {
  BUG_ON(in_interrupt());
  if (addr) __vunmap(addr, false);
}

void* vmap(page** pages, u32 count, u32 flags, u32 prot) {
  if (count > totalram_pages) return nullptr;
  vm_area* area = __get_vm_area_node(count << PAGE_SHIFT, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
                                     __builtin_return_address(0));
  if (!area) return nullptr;
  page** cursor = pages;
  if (map_vm_area(area, prot, &cursor)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

page* vmalloc_to_page(const void* addr) {
  pte_t* pte = kernel_pte_lookup(kaddr_of(addr), false);
  if (!pte || !pte_present(*pte)) return nullptr;
  return pfn_to_page(pte_pfn(*pte));
}

unsigned long vmalloc_to_pfn(const void* addr) { return page_to_pfn(vmalloc_to_page(addr)); }

bool is_vmalloc_or_module_addr(const void* addr) {
  if (!in_kernel_window(addr)) return false;
  u32 a = kaddr_of(addr);
  return a >= VMALLOC_START && a < VMALLOC_END;
}

// ---- Start-up ----

void vm_area_add_early(vm_area* vm) {
  BUG_ON(vmap_initialized);
  vm_area** p = &vmlist;
  for (vm_area* tmp; (tmp = *p) != nullptr; p = &tmp->next) {
    if (tmp->addr >= vm->addr) {
      BUG_ON(static_cast<u8*>(tmp->addr) < static_cast<u8*>(vm->addr) + vm->size);
      break;
    }
    BUG_ON(static_cast<u8*>(tmp->addr) + tmp->size > vm->addr);
  }
  vm->next = *p;
  *p = vm;
}

void vm_area_register_early(vm_area* vm, u32 align) {
  u32 addr = (VMALLOC_START + vm_init_off + align - 1) & ~(align - 1);
  vm_init_off = PAGE_ALIGN(addr + static_cast<u32>(vm->size)) - VMALLOC_START;
  vm->addr = from_kaddr(addr);
  vm_area_add_early(vm);
}

void vmalloc_init() {
  spin_lock_init(&vmap_area_lock);
  vmap_block_queues_init();
  // The areas registered early get their intervals now.
  for (vm_area* tmp = vmlist; tmp; tmp = tmp->next) {
    auto* va = static_cast<vmap_area*>(kzalloc(sizeof(vmap_area), GFP_NOWAIT));
    BUG_ON(!va);
    va->flags = VM_VM_AREA;
    va->va_start = kaddr_of(tmp->addr);
    va->va_end = va->va_start + static_cast<u32>(tmp->size);
    va->vm = tmp;
    __insert_vmap_area(va);
  }
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = true;
}

void vmalloc_sync_all() {}

}  // namespace zelvo
