// Per-CPU data.
#include <zelvo/percpu.h>

namespace zelvo {

// No per-CPU data section exists yet: each CPU's state is kept in arrays
// indexed by CPU number, which need no areas.
void setup_per_cpu_areas() {}

}  // namespace zelvo
