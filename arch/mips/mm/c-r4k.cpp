// R4000-style caches: the geometry probe, the blast loops (whole cache,
// page by address, page by index, range by address) and the operations
// installed in the cache hooks, with "cca" and "coherentio".
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/kmap_coherent.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>

namespace zelvo {

u32 shm_align_mask = PAGE_SIZE - 1;

namespace {

int cca = -1;
int coherentio;

constexpr u32 KSEG0_BASE = 0x80000000u;
constexpr u32 INDEX_STEP = 32 * CACHE_LINE;  // one unrolled pass: 2 KB

cpuinfo_mips& this_cpu() { return cpu_data[smp_processor_id()]; }

// ---- Blast loops ------------------------------------------------------------

template <u32 Op> void blast_indexed(const cache_descriptor& c, u32 offset, u32 size) {
  for (u32 way = 0; way < c.ways; ++way) {
    u32 base = KSEG0_BASE + (way << c.way_bit) + offset;
    for (u32 a = base; a < base + size; a += INDEX_STEP)
      for (u32 k = 0; k < INDEX_STEP && a + k < base + size; k += CACHE_LINE) cache_op<Op>(a + k);
  }
}

void blast_dcache() { blast_indexed<Index_Writeback_Inv_D>(this_cpu().dcache, 0, this_cpu().dcache.way_size); }
void blast_icache() { blast_indexed<Index_Invalidate_I>(this_cpu().icache, 0, this_cpu().icache.way_size); }
void blast_dcache_page(u32 addr) { cache_range<Hit_Writeback_Inv_D>(addr, addr + PAGE_SIZE - 1); }
void blast_icache_page(u32 addr) { cache_range<Hit_Invalidate_I>(addr, addr + PAGE_SIZE - 1); }
void cache_noop() {}

u32 dcache_size() { return this_cpu().dcache.way_size * this_cpu().dcache.ways; }
u32 icache_size() { return this_cpu().icache.way_size * this_cpu().icache.ways; }

void sync() {
#ifndef ZELVO_HOSTED
  __asm__ __volatile__("sync" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// ---- The operations of the hooks --------------------------------------------

void local_r4k___flush_cache_all(void*) {
  blast_dcache();
  blast_icache();
}
void r4k___flush_cache_all() { on_each_cpu(local_r4k___flush_cache_all, nullptr, 1); }

bool has_asid_anywhere(const mm_struct* mm) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (mm->context[cpu]) return true;
  return false;
}

void local_r4k_flush_cache_mm(void* arg) {
  if (static_cast<mm_struct*>(arg)->context[smp_processor_id()]) blast_dcache();
}
void r4k_flush_cache_mm(mm_struct* mm) {
  if (has_asid_anywhere(mm)) on_each_cpu(local_r4k_flush_cache_mm, mm, 1);
}

void local_r4k_flush_cache_range(void* arg) {
  auto* vma = static_cast<vm_area_struct*>(arg);
  if (!vma->vm_mm->context[smp_processor_id()]) return;
  blast_dcache();
  if (vma->vm_flags & VM_EXEC) blast_icache();
}
void r4k_flush_cache_range(vm_area_struct* vma, u32, u32) {
  if (has_asid_anywhere(vma->vm_mm)) on_each_cpu(local_r4k_flush_cache_range, vma, 1);
}

struct flush_cache_page_args {
  vm_area_struct* vma;
  u32 addr;
  u32 pfn;
};

// A user page: by its user address when its address space runs here and
// the entry is valid, else through its direct-mapped kernel address.
void local_r4k_flush_cache_page(void* arg) {
  auto* a = static_cast<flush_cache_page_args*>(arg);
  mm_struct* mm = a->vma->vm_mm;
  int cpu = smp_processor_id();
  if (!mm->context[cpu] || !mm->pgd) return;
  const pte_t* pte = pte_offset(mm->pgd, a->addr);
  if (!pte || !pte_present(*pte)) return;
  bool exec = a->vma->vm_flags & VM_EXEC;
  u32 addr = a->addr & PAGE_MASK;
  if (pgd_current->pgd[cpu] == to_kaddr(mm->pgd) && (*pte & _PAGE_VALID)) {
    blast_dcache_page(addr);
    if (exec) blast_icache_page(addr);
    return;
  }
  // Another address space: the lines sit at the user address's colour,
  // reached through a temporary mapping there when the page is mapped in
  // user space and clean, else under the kernel's address.
  page* pg = pfn_valid(a->pfn) ? pfn_to_page(a->pfn) : nullptr;
  bool coherent = pg && page_user_coherent(pg);
  if (coherent) addr = to_kaddr(kmap_coherent(pg, addr));
  else addr = to_kaddr(__va(a->pfn << PAGE_SHIFT));
  blast_dcache_page(addr);
  if (exec) blast_icache_page(addr);
  if (coherent) kunmap_coherent();
}
void r4k_flush_cache_page(vm_area_struct* vma, u32 addr, u32 pfn) {
  flush_cache_page_args args{vma, addr, pfn};
  on_each_cpu(local_r4k_flush_cache_page, &args, 1);
}

void local_r4k_flush_icache_range(u32 start, u32 end) {
  if (end - start >= dcache_size()) blast_dcache();
  else cache_range<Hit_Writeback_Inv_D>(start, end - 1);
  if (end - start > icache_size()) blast_icache();
  else cache_range<Hit_Invalidate_I>(start, end - 1);
}

struct range_args {
  u32 start, end;
};
void local_r4k_flush_icache_range_ipi(void* arg) {
  auto* r = static_cast<range_args*>(arg);
  local_r4k_flush_icache_range(r->start, r->end);
}
void r4k_flush_icache_range(u32 start, u32 end) {
  range_args r{start, end};
  on_each_cpu(local_r4k_flush_icache_range_ipi, &r, 1);
}

void local_r4k_flush_data_cache_page(void* addr) { blast_dcache_page(static_cast<u32>(reinterpret_cast<uintptr_t>(addr))); }
void r4k_flush_data_cache_page(u32 addr) {
  void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
  if (preempt_count() & ~0x10000000u) local_r4k_flush_data_cache_page(arg);
  else on_each_cpu(local_r4k_flush_data_cache_page, arg, 1);
}
void local_flush_data_cache_page_hook(void* addr) { local_r4k_flush_data_cache_page(addr); }

void local_r4k_flush_cache_sigtramp(void* arg) {
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(arg)) & ~(CACHE_LINE - 1);
  cache_op<Hit_Writeback_Inv_D>(addr);
  cache_op<Hit_Invalidate_I>(addr);
}
void r4k_flush_cache_sigtramp(u32 addr) {
  on_each_cpu(local_r4k_flush_cache_sigtramp, reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), 1);
}

void r4k__flush_cache_vmap() { blast_dcache(); }

void local_r4k_flush_kernel_vmap_range(void* arg) {
  auto* r = static_cast<range_args*>(arg);
  if (r->end - r->start >= dcache_size()) blast_dcache();
  else cache_range<Hit_Writeback_Inv_D>(r->start, r->end - 1);
}
void r4k_flush_kernel_vmap_range(u32 vaddr, int size) {
  range_args r{vaddr, vaddr + static_cast<u32>(size)};
  on_each_cpu(local_r4k_flush_kernel_vmap_range, &r, 1);
}

void r4k_dma_cache_wback_inv(u32 addr, u32 size) {
  BUG_ON(size == 0);
  if (size >= dcache_size()) blast_dcache();
  else cache_range<Hit_Writeback_Inv_D>(addr, addr + size - 1);
  sync();
}

void r4k_dma_cache_inv(u32 addr, u32 size) {
  BUG_ON(size == 0);
  if (size >= dcache_size()) blast_dcache();
  else cache_range<Hit_Invalidate_D>(addr, addr + size - 1);
  sync();
}

void dma_cache_noop(u32, u32) {}

// ---- Probe -------------------------------------------------------------------

const char* const way_string[] = {nullptr, "direct mapped", "2-way", "3-way", "4-way",
                                  "5-way", "6-way",         "7-way", "8-way"};

// A primary cache from a Config1 field triple (sets, line, associativity).
void probe_config1_cache(cache_descriptor& c, u32 config1, u32 s_shift) {
  u32 s = (config1 >> s_shift) & 7, l = (config1 >> (s_shift - 3)) & 7, a = (config1 >> (s_shift - 6)) & 7;
  u32 line = l ? 2u << l : 0;
  u32 sets = 32u << ((s + 1) & 7);
  u32 ways = a + 1;
  c.line_size = static_cast<u8>(line);
  c.ways = static_cast<u8>(ways);
  u32 size = sets * ways * line;
  c.way_size = size / ways;
  c.sets = static_cast<u16>(line ? size / (line * ways) : 0);
  c.way_bit = static_cast<u8>(c.way_size ? __builtin_ctz(c.way_size) : 0);
}

// The R4000-era layout of Config: sizes in IC/DC, lines in IB/DB.
void probe_legacy_cache(cache_descriptor& ic, cache_descriptor& dc, u32 config, u32 size_base, u32 ways,
                        bool way_bit_ffs) {
  u32 isize = 1u << (size_base + ((config >> 9) & 7)), dsize = 1u << (size_base + ((config >> 6) & 7));
  ic.line_size = static_cast<u8>(16u << ((config >> 5) & 1));
  dc.line_size = static_cast<u8>(16u << ((config >> 4) & 1));
  ic.ways = dc.ways = static_cast<u8>(ways);
  ic.way_size = isize / ways;
  dc.way_size = dsize / ways;
  ic.sets = static_cast<u16>(isize / (ic.line_size * ways));
  dc.sets = static_cast<u16>(dsize / (dc.line_size * ways));
  ic.way_bit = static_cast<u8>(way_bit_ffs ? __builtin_ctz(ic.way_size) : 0);
  dc.way_bit = static_cast<u8>(way_bit_ffs ? __builtin_ctz(dc.way_size) : 0);
}

bool type_in(u32 type, u32 lo, u32 hi) { return type >= lo && type <= hi; }

void probe_pcache() {
  cpuinfo_mips& c = this_cpu();
  u32 config = read_c0<CP0_CONFIG>();
  u32 type = c.cputype;
  if (type == 11 || type == 12 || type == 13 || type == 15 || type == 17 || type == 18 || type == 19) {
    probe_legacy_cache(c.icache, c.dcache, config, 12, 1, false);
    c.options |= MIPS_CPU_CACHE_CDEX_P;
  } else if (type == 20 || type == 23 || type == 24 || type == 26) {
    probe_legacy_cache(c.icache, c.dcache, config, 12, 2, true);
    c.options |= MIPS_CPU_CACHE_CDEX_P;
  } else if (type == 25 || type == 27 || type == 42) {
    probe_legacy_cache(c.icache, c.dcache, config, 12, type == 42 ? 4 : 2, false);
    c.options |= MIPS_CPU_CACHE_CDEX_P | MIPS_CPU_PREFETCH;
  } else if (type_in(type, 31, 38)) {
    probe_legacy_cache(c.icache, c.dcache, config, 10, (type == 35 || type == 36) ? 2 : 1, type == 35 || type == 36);
    c.options |= MIPS_CPU_CACHE_CDEX_P;
  } else {
    if (!(config & 0x80000000u)) panic("Don't know how to probe P-caches on this cpu.");
    u32 config1 = read_c0<CP0_CONFIG, 1>();
    probe_config1_cache(c.icache, config1, 22);
    probe_config1_cache(c.dcache, config1, 13);
    if (config & 0x8) c.icache.flags |= 0x2;  // virtually tagged
    c.options |= MIPS_CPU_PREFETCH;
  }
  if (c.dcache.way_size > PAGE_SIZE) c.dcache.flags |= 0x4;  // aliases

  const cache_descriptor& ic = c.icache;
  const cache_descriptor& dc = c.dcache;
  u32 isize = ic.way_size * ic.ways, dsize = dc.way_size * dc.ways;
  printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", static_cast<long>(isize >> 10),
         (ic.flags & 0x2) ? "VIVT" : "VIPT", ic.ways <= 8 ? way_string[ic.ways] : "", ic.line_size);
  printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", static_cast<long>(dsize >> 10),
         dc.ways <= 8 ? way_string[dc.ways] : "", (dc.flags & 0x20) ? "PIPT" : "VIPT",
         (dc.flags & 0x4) ? "cache aliases" : "no aliases", dc.line_size);
}

void setup_scache() {
  cpuinfo_mips& c = this_cpu();
  if ((c.isa_level & static_cast<s32>(MIPS_CPU_ISA_ANY_RELEASE)) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
}

void coherency_setup() {
  u32 config = read_c0<CP0_CONFIG>();
  if (cca < 0 || cca > 7) cca = static_cast<int>(config & 7);
  _page_cachable_default = static_cast<u32>(cca) << (cpu_has_rixi() ? 9 : 8);
  write_c0<CP0_CONFIG>((config & ~7u) | static_cast<u32>(cca));
}

int setcoherentio(char*) {
  coherentio = 1;
  return 0;
}
early_param("coherentio", setcoherentio);

int cca_setup(char* str) {
  get_option(&str, &cca);
  return 0;
}
early_param("cca", cca_setup);

void install_hooks() {
  flush_cache_all = cache_noop;
  __flush_cache_all = r4k___flush_cache_all;
  flush_cache_mm = r4k_flush_cache_mm;
  flush_cache_range = r4k_flush_cache_range;
  flush_cache_page = r4k_flush_cache_page;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = local_r4k_flush_icache_range;
  flush_data_cache_page = r4k_flush_data_cache_page;
  local_flush_data_cache_page = local_flush_data_cache_page_hook;
  flush_cache_sigtramp = r4k_flush_cache_sigtramp;
  __flush_cache_vmap = r4k__flush_cache_vmap;
  __flush_cache_vunmap = r4k__flush_cache_vmap;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  flush_icache_all = cache_noop;
  _dma_cache_wback_inv = coherentio ? dma_cache_noop : r4k_dma_cache_wback_inv;
  _dma_cache_wback = coherentio ? dma_cache_noop : r4k_dma_cache_wback_inv;
  _dma_cache_inv = coherentio ? dma_cache_noop : r4k_dma_cache_inv;
}

}  // namespace

void r4k_cache_init() {
  probe_pcache();
  setup_scache();
  const cache_descriptor& dc = this_cpu().dcache;
  shm_align_mask = dc.line_size ? dc.sets * dc.line_size - 1 : PAGE_SIZE - 1;
  if (shm_align_mask < PAGE_SIZE - 1) shm_align_mask = PAGE_SIZE - 1;
  install_hooks();
  build_clear_page();
  build_copy_page();
  blast_dcache();
  blast_icache();
  coherency_setup();
  srvt_get_cache_info(&srvt_cache_info);
}

}  // namespace zelvo
