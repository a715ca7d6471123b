// Module code is MIPS code: the hosted kernel has the board's processor run
// it, in kernel mode, until it returns.
#include <asm/module.h>
#include <zelvo/seam.h>

namespace zelvo {

s32 module_call(u32 fn) { return static_cast<s32>(zs_jalr(fn, 0, 0, 0, 0)); }

}  // namespace zelvo
