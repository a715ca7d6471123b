// Register access by address. KSEG1 addresses (0xA0000000 + physical) reach
// the SoC's registers uncached; in the hosted build the board's device
// models answer through the seam, on the board they are real loads and
// stores.
#pragma once

#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

inline constexpr u32 KSEG1 = 0xa0000000u;

// The KSEG1 address of a physical register address.
inline u32 KSEG1ADDR(u32 phys) { return (phys & 0x1fffffffu) | KSEG1; }

inline u32 __raw_readl(u32 addr) {
#ifdef ZELVO_HOSTED
  return zs_bus_read(addr & 0x1fffffffu, 4);
#else
  return *reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(addr));
#endif
}

inline void __raw_writel(u32 value, u32 addr) {
#ifdef ZELVO_HOSTED
  zs_bus_write(addr & 0x1fffffffu, 4, value);
#else
  *reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(addr)) = value;
#endif
}

// The ordered forms: a SYNC keeps them in program order with memory.
inline u32 readl(u32 addr) {
  u32 v = __raw_readl(addr);
#ifdef ZELVO_TARGET
  __asm__ __volatile__("sync" ::: "memory");
#endif
  return v;
}

inline void writel(u32 value, u32 addr) {
#ifdef ZELVO_TARGET
  __asm__ __volatile__("sync" ::: "memory");
#endif
  __raw_writel(value, addr);
}

}  // namespace zelvo
