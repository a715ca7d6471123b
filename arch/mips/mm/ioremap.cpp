// Mappings of physical ranges for register access. Ranges below 512 MB are
// reached through the fixed segments (KSEG0 cached, KSEG1 uncached) and
// need no page tables; mappings through kernel page tables are not built
// yet, so __ioremap refuses every range that needs them.
#include <asm/cpu-info.h>
#include <asm/io.h>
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

}  // namespace

u32 _cache_uncached() { return 2u << cache_shift(); }
u32 _cache_cacheable() { return 3u << cache_shift(); }

void __iomem* __ioremap(u32 phys, u32 size, u32 cache_attr) {
  u32 a = (cache_attr == _cache_uncached()) ? direct_address(phys, size, cache_attr) : 0;
  return a ? from_kaddr(a) : nullptr;
}

void __iounmap(const volatile void __iomem* addr) {
  if (in_uncached_segment(io_kaddr(addr))) return;
  printk(KERN_ERR "iounmap: bad address %p\n", const_cast<const void*>(addr));
}

}  // namespace zelvo
