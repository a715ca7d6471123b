// What the kernel knows of each CPU, filled in when the CPU is probed.
#pragma once

#include <zelvo/config.h>
#include <zelvo/types.h>

namespace zelvo {

// Option bits of cpuinfo_mips::options.
inline constexpr u32 MIPS_CPU_TLB = 0x00000001;
inline constexpr u32 MIPS_CPU_4KEX = 0x00000002;
inline constexpr u32 MIPS_CPU_3K_CACHE = 0x00000004;
inline constexpr u32 MIPS_CPU_4K_CACHE = 0x00000008;
inline constexpr u32 MIPS_CPU_TX39_CACHE = 0x00000010;
inline constexpr u32 MIPS_CPU_FPU = 0x00000020;
inline constexpr u32 MIPS_CPU_32FPR = 0x00000040;
inline constexpr u32 MIPS_CPU_COUNTER = 0x00000080;
inline constexpr u32 MIPS_CPU_WATCH = 0x00000100;
inline constexpr u32 MIPS_CPU_DIVEC = 0x00000200;
inline constexpr u32 MIPS_CPU_VCE = 0x00000400;
inline constexpr u32 MIPS_CPU_CACHE_CDEX_P = 0x00000800;
inline constexpr u32 MIPS_CPU_CACHE_CDEX_S = 0x00001000;
inline constexpr u32 MIPS_CPU_MCHECK = 0x00002000;
inline constexpr u32 MIPS_CPU_EJTAG = 0x00004000;
inline constexpr u32 MIPS_CPU_NOFPUEX = 0x00008000;
inline constexpr u32 MIPS_CPU_LLSC = 0x00010000;
inline constexpr u32 MIPS_CPU_INCLUSIVE_CACHES = 0x00020000;
inline constexpr u32 MIPS_CPU_PREFETCH = 0x00040000;
inline constexpr u32 MIPS_CPU_VINT = 0x00080000;
inline constexpr u32 MIPS_CPU_VEIC = 0x00100000;
inline constexpr u32 MIPS_CPU_ULRI = 0x00200000;
inline constexpr u32 MIPS_CPU_RIXI = 0x00800000;
inline constexpr u32 MIPS_CPU_MICROMIPS = 0x01000000;

// Extension bits of cpuinfo_mips::ases.
inline constexpr u32 MIPS_ASE_MIPS16 = 0x01;
inline constexpr u32 MIPS_ASE_MDMX = 0x02;
inline constexpr u32 MIPS_ASE_MIPS3D = 0x04;
inline constexpr u32 MIPS_ASE_SMARTMIPS = 0x08;
inline constexpr u32 MIPS_ASE_DSP = 0x10;
inline constexpr u32 MIPS_ASE_MIPSMT = 0x20;
inline constexpr u32 MIPS_ASE_DSP2P = 0x40;
inline constexpr u32 MIPS_ASE_VZ = 0x80;

// Instruction-set bits of cpuinfo_mips::isa_level; the levels accumulate.
inline constexpr u32 MIPS_CPU_ISA_I = 0x001;
inline constexpr u32 MIPS_CPU_ISA_II = 0x002;
inline constexpr u32 MIPS_CPU_ISA_III = 0x004;
inline constexpr u32 MIPS_CPU_ISA_IV = 0x008;
inline constexpr u32 MIPS_CPU_ISA_V = 0x010;
inline constexpr u32 MIPS_CPU_ISA_M32R1 = 0x020;
inline constexpr u32 MIPS_CPU_ISA_M32R2 = 0x040;
inline constexpr u32 MIPS_CPU_ISA_M64R1 = 0x080;
inline constexpr u32 MIPS_CPU_ISA_M64R2 = 0x100;
inline constexpr u32 MIPS_CPU_ISA_ANY_RELEASE = 0x1e0;

// Cache descriptor flag: the cache level is absent.
inline constexpr u8 MIPS_CACHE_NOT_PRESENT = 0x01;

struct cache_descriptor {
  u32 way_size;  // bytes per way
  u16 sets;      // lines per way
  u8 ways;
  u8 line_size;  // bytes
  u8 way_bit;    // address bit that selects the way
  u8 flags;
};

inline constexpr int NUM_WATCH_REGS = 4;

struct cpuinfo_mips {
  u32 udelay_val;  // delay-loop turns per jiffy
  u32 asid_cache;
  u32 options;
  u32 ases;
  u32 processor_id;  // PRId as read
  u32 fpu_id;        // FCR0, 0 without an FPU
  u32 cputype;
  s32 isa_level;
  s32 tlbsize;
  cache_descriptor icache, dcache, scache, tcache;
  s32 shadow_register_sets;
  s32 core;
  void* private_data;
  u32 watch_reg_count;
  u32 watch_reg_use_count;
  u16 watch_reg_masks[NUM_WATCH_REGS];
  u32 kscratch_mask;
} __attribute__((aligned(64)));  // each CPU's record on its own cache lines

extern cpuinfo_mips cpu_data[NR_CPUS];

// CPU 0's options decide, for every atomic operation of the system, between
// ll/sc and a read-modify-write with interrupts disabled.
inline bool cpu_has_llsc() { return (cpu_data[0].options & MIPS_CPU_LLSC) != 0; }
inline bool cpu_has_rixi() { return (cpu_data[0].options & MIPS_CPU_RIXI) != 0; }

}  // namespace zelvo
