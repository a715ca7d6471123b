// Where the IEEE 754 library finds its FCSR image.
//
// So far one image per CPU: code using the library runs in the current task
// with the kernel not preempted, so the CPU's image stands for the task's.
// Once tasks carry their FPU state, this returns the current task's `fcsr`
// in its `fpu_state` instead, and the per-CPU images go.
#include <asm/ieee754_csr.h>
#include <zelvo/config.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {
u32 fcsr_image[NR_CPUS];
}  // namespace

u32& current_fcsr() { return fcsr_image[smp_processor_id()]; }

}  // namespace zelvo
