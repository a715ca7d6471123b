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

enum class Op : uint8_t {
  kNop,
  // Shifts and register arithmetic.
  kSll, kSrl, kSra, kSllv, kSrlv, kSrav,
  kAdd, kAddu, kSub, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu,
  kMovz, kMovn, kMfhi, kMthi, kMflo, kMtlo,
  kMult, kMultu, kDiv, kDivu, kMadd, kMaddu, kMsub, kMsubu, kMul, kClz, kClo,
  // Release 2: rotates, bit fields, byte swaps and sign extension.
  kRotr, kRotrv, kExt, kIns, kWsbh, kSeb, kSeh,
  // Immediate arithmetic.
  kAddi, kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
  // Jumps and branches.
  kJ, kJal, kJr, kJalr,
  kBeq, kBne, kBlez, kBgtz, kBltz, kBgez, kBltzal, kBgezal,
  kBeql, kBnel, kBlezl, kBgtzl, kBltzl, kBgezl, kBltzall, kBgezall,
  // Traps and system.
  kTge, kTgeu, kTlt, kTltu, kTeq, kTne,
  kTgei, kTgeiu, kTlti, kTltiu, kTeqi, kTnei,
  kSyscall, kBreak, kSync,
  // Loads and stores.
  kLb, kLbu, kLh, kLhu, kLw, kLwl, kLwr, kLl,
  kSb, kSh, kSw, kSwl, kSwr, kSc,
  kPref, kCache,
  // Coprocessor 0.
  kMfc0, kMtc0, kTlbr, kTlbwi, kTlbwr, kTlbp, kEret, kWait,
  // Exceptions raised by the word itself.
  kReserved,      // Reserved Instruction
  kCop1Unusable,  // Coprocessor Unusable, CE = 1 (no FPU)
  kCop2Unusable,  // Coprocessor Unusable, CE = 2 (no coprocessor 2)
  kNative,        // a native entry if its address is registered, else RI
};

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
