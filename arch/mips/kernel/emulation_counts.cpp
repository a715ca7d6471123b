// Counters of emulated instructions, raised by the emulation paths and shown
// by the board device.
#include <asm/emulation.h>

namespace zelvo {

s32 unaligned_fp_count;
s32 rdhwr_count;

}  // namespace zelvo
