// Internals shared by the emulator's files: instruction fields, register
// images, user-memory access with the emulator's signal results, and the
// completion of an arithmetic operation.
#pragma once

#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zelvo/types.h>

namespace zelvo::cp1emu {

// Major opcodes the emulator decodes.
enum major : u32 {
  OP_SPECIAL = 0, OP_REGIMM = 1, OP_COP0 = 16, OP_COP1 = 17, OP_COP1X = 19,
  OP_LWC1 = 49, OP_LDC1 = 53, OP_SWC1 = 57, OP_SDC1 = 61,
};
// The rs field of COP1 instructions: moves, branches and formats.
enum cop1_rs : u32 { RS_MF = 0, RS_CF = 2, RS_MT = 4, RS_CT = 6, RS_BC = 8, RS_S = 16, RS_D = 17, RS_W = 20 };

inline constexpr u32 CAUSE_BD = 0x80000000u;

inline u32 op_of(u32 ir) { return ir >> 26; }
inline u32 rs_of(u32 ir) { return (ir >> 21) & 31; }
inline u32 rt_of(u32 ir) { return (ir >> 16) & 31; }
inline u32 rd_of(u32 ir) { return (ir >> 11) & 31; }
inline u32 fd_of(u32 ir) { return (ir >> 6) & 31; }
inline u32 funct_of(u32 ir) { return ir & 63; }
inline s32 simm_of(u32 ir) { return static_cast<s16>(ir & 0xffff); }
// Condition code of branches and conditional moves, and of compares.
inline u32 bc_cc_of(u32 ir) { return (ir >> 18) & 7; }
inline u32 cmp_cc_of(u32 ir) { return (ir >> 8) & 7; }

// Register images in the 32-bit register model: single register 2k is the
// low word of fpr[2k], 2k+1 its high word; a double names fpr[f & ~1].
inline u32 read_single(const fpu_state* fpu, u32 f) {
  u64 v = fpu->fpr[f & ~1u];
  return static_cast<u32>((f & 1) ? v >> 32 : v);
}
inline void write_single(fpu_state* fpu, u32 f, u32 v) {
  u64& slot = fpu->fpr[f & ~1u];
  slot = (f & 1) ? (slot & 0xffffffffull) | (u64{v} << 32) : (slot & ~0xffffffffull) | v;
}
inline u64 read_double(const fpu_state* fpu, u32 f) { return fpu->fpr[f & ~1u]; }
inline void write_double(fpu_state* fpu, u32 f, u64 v) { fpu->fpr[f & ~1u] = v; }

inline bool cond_set(const fpu_state* fpu, u32 cc) { return (fpu->fcr31 & fpucondbit[cc]) != 0; }

// User memory: 0, SIGBUS when [addr, addr + size) is not a user range or
// SIGSEGV when the access faults, with addr in *fault.
int load_user32(u32 addr, u32* value, u32* fault);
int store_user32(u32 addr, u32 value, u32* fault);
int load_user64(u32 addr, u64* value, u32* fault);
int store_user64(u32 addr, u64 value, u32* fault);

// Maps the library's causes (those in mask, ieee754_exception bits) to the
// FCSR's cause and flag bits, replacing the cause field. True when one of
// them is enabled: the operation then ends in SIGFPE.
bool complete_operation(fpu_state* fpu, u32 mask);

// COP1 arithmetic of the S, D and W formats.
int fpu_emu_arith(pt_regs* regs, fpu_state* fpu, u32 ir);
// COP1X indexed loads and stores and fused operations.
int fpu_emu_cop1x(pt_regs* regs, fpu_state* fpu, u32 ir, u32* fault);

}  // namespace zelvo::cp1emu
