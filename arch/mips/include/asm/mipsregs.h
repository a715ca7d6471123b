// Coprocessor 0 registers of the calling CPU.
#pragma once

#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

enum cp0_reg : u32 {
  CP0_INDEX = 0,
  CP0_RANDOM = 1,
  CP0_ENTRYLO0 = 2,
  CP0_ENTRYLO1 = 3,
  CP0_CONTEXT = 4,
  CP0_PAGEMASK = 5,
  CP0_WIRED = 6,
  CP0_BADVADDR = 8,
  CP0_COUNT = 9,
  CP0_ENTRYHI = 10,
  CP0_COMPARE = 11,
  CP0_STATUS = 12,
  CP0_CAUSE = 13,
  CP0_EPC = 14,
  CP0_PRID = 15,
  CP0_CONFIG = 16,
  CP0_WATCHLO = 18,
  CP0_WATCHHI = 19,
  CP0_CORE = 22,  // the SoC core's own register: configuration, threads, clock
  CP0_TAGLO = 28,
  CP0_ERROREPC = 30,
};

// Status bits.
inline constexpr u32 ST0_IE = 0x00000001;
inline constexpr u32 ST0_EXL = 0x00000002;
inline constexpr u32 ST0_ERL = 0x00000004;
inline constexpr u32 ST0_KSU = 0x00000018;
inline constexpr u32 ST0_CU0 = 0x10000000;

template <u32 Reg, u32 Sel = 0> inline u32 read_c0() {
#ifdef ZELVO_HOSTED
  return zs_mfc0(Reg, Sel);
#else
  u32 v;
  __asm__ __volatile__("mfc0 %0, $%1, %2" : "=r"(v) : "i"(Reg), "i"(Sel));
  return v;
#endif
}

template <u32 Reg, u32 Sel = 0> inline void write_c0(u32 v) {
#ifdef ZELVO_HOSTED
  zs_mtc0(Reg, Sel, v);
#else
  __asm__ __volatile__("mtc0 %z0, $%1, %2" : : "Jr"(v), "i"(Reg), "i"(Sel));
#endif
}

inline u32 read_c0_status() { return read_c0<CP0_STATUS>(); }
inline void write_c0_status(u32 v) { write_c0<CP0_STATUS>(v); }
inline u32 read_c0_context() { return read_c0<CP0_CONTEXT>(); }
inline void write_c0_context(u32 v) { write_c0<CP0_CONTEXT>(v); }
inline u32 read_c0_count() { return read_c0<CP0_COUNT>(); }

// TLB instructions on the calling CPU's TLB, through Index, EntryHi,
// EntryLo0/1 and PageMask.
inline void tlb_write_indexed() {
#ifdef ZELVO_HOSTED
  zs_tlbwi();
#else
  __asm__ __volatile__("tlbwi" ::: "memory");
#endif
}

inline void tlb_write_random() {
#ifdef ZELVO_HOSTED
  zs_tlbwr();
#else
  __asm__ __volatile__("tlbwr" ::: "memory");
#endif
}

inline void tlb_probe() {
#ifdef ZELVO_HOSTED
  zs_tlbp();
#else
  __asm__ __volatile__("tlbp" ::: "memory");
#endif
}

inline void tlb_read() {
#ifdef ZELVO_HOSTED
  zs_tlbr();
#else
  __asm__ __volatile__("tlbr" ::: "memory");
#endif
}

// Execution hazard barrier: on a release-1 core the encoding of EHB is a
// no-op superscalar barrier, which is enough there.
inline void irq_enable_hazard() {
#ifndef ZELVO_HOSTED
  __asm__ __volatile__("sll $0, $0, 3");
#endif
}

}  // namespace zelvo
