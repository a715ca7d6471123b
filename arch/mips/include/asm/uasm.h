// The micro-assembler: emitters that append one instruction word each at a
// cursor into a caller's buffer.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

void uasm_i_addiu(u32** buf, u32 rt, u32 rs, s32 imm);
void uasm_i_syscall(u32** buf, u32 code);

}  // namespace zelvo
