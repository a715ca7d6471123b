// Per-CPU data.
#pragma once

namespace zelvo {

// Lays out each CPU's copy of the per-CPU data.
void setup_per_cpu_areas();

}  // namespace zelvo
