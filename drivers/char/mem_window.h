// Where /dev/mem and /dev/kmem positions lie in the board's address
// windows. Physical memory below 512 MB is seen through the cached window
// at 0x80000000, memory from 512 MB on through the window at 0xC0000000
// (physical + 0xA0000000). Only RAM is reachable: the SoC's register space
// (physical 0x10000000 to 0x1FFFFFFF) sits below the end of memory on
// 512 MB boards, and a position inside it ends the range like the end of
// memory does, rather than reaching registers through a cached window.
#pragma once

#include <asm/mm_init.h>
#include <zelvo/kaddr.h>
#include <zelvo/types.h>

namespace zelvo::mem_window {

inline constexpr u32 REGISTERS_START = 0x10000000u;
inline constexpr u32 REGISTERS_END = 0x20000000u;
inline constexpr u32 KSEG0_BASE = 0x80000000u;
inline constexpr u32 MAPPED_BASE = 0xc0000000u;  // where physical 512 MB appears

inline bool is_registers(u32 phys) { return phys >= REGISTERS_START && phys < REGISTERS_END; }

// The physical address of a directly mapped kernel address.
inline u32 kaddr_to_phys(u32 v) { return v < MAPPED_BASE ? v - KSEG0_BASE : v - 0xa0000000u; }

// Whether [p, p + count) lies below the physical end of directly mapped
// memory, with no wrap-around.
inline bool below_end_of_memory(u32 p, size_t count) {
  u32 end = kaddr_to_phys(to_kaddr(high_memory));
  return count <= end && p <= end - count;
}

// The kernel pointer of a physical RAM address, or null for registers.
inline void* phys_to_ptr(u32 phys) {
  if (is_registers(phys)) return nullptr;
  return from_kaddr(phys < REGISTERS_END ? phys + KSEG0_BASE : phys + 0xa0000000u);
}

// The pointer of a directly mapped kernel address for /dev/kmem, or null
// for user addresses (below 0x80000000) and for the register space seen
// through either unmapped window.
inline void* kmem_direct_ptr(u32 v) {
  if (v < KSEG0_BASE) return nullptr;
  if (v < MAPPED_BASE && is_registers(v & 0x1fffffffu)) return nullptr;
  return from_kaddr(v);
}

}  // namespace zelvo::mem_window
