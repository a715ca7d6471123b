// Data that the entry code fills before anything else runs.
#include <asm/bootinfo.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

namespace zelvo {

// Initialised (non-zero section) data: entry saves these before it clears
// the BSS.
__attribute__((section(".init.data"))) u32 tlx_handle = 0;
__attribute__((section(".init.data"))) u32 tlx_entry = 0;
__attribute__((section(".init.data"))) u32 tlx_seal = 0;

u32 fw_arg0;
u32 fw_arg1;
u32 fw_arg2;
u32 fw_arg3;

KSEG0_OBJECT_ALIGNED(thread_union, init_thread_union, THREAD_SIZE);
KSEG0_OBJECT(kernelsp_array, kernelsp);

}  // namespace zelvo
