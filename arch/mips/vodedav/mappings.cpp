// Direct mappings: physical ranges below 512 MB through the fixed cached and
// uncached segments, DRAM above 256 MB through one wired TLB entry.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/io.h>
#include <asm/vodedav.h>

namespace zelvo {

namespace {

constexpr u32 DIRECT_LIMIT = 0x20000000;
constexpr u32 KSEG0_BASE = 0x80000000, KSEG1_BASE = 0xA0000000, KSEG2_BASE = 0xC0000000;
constexpr u32 REGISTER_SPACE = 0x10000000;
constexpr u32 O_SYNC_FLAGS = 0x4010;

// Cache-attribute field values of the page-protection encoding.
u32 cache_cached() { return cpu_has_rixi() ? 0x600 : 0x300; }
u32 cache_uncached() { return cpu_has_rixi() ? 0x400 : 0x200; }

}  // namespace

// DRAM at 0x20000000, 256 MB pages: cached at 0xC0000000 (even page) and
// uncached at 0xD0000000 (odd page).
const u32 uppermem_mappings[4] = {0x0080001F, 0x00800017, 0xC0000000, 0x1FFFE000};

void srvt_upper_tlb_setup() {
  write_c0<CP0_ENTRYLO0>(0);
  write_c0<CP0_ENTRYLO1>(0);
  write_c0<CP0_PAGEMASK>(0);
  write_c0<CP0_WIRED>(0);
  u32 entries = ((read_c0<CP0_CONFIG, 1>() >> 25) & 0x3f) + 1;
  for (u32 i = 0; i < entries; ++i) {
    write_c0<CP0_ENTRYHI>(KSEG0_BASE + i * 0x2000);  // never matches: unmapped segment
    write_c0<CP0_INDEX>(i);
    tlb_write_indexed();
  }
  write_c0<CP0_ENTRYLO0>(uppermem_mappings[0]);
  write_c0<CP0_ENTRYLO1>(uppermem_mappings[1]);
  write_c0<CP0_ENTRYHI>(uppermem_mappings[2]);
  write_c0<CP0_PAGEMASK>(uppermem_mappings[3]);
  write_c0<CP0_INDEX>(read_c0<CP0_WIRED>());
  tlb_write_indexed();
  write_c0<CP0_WIRED>(1);
  write_c0<CP0_PAGEMASK>(0);
}

void plat_wired_tlb_setup() {}

namespace {

// The direct segment address of [phys, phys + size), or 0 when it is not
// reachable there with that cache attribute.
u32 direct_address(u32 phys, u32 size, u32 cache_flags) {
  if (size == 0 || phys + size < phys || phys > DIRECT_LIMIT || phys + size > DIRECT_LIMIT) return 0;
  if (cache_flags == cache_cached()) return KSEG0_BASE + phys;
  if (cache_flags == cache_uncached()) return KSEG1_BASE + phys;
  return 0;
}

}  // namespace

void __iomem* plat_ioremap(u32 phys, u32 size, u32 cache_flags) {
  u32 a = direct_address(phys, size, cache_flags);
  return a ? from_kaddr(a) : nullptr;
}

int plat_iounmap(const volatile void __iomem* addr) {
  u32 vaddr = io_kaddr(addr);
  return vaddr >= KSEG0_BASE && vaddr < KSEG2_BASE;
}

int __uncached_access(u32 file_flags, u32 phys) {
  if (file_flags & O_SYNC_FLAGS) return 1;
  return (phys >= REGISTER_SPACE && phys < DIRECT_LIMIT) || phys >= KSEG1_BASE;
}

}  // namespace zelvo
