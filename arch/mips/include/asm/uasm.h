// The micro-assembler: start-up code that writes MIPS32 instruction words
// for the routines the kernel generates itself (TLB handlers, page clear and
// copy, vector stubs). Every emitter stores one word at a cursor into a
// caller's buffer and advances it; branches inside the generated code go to
// labels and are patched through relocations once the block is complete.
//
// Register operands are architectural numbers (0 to 31). Immediates are
// checked against their field: an out-of-range operand draws a warning and
// is encoded truncated.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// A label: the instruction word it marks and its id (ids start at 1; an
// entry with id 0 ends an array of labels).
struct uasm_label {
  u32* addr;
  int lab;
};

// A branch waiting for its label: the branch word, the relocation type and
// the label id (0 ends an array of relocations).
struct uasm_reloc {
  u32* addr;
  unsigned int type;
  int lab;
};

// Relocation types: a 16-bit PC-relative branch (the only one resolved) and
// a 26-bit jump target (only recognised as having a delay slot).
inline constexpr unsigned int R_MIPS_26 = 4;
inline constexpr unsigned int R_MIPS_PC16 = 10;

// Register numbers the generators use by name.
enum uasm_reg : u32 {
  UASM_ZERO = 0,
  UASM_AT = 1,
  UASM_V0 = 2,
  UASM_A0 = 4,
  UASM_A1 = 5,
  UASM_A2 = 6,
  UASM_T0 = 8,
  UASM_T9 = 25,
  UASM_K0 = 26,
  UASM_K1 = 27,
  UASM_RA = 31,
};

// Three-register operations: (rd, rs, rt).
void uasm_i_addu(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_and(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_daddu(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_dsubu(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_or(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_subu(u32** buf, u32 rd, u32 rs, u32 rt);
void uasm_i_xor(u32** buf, u32 rd, u32 rs, u32 rt);

// Immediate operations: (rt, rs, imm).
void uasm_i_addiu(u32** buf, u32 rt, u32 rs, s32 imm);
void uasm_i_daddiu(u32** buf, u32 rt, u32 rs, s32 imm);
void uasm_i_andi(u32** buf, u32 rt, u32 rs, u32 imm);
void uasm_i_ori(u32** buf, u32 rt, u32 rs, u32 imm);
void uasm_i_xori(u32** buf, u32 rt, u32 rs, u32 imm);
// (rt, imm): the immediate is checked as a signed 16-bit value.
void uasm_i_lui(u32** buf, u32 rt, s32 imm);

// Shifts and rotates: (rd, rt, shift amount).
void uasm_i_sll(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_sra(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_srl(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_rotr(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_dsll(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_dsll32(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_dsra(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_dsrl(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_dsrl32(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_drotr(u32** buf, u32 rd, u32 rt, u32 sa);
void uasm_i_drotr32(u32** buf, u32 rd, u32 rt, u32 sa);

// Loads and stores: (rt, displacement, base).
void uasm_i_lw(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_sw(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_ll(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_sc(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_ld(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_sd(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_lld(u32** buf, u32 rt, s32 off, u32 base);
void uasm_i_scd(u32** buf, u32 rt, s32 off, u32 base);
// (operation or hint, displacement, base).
void uasm_i_cache(u32** buf, u32 op, s32 off, u32 base);
void uasm_i_pref(u32** buf, u32 hint, s32 off, u32 base);
// Indexed loads: (rd, base, index).
void uasm_i_lwx(u32** buf, u32 rd, u32 base, u32 index);
void uasm_i_ldx(u32** buf, u32 rd, u32 base, u32 index);

// Bit fields: (rt, rs, pos, size).
void uasm_i_ext(u32** buf, u32 rt, u32 rs, u32 pos, u32 size);
void uasm_i_ins(u32** buf, u32 rt, u32 rs, u32 pos, u32 size);
void uasm_i_dins(u32** buf, u32 rt, u32 rs, u32 pos, u32 size);
void uasm_i_dinsm(u32** buf, u32 rt, u32 rs, u32 pos, u32 size);

// Branches: displacement in bytes from the delay slot, a multiple of 4.
void uasm_i_beq(u32** buf, u32 rs, u32 rt, s32 off);
void uasm_i_beql(u32** buf, u32 rs, u32 rt, s32 off);
void uasm_i_bne(u32** buf, u32 rs, u32 rt, s32 off);
void uasm_i_bbit0(u32** buf, u32 rs, u32 bit, s32 off);
void uasm_i_bbit1(u32** buf, u32 rs, u32 bit, s32 off);
void uasm_i_bgez(u32** buf, u32 rs, s32 off);
void uasm_i_bgezl(u32** buf, u32 rs, s32 off);
void uasm_i_bltz(u32** buf, u32 rs, s32 off);
void uasm_i_bltzl(u32** buf, u32 rs, s32 off);
// Jumps: only bits 2 to 27 of the target are encoded.
void uasm_i_j(u32** buf, u32 target);
void uasm_i_jal(u32** buf, u32 target);
void uasm_i_jr(u32** buf, u32 rs);

// Coprocessor 0: (rt, register, select).
void uasm_i_mfc0(u32** buf, u32 rt, u32 reg, u32 sel = 0);
void uasm_i_mtc0(u32** buf, u32 rt, u32 reg, u32 sel = 0);
void uasm_i_dmfc0(u32** buf, u32 rt, u32 reg, u32 sel = 0);
void uasm_i_dmtc0(u32** buf, u32 rt, u32 reg, u32 sel = 0);
void uasm_i_tlbp(u32** buf);
void uasm_i_tlbr(u32** buf);
void uasm_i_tlbwi(u32** buf);
void uasm_i_tlbwr(u32** buf);
void uasm_i_eret(u32** buf);
void uasm_i_rfe(u32** buf);
void uasm_i_syscall(u32** buf, u32 code);

// sll $0, $0, 0.
inline void uasm_i_nop(u32** buf) { uasm_i_sll(buf, 0, 0, 0); }
// sll $0, $0, 1 and sll $0, $0, 3: the superscalar no-op and the execution
// hazard barrier (a no-op on release 1).
inline void uasm_i_ssnop(u32** buf) { uasm_i_sll(buf, 0, 0, 1); }
inline void uasm_i_ehb(u32** buf) { uasm_i_sll(buf, 0, 0, 3); }

// The two halves of a 32-bit value for a lui/addiu pair: sign-extended
// 16-bit values with (hi << 16) + lo = v.
s32 uasm_rel_hi(s32 v);
s32 uasm_rel_lo(s32 v);
// lui reg, hi(addr): the caller folds lo(addr) into the next displacement.
void UASM_i_LA_mostly(u32** buf, u32 reg, u32 addr);
// A full 32-bit constant: lui, then addiu only when the low half is not 0.
void UASM_i_LA(u32** buf, u32 reg, u32 addr);
// Every address of this 32-bit kernel is reachable by sign-extended
// 32-bit constants.
inline int uasm_in_compat_space_p(u32) { return 1; }

// Labels and relocations.
void uasm_build_label(uasm_label** lab, u32* addr, int lid);
void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid);
void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab);
void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off);
void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off);
void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target);
int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr);

// Branches to labels: a relocation for the label, then the branch with
// displacement 0.
void uasm_il_b(u32** p, uasm_reloc** r, int lid);
void uasm_il_beqz(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_beqzl(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_bnez(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_bne(u32** p, uasm_reloc** r, u32 reg1, u32 reg2, int lid);
void uasm_il_bltz(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_bgez(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_bgezl(u32** p, uasm_reloc** r, u32 reg, int lid);
void uasm_il_bbit0(u32** p, uasm_reloc** r, u32 reg, u32 bit, int lid);
void uasm_il_bbit1(u32** p, uasm_reloc** r, u32 reg, u32 bit, int lid);

}  // namespace zelvo
