// Instruction emitters of the micro-assembler used so far.
#include <asm/uasm.h>

namespace zelvo {

namespace {

constexpr u32 OP_ADDIU = 0x09u << 26;
constexpr u32 FUNCT_SYSCALL = 0x0c;

void emit(u32** buf, u32 word) { *(*buf)++ = word; }

}  // namespace

void uasm_i_addiu(u32** buf, u32 rt, u32 rs, s32 imm) {
  emit(buf, OP_ADDIU | (rs & 31) << 21 | (rt & 31) << 16 | (static_cast<u32>(imm) & 0xffff));
}

void uasm_i_syscall(u32** buf, u32 code) { emit(buf, (code & 0xfffff) << 6 | FUNCT_SYSCALL); }

}  // namespace zelvo
