// Cache maintenance. The operations are global function pointers that the
// cache set-up fills for the processor it finds; "local" ones act on the
// calling CPU only, the others on every CPU.
#pragma once

#include <asm/cpu-info.h>
#include <asm/setup.h>
#include <zelvo/mm_types.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;

extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct* mm);
extern void (*flush_cache_range)(vm_area_struct* vma, u32 start, u32 end);
extern void (*flush_cache_page)(vm_area_struct* vma, u32 page, u32 pfn);
extern void (*flush_icache_range)(u32 start, u32 end);
extern void (*local_flush_icache_range)(u32 start, u32 end);
extern void (*flush_data_cache_page)(u32 addr);
extern void (*local_flush_data_cache_page)(void* addr);
extern void (*flush_cache_sigtramp)(u32 addr);
extern void (*__flush_cache_vmap)();
extern void (*__flush_cache_vunmap)();
extern void (*__flush_kernel_vmap_range)(u32 vaddr, int size);
extern void (*flush_icache_all)();

// Before a new kernel virtual mapping is used, and before one is removed:
// a data cache whose ways are larger than a page may hold lines of the same
// memory under another colour.
inline void flush_cache_vmap(u32, u32) {
  if (__flush_cache_vmap && (cpu_data[0].dcache.flags & 0x4)) __flush_cache_vmap();
}
inline void flush_cache_vunmap(u32, u32) {
  if (__flush_cache_vunmap && (cpu_data[0].dcache.flags & 0x4)) __flush_cache_vunmap();
}

// DMA cache maintenance of a kernel address range, on this CPU.
extern void (*_dma_cache_wback_inv)(u32 start, u32 size);
extern void (*_dma_cache_wback)(u32 start, u32 size);
extern void (*_dma_cache_inv)(u32 start, u32 size);

// A page flag: the kernel wrote the page through its own address and the
// data cache may still hold those lines; no user mapping has seen them yet.
inline constexpr u32 PG_dcache_dirty = PG_arch_1;

// The cache-colour mask of user mappings.
extern u32 shm_align_mask;

// Per-CPU cache set-up: probe, install the operations, generate the page
// routines.
void r4k_cache_init();

// Invalidates the SoC core's read-ahead cache.
void srvt_inv_prefetch(u32 addr, u32 size);

// The read-ahead cache's parameters (64, 256, 1).
void srvt_get_cache_info(srvt_cache_info_t* info);

// The cacheflush system call's work: flags 0x1 instruction cache, 0x2 data
// cache, 0x80000000 read-ahead cache. 0 or -EFAULT.
int srvt_cacheflush(u32 addr, u32 len, u32 flags);

// Remote access to a page of another process (ptrace): copies through the
// kernel's mapping and makes the owner's data and, for code, instruction
// caches see a write.
void copy_to_user_page(vm_area_struct* vma, page* pg, u32 vaddr, void* dst, const void* src, u32 len);
void copy_from_user_page(vm_area_struct* vma, page* pg, u32 vaddr, void* dst, const void* src, u32 len);

// The cacheflush system call over [addr, addr + bytes) of the caller's
// address space: 0 or -EFAULT.
s32 sys_cacheflush(u32 addr, u32 bytes, u32 cache);

}  // namespace zelvo
