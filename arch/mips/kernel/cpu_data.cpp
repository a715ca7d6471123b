// The per-CPU records. All zero until each CPU is probed: no option bits and
// no delay calibration.
#include <asm/cpu-info.h>

namespace zelvo {

cpuinfo_mips cpu_data[NR_CPUS];

}  // namespace zelvo
