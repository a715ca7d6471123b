// What the boot firmware handed over at entry.
#pragma once

#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

// "TLX1", the T as the most significant byte: the firmware has identified
// itself and its environment may be read.
inline constexpr u32 TLX_SEAL = 0x544C5831;

// a0, a2 and a3 at entry: firmware handle, call entry point, hand-off seal.
// Saved before the BSS is cleared, so they live in initialised data.
extern u32 tlx_handle ASM_NAME(tlx_handle);
extern u32 tlx_entry ASM_NAME(tlx_entry);
extern u32 tlx_seal ASM_NAME(tlx_seal);

// Copies of a0..a3 at entry.
extern u32 fw_arg0 ASM_NAME(fw_arg0);
extern u32 fw_arg1 ASM_NAME(fw_arg1);
extern u32 fw_arg2 ASM_NAME(fw_arg2);
extern u32 fw_arg3 ASM_NAME(fw_arg3);

// Board hook run at the very start of entry; nothing to do on this chip.
void vodedav_enable_xks01() ASM_NAME(vodedav_enable_xks01);

}  // namespace zelvo
