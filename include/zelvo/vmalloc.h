// Virtually contiguous kernel memory: mappings in the vmalloc range
// [0xE0000000, 0xFFFCD000) of the kernel page table.
#pragma once

#include <asm/pgtable.h>  // VMALLOC_START
#include <asm/pgtable-bits.h>
#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;

inline constexpr u32 VMALLOC_END = 0xFFFCD000u;

inline constexpr u32 VM_IOREMAP = 0x1;
inline constexpr u32 VM_ALLOC = 0x2;
inline constexpr u32 VM_MAP = 0x4;
inline constexpr u32 VM_USERMAP = 0x8;
inline constexpr u32 VM_VPAGES = 0x10;
inline constexpr u32 VM_UNLIST = 0x20;

// The descriptor of one kernel virtual mapping.
struct vm_area {
  vm_area* next;
  void* addr;
  unsigned long size;  // with one trailing guard page while registered
  u32 flags;
  page** pages;
  u32 nr_pages;
  u32 phys_addr;
  const void* caller;
};

void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* vmalloc_user(unsigned long size);
void* vmalloc_node(unsigned long size, int node);
void* vzalloc_node(unsigned long size, int node);
void* vmalloc_exec(unsigned long size);
void* vmalloc_32(unsigned long size);
void* vmalloc_32_user(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot);
void* __vmalloc_node_range(unsigned long size, unsigned long align, u32 start, u32 end, gfp_t gfp_mask, u32 prot,
                           int node, const void* caller);
void vfree(const void* addr);
void* vmap(page** pages, u32 count, u32 flags, u32 prot);
void vunmap(const void* addr);

// Fast mappings of up to 32 pages from per-CPU blocks (larger counts get an
// interval of their own); unmapped with the same count.
void* vm_map_ram(page** pages, u32 count, int node, u32 prot);
void vm_unmap_ram(const void* mem, u32 count);
// Flushes every lazily unmapped alias now.
void vm_unmap_aliases();
// Makes the next lazy release purge at once.
void set_iounmap_nonlazy();

vm_area* get_vm_area(unsigned long size, u32 flags);
vm_area* get_vm_area_caller(unsigned long size, u32 flags, const void* caller);
vm_area* __get_vm_area(unsigned long size, u32 flags, u32 start, u32 end);
vm_area* __get_vm_area_caller(unsigned long size, u32 flags, u32 start, u32 end, const void* caller);
// A device-mapping area with its page tables allocated; the address of each
// page's entry is stored in ptes when given.
vm_area* alloc_vm_area(unsigned long size, pte_t** ptes);
void free_vm_area(vm_area* area);
// Maps the pages of a user-mappable area (vmalloc_user) into a user area
// from page pgoff on: 0, -EINVAL, or the insertion's error.
struct vm_area_struct;
int remap_vmalloc_range(vm_area_struct* vma, void* addr, u32 pgoff);
vm_area* find_vm_area(const void* addr);
vm_area* remove_vm_area(const void* addr);
int map_vm_area(vm_area* area, u32 prot, page*** pages);
page* vmalloc_to_page(const void* addr);
// Raw page-table filling and clearing (no cache or TLB flushes); the first
// returns the pages mapped or a negative error.
int map_kernel_range_noflush(u32 addr, unsigned long size, u32 prot, page** pages);
void unmap_kernel_range_noflush(u32 addr, unsigned long size);
// Clears the range with the cache and TLB flushes.
void unmap_kernel_range(u32 addr, unsigned long size);

// Areas for the per-CPU allocator, all at one common base plus their own
// offsets (congruent in every unit); null on failure.
vm_area** pcpu_get_vm_areas(const u32* offsets, const u32* sizes, int nr_vms, u32 align);
void pcpu_free_vm_areas(vm_area** vms, int nr_vms);
unsigned long vmalloc_to_pfn(const void* addr);
bool is_vmalloc_or_module_addr(const void* addr);

// Copy between buf and a kernel virtual range (zeros where nothing is
// mapped); the bytes handled, or 0 when no area lies in the range.
long vread(char* buf, const void* addr, unsigned long count);
long vwrite(char* buf, void* addr, unsigned long count);

// The text of /proc/vmallocinfo into buf (at most size bytes); its length.
int vmallocinfo_show(char* buf, int size);

struct vmalloc_info {
  u32 used;           // bytes of the areas in the vmalloc range
  u32 largest_chunk;  // the largest free gap, in bytes
};
void get_vmalloc_info(vmalloc_info* vmi);

// Registration before vmalloc_init: at the area's address, or placed at the
// next free offset of the range with the given alignment.
void vm_area_add_early(vm_area* vm);
void vm_area_register_early(vm_area* vm, u32 align);

void vmalloc_init();
// Makes the kernel's vmalloc mappings present in every page table: all of
// them share the kernel's one table here, so nothing to do.
void vmalloc_sync_all();

}  // namespace zelvo
