// For kernel tests: runs a case once with each form of the atomic
// operations, the interrupts-off read-modify-write and ll/sc, chosen by the
// ll/sc option bit of CPU 0.
#pragma once

#include <asm/cpu-info.h>

namespace zelvo::ktest {

template <typename Fn> void with_both_atomic_paths(Fn fn) {
  u32 saved = cpu_data[0].options;
  cpu_data[0].options = saved & ~MIPS_CPU_LLSC;
  fn();
  cpu_data[0].options = saved | MIPS_CPU_LLSC;
  fn();
  cpu_data[0].options = saved;
}

}  // namespace zelvo::ktest
