// What the kernel knows of each CPU, filled in when the CPU is probed.
//
// Only the fields read so far are here: the option bits and the delay-loop
// calibration.
#pragma once

#include <zelvo/config.h>
#include <zelvo/types.h>

namespace zelvo {

// Option bit: the core has the load-linked/store-conditional instructions.
inline constexpr u32 MIPS_CPU_LLSC = 0x00010000;

struct cpuinfo_mips {
  u32 options;
  u32 udelay_val;  // delay-loop turns per jiffy
};

extern cpuinfo_mips cpu_data[NR_CPUS];

// CPU 0's options decide, for every atomic operation of the system, between
// ll/sc and a read-modify-write with interrupts disabled.
inline bool cpu_has_llsc() { return (cpu_data[0].options & MIPS_CPU_LLSC) != 0; }

}  // namespace zelvo
