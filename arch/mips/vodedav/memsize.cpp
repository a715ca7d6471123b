// The size of DRAM0: from the firmware, the straps, or by probing where the
// memory wraps.
#include <asm/irqflags.h>
#include <asm/vodedav.h>
#include <zelvo/kaddr.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

constexpr u32 PROBE_BASE_CACHED = 0x80000000;
constexpr u32 PROBE_BASE_UNCACHED = 0xA0000000;

// Writes back and invalidates the data-cache line at a cached address.
void flush_dcache_line(u32 kaddr) {
#ifdef ZELVO_TARGET
  __asm__ __volatile__(".set push\n.set mips3\ncache 0x15, 0(%0)\n.set pop" : : "r"(kaddr) : "memory");
#else
  (void)kaddr;  // the simulated board has no data cache in front of RAM
#endif
}

volatile u32& uncached_word(u32 offset) { return *from_kaddr<volatile u32>(PROBE_BASE_UNCACHED + offset); }

// The memory wraps at N MB when a pattern written at 0 reads back N MB higher.
u32 probe_memory_size() {
  u32 flags = arch_local_irq_save();
  flush_dcache_line(PROBE_BASE_CACHED);
  u32 saved = uncached_word(0);
  u32 size = 256;
  for (u32 mb = 4; mb <= 128; mb <<= 1) {
    uncached_word(0) = 0xDEADBEEF;
    if (uncached_word(mb << 20) != 0xDEADBEEF) continue;
    uncached_word(0) = 0xFEEDCAFE;
    if (uncached_word(mb << 20) != 0xFEEDCAFE) continue;
    size = mb;
    break;
  }
  uncached_word(0) = saved;
  flush_dcache_line(PROBE_BASE_CACHED);
  arch_local_irq_restore(flags);
  return size;
}

}  // namespace

void board_get_ram_size(u32* dram0_mb, u32* dram1_mb) {
  if (*dram0_mb) {
    printk("Using %lu MB + %lu MB RAM (from TLX)\n", static_cast<unsigned long>(*dram0_mb),
           static_cast<unsigned long>(*dram1_mb));
    return;
  }
  *dram0_mb = bchip_strap_ram_size();
  if (*dram0_mb) {
    printk("Using %lu MB RAM (from straps)\n", static_cast<unsigned long>(*dram0_mb));
    return;
  }
  printk("Probing system memory size... ");
  *dram0_mb = probe_memory_size();
  printk("found %u MB\n", *dram0_mb);
}

}  // namespace zelvo
