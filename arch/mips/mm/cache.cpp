// The cache-maintenance operations every other part of the kernel calls,
// filled by the set-up for the processor found; the page protections that
// depend on the cache attribute; the SoC core's read-ahead cache.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/setup.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm_types.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

namespace zelvo {

void (*flush_cache_all)();
void (*__flush_cache_all)();
void (*flush_cache_mm)(mm_struct* mm);
void (*flush_cache_range)(vm_area_struct* vma, u32 start, u32 end);
void (*flush_cache_page)(vm_area_struct* vma, u32 page, u32 pfn);
void (*flush_icache_range)(u32 start, u32 end);
void (*local_flush_icache_range)(u32 start, u32 end);
void (*flush_data_cache_page)(u32 addr);
void (*local_flush_data_cache_page)(void* addr);
void (*flush_cache_sigtramp)(u32 addr);
void (*__flush_cache_vmap)();
void (*__flush_cache_vunmap)();
void (*__flush_kernel_vmap_range)(u32 vaddr, int size);
void (*flush_icache_all)();
void (*_dma_cache_wback_inv)(u32 start, u32 size);
void (*_dma_cache_wback)(u32 start, u32 size);
void (*_dma_cache_inv)(u32 start, u32 size);

srvt_cache_info_t srvt_cache_info;
u32 _page_cachable_default;
u32 protection_map[16];

namespace {

// The page protections of new mappings, by shared, exec, write and read.
void setup_protection_map() {
  u32 pcd = _page_cachable_default;
  if (!cpu_has_rixi()) {
    static const u32 plain[16] = {0x301, 3, 3, 3, 3, 3, 3, 3, 0x301, 3, 7, 7, 3, 3, 7, 7};
    for (int i = 0; i < 16; ++i) protection_map[i] = plain[i] == 0x301 ? 0x301 : pcd | plain[i];
    return;
  }
  static const u32 rixi[16] = {0x31, 0x11, 0x31, 0x11, 0x21, 0x1, 0x21, 0x1,
                               0x31, 0x11, 0x33, 0x13, 0x21, 0x1, 0x23, 0x3};
  for (int i = 0; i < 16; ++i) protection_map[i] = pcd | rixi[i];
}

}  // namespace

void cpu_cache_init() {
  if (cpu_data[0].options & MIPS_CPU_4K_CACHE) r4k_cache_init();
  setup_protection_map();
}

// The read-ahead cache sits in front of memory in the core's register block
// (CP0 22 select 6), reached uncached.
void srvt_inv_prefetch(u32, u32) {
  u32 reg = (read_c0<CP0_CORE, 6>() & 0x1ffc0000u) | 0xa0000000u;
  __raw_writel(__raw_readl(reg) | 0x100u, reg);
  __raw_readl(reg);
}

void srvt_get_cache_info(srvt_cache_info_t* info) {
  info->max_writeback = 64;
  info->max_writethrough = 256;
  info->prefetch_enabled = 1;
}

int srvt_cacheflush(u32 addr, u32 len, u32 flags) {
  constexpr u32 FLUSH_ICACHE = 0x1, FLUSH_DCACHE = 0x2, FLUSH_PREFETCH = 0x80000000u;
  if (flags == FLUSH_PREFETCH) {
    srvt_inv_prefetch(addr, len);
    return 0;
  }
  if (flags & FLUSH_ICACHE) {
    flush_icache_range(addr, addr + len);
    return 0;
  }
  if (flags & FLUSH_DCACHE) {
    if (len == 0 || len >= cpu_data[smp_processor_id()].dcache.way_size * cpu_data[smp_processor_id()].dcache.ways) {
      __flush_cache_all();
      __asm__ __volatile__("" ::: "memory");
      return 0;
    }
    // The pages of the running address space, which this CPU's refill
    // walks; the areas stay as they are while the page table is read.
    mm_struct* mm = get_current()->mm;
    if (mm) down_read(&mm->mmap_sem);
    const u32* pgd = from_kaddr<u32>(pgd_current->pgd[smp_processor_id()]);
    for (u32 page = addr & PAGE_MASK; page < addr + len; page += PAGE_SIZE) {
      const pte_t* pte = pte_offset(pgd, page);
      if (!pte || !pte_present(*pte)) {
        if (mm) up_read(&mm->mmap_sem);
        return -EFAULT;
      }
      cache_range<Hit_Writeback_Inv_D>(page, page + PAGE_SIZE - 1);
    }
    if (mm) up_read(&mm->mmap_sem);
  }
  if (flags & FLUSH_PREFETCH) srvt_inv_prefetch(addr, len);
  return 0;
}

}  // namespace zelvo
