// Fixed dimensions of this kernel build.
#pragma once

namespace zelvo {

// The SoC's two hardware threads are the kernel's CPUs.
inline constexpr int NR_CPUS = 2;

}  // namespace zelvo
