// Mappings of physical ranges for register access. Ranges below 512 MB are
// reached through the fixed segments (KSEG0 cached, KSEG1 uncached) and
// need no page tables; any other range is mapped page by page in the
// kernel's mapped space with the requested cache attribute.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/kpgtable.h>
#include <asm/mm_init.h>
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/spinlock.h>
#include <zelvo/vmalloc.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// Option bit: the TLB has read/execute inhibit, which moves the page
// protection's cache field up by one bit.
constexpr u32 MIPS_CPU_RIXI = 0x00800000;
constexpr u32 DIRECT_LIMIT = 0x20000000;  // the fixed segments span 512 MB

u32 cache_shift() { return (cpu_data[0].options & MIPS_CPU_RIXI) ? 9 : 8; }

// The fixed-segment address of [phys, phys + size), or 0 when there is none.
u32 direct_address(u32 phys, u32 size, u32 cache_attr) {
  if (size == 0 || phys + size < phys) return 0;
  if (phys > DIRECT_LIMIT || phys + size > DIRECT_LIMIT) return 0;
  if (cache_attr == _cache_cacheable()) return KSEG0 + phys;
  if (cache_attr == _cache_uncached()) return KSEG1 + phys;
  return 0;
}

bool in_uncached_segment(u32 addr) { return (addr >> 29) == 5; }

#ifdef ZELVO_HOSTED
// The mappings of device space: the hosted accessors send their accesses
// to the board's bus. Slots are filled before the cookie is handed out and
// emptied after the pages are gone.
struct device_mapping {
  u32 vaddr, size, phys;
};
constexpr int kDeviceMappings = 64;
device_mapping device_mappings[kDeviceMappings];
spinlock device_mappings_lock;

void note_device_mapping(u32 vaddr, u32 size, u32 phys) {
  spin_irqsave_guard hold(&device_mappings_lock);
  for (device_mapping& m : device_mappings)
    if (!m.size) {
      m = {vaddr, size, phys};
      return;
    }
  WARN_ON(true);
}

void forget_device_mapping(u32 vaddr) {
  spin_irqsave_guard hold(&device_mappings_lock);
  for (device_mapping& m : device_mappings)
    if (m.size && m.vaddr == vaddr) m = {};
}
#endif

}  // namespace

u32 _cache_uncached() { return 2u << cache_shift(); }
u32 _cache_cacheable() { return 3u << cache_shift(); }

void __iomem* __ioremap(u32 phys, u32 size, u32 cache_attr) {
  u32 a = (cache_attr == _cache_uncached()) ? direct_address(phys, size, cache_attr) : 0;
  if (a) return from_kaddr(a);
  u32 last = phys + size - 1;
  if (!size || last < phys) return nullptr;
  u32 offset = phys & (PAGE_SIZE - 1);
  u32 start = phys - offset;
  u32 len = ((last | (PAGE_SIZE - 1)) - start) + 1;
  // RAM in use by the kernel is not a device: a second, uncached view of
  // it would corrupt what the caches hold.
  for (u32 pfn = start >> PAGE_SHIFT; pfn <= last >> PAGE_SHIFT; ++pfn)
    if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn))) return nullptr;
  vm_area* area = get_vm_area(len, VM_IOREMAP);
  if (!area) return nullptr;
  area->phys_addr = start;
  u32 va = to_kaddr(area->addr);
  u32 prot = PAGE_KERNEL | cache_attr;
  for (u32 done = 0; done < len; done += PAGE_SIZE) {
    pte_t* pte = kernel_pte_lookup(va + done, true);
    if (!pte) {
      if (done) unmap_kernel_range(va, done);
      free_vm_area(area);
      return nullptr;
    }
    set_kernel_pte(va + done, pte, pfn_pte((start + done) >> PAGE_SHIFT, prot));
  }
#ifdef ZELVO_HOSTED
  if (!page_is_ram(start >> PAGE_SHIFT)) note_device_mapping(va, len, start);
#endif
  return from_kaddr(va + offset);
}

#ifdef ZELVO_HOSTED
bool ioremap_device_phys(u32 addr, u32* phys) {
  spin_irqsave_guard hold(&device_mappings_lock);
  for (const device_mapping& m : device_mappings)
    if (m.size && addr - m.vaddr < m.size) {
      *phys = m.phys + (addr - m.vaddr);
      return true;
    }
  return false;
}
#endif

void __iounmap(const volatile void __iomem* addr) {
  u32 va = io_kaddr(addr);
  if (in_uncached_segment(va)) return;
  vm_area* area = find_vm_area(from_kaddr(va & ~(PAGE_SIZE - 1)));
  if (!area || !(area->flags & VM_IOREMAP)) {
    printk(KERN_ERR "iounmap: bad address %p\n", const_cast<const void*>(addr));
    return;
  }
  u32 start = to_kaddr(area->addr);
#ifdef ZELVO_HOSTED
  forget_device_mapping(start);
#endif
  unmap_kernel_range(start, area->size - PAGE_SIZE);
  free_vm_area(area);
}

}  // namespace zelvo
