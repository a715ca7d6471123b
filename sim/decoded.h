// Pre-decoded instructions: the interpreter decodes each instruction word
// once into an operation and its fields, and keeps the word beside it so that
// a changed word is noticed and decoded again before it runs.
#pragma once

#include <cstdint>

namespace sim {

// The instruction set the CPU executes: release 1, or release 1 with the
// integer user instructions of release 2 (bit-field extract and insert, byte
// swaps, sign extension, rotates, SYNCI). Privileged release-2 instructions
// and RDHWR raise Reserved Instruction either way.
enum class Isa : uint8_t { kMips32r1, kMips32r2 };

// Every operation, in the order of Op: the fast path dispatches through a
// table in this order.
#define SIM_OPS(X)                                                              \
  X(Nop)                                                                        \
  /* Shifts and register arithmetic. */                                         \
  X(Sll) X(Srl) X(Sra) X(Sllv) X(Srlv) X(Srav)                                  \
  X(Add) X(Addu) X(Sub) X(Subu) X(And) X(Or) X(Xor) X(Nor) X(Slt) X(Sltu)       \
  X(Movz) X(Movn) X(Mfhi) X(Mthi) X(Mflo) X(Mtlo)                               \
  X(Mult) X(Multu) X(Div) X(Divu) X(Madd) X(Maddu) X(Msub) X(Msubu) X(Mul)      \
  X(Clz) X(Clo)                                                                 \
  /* Release 2: rotates, bit fields, byte swaps and sign extension. */          \
  X(Rotr) X(Rotrv) X(Ext) X(Ins) X(Wsbh) X(Seb) X(Seh)                          \
  /* Immediate arithmetic. */                                                   \
  X(Addi) X(Addiu) X(Slti) X(Sltiu) X(Andi) X(Ori) X(Xori) X(Lui)               \
  /* Jumps and branches. */                                                     \
  X(J) X(Jal) X(Jr) X(Jalr)                                                     \
  X(Beq) X(Bne) X(Blez) X(Bgtz) X(Bltz) X(Bgez) X(Bltzal) X(Bgezal)             \
  X(Beql) X(Bnel) X(Blezl) X(Bgtzl) X(Bltzl) X(Bgezl) X(Bltzall) X(Bgezall)     \
  /* Traps and system. */                                                       \
  X(Tge) X(Tgeu) X(Tlt) X(Tltu) X(Teq) X(Tne)                                   \
  X(Tgei) X(Tgeiu) X(Tlti) X(Tltiu) X(Teqi) X(Tnei)                             \
  X(Syscall) X(Break) X(Sync)                                                   \
  /* Loads and stores. */                                                       \
  X(Lb) X(Lbu) X(Lh) X(Lhu) X(Lw) X(Lwl) X(Lwr) X(Ll)                           \
  X(Sb) X(Sh) X(Sw) X(Swl) X(Swr) X(Sc)                                         \
  X(Pref) X(Cache)                                                              \
  /* Coprocessor 0. */                                                          \
  X(Mfc0) X(Mtc0) X(Tlbr) X(Tlbwi) X(Tlbwr) X(Tlbp) X(Eret) X(Wait)             \
  /* Exceptions raised by the word itself: Reserved Instruction, Coprocessor */ \
  /* Unusable with CE = 1 (no FPU) or CE = 2 (no coprocessor 2). */             \
  X(Reserved) X(Cop1Unusable) X(Cop2Unusable)                                   \
  /* A native entry if its address is registered, else RI. */                   \
  X(Native)                                                                     \
  /* Never decoded: ends a run of operations (block.h). */                      \
  X(BlockEnd)                                                                   \
  /* Never decoded: operations that a block runs together (block.cpp). */      \
  X(SllAddu) X(SllAdduLw) X(AdduLw) X(AdduLbu) X(LuiLw) X(LuiAddiu) X(LuiOri)     \
  X(SllXor) X(SllOr) X(SrlAddu) X(SrlXor) X(SrlOr) X(AndiAddu) X(AndiXor) X(AndiOr)     \
  /* Never decoded: the twins of SIM_CHAINED_OPS, and stores whose value */     \
  /* is the result of the operation just before (block.cpp). */                 \
  SIM_CHAINED_OPS(X, T) X(SbV) X(ShV) X(SwV)

// Operations that a block may run with the operand that the operation just
// before it wrote taken from the host register where that result still is,
// instead of from the register file: each has a twin, the name with a T
// appended, that does so. S is the suffix pasted to each name.
#define SIM_CHAINED_OPS(X, S)                                                   \
  X(Sll##S) X(Srl##S) X(Sra##S)                                                 \
  X(Addu##S) X(Subu##S) X(And##S) X(Or##S) X(Xor##S) X(Slt##S) X(Sltu##S)       \
  X(Addiu##S) X(Slti##S) X(Sltiu##S) X(Andi##S) X(Ori##S) X(Xori##S)            \
  X(Jr##S) X(Beq##S) X(Bne##S)                                                  \
  X(Lb##S) X(Lbu##S) X(Lh##S) X(Lhu##S) X(Lw##S) X(Sb##S) X(Sh##S) X(Sw##S)     \
  X(SllAddu##S) X(SllAdduLw##S) X(AdduLw##S) X(AdduLbu##S) X(SllXor##S)         \
  X(SllOr##S) X(SrlAddu##S) X(SrlXor##S) X(SrlOr##S) X(AndiAddu##S)             \
  X(AndiXor##S) X(AndiOr##S)

enum class Op : uint8_t {
#define SIM_OP_ENUMERATOR(name) k##name,
  SIM_OPS(SIM_OP_ENUMERATOR)
#undef SIM_OP_ENUMERATOR
};

#define SIM_OP_COUNT(name) +1
static_assert(0 SIM_OPS(SIM_OP_COUNT) <= 256, "operations are numbered in a byte");
#undef SIM_OP_COUNT

struct Decoded {
  uint32_t word = 0;
  Op op = Op::kNop;
  uint8_t rs = 0, rt = 0, rd = 0;
  // Shift amount, sign-extended or zero-extended immediate, branch offset in
  // bytes, jump target bits, CP0 select, trap code, or a bit field's
  // position (bits 7..0) and size (bits 15..8), as the operation needs.
  uint32_t imm = 0;
};

// The word that marks a native entry: an encoding of the reserved major
// opcode 0x3b, so that anywhere but at a registered address it is an RI.
inline constexpr uint32_t kNativeEntryWord = 0xEC5A454Cu;

Decoded decode(uint32_t word, Isa isa = Isa::kMips32r1);

}  // namespace sim
