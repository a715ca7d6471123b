// The micro-assembler's instruction emitters: one table of opcode templates
// (fixed bits and the operand fields each instruction has), from which one
// routine packs the operands of any instruction.
#include <asm/uasm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// Operand fields, in the order in which operands are consumed.
enum field : u32 {
  RS = 1u << 0,
  RT = 1u << 1,
  RD = 1u << 2,
  RE = 1u << 3,
  SIMM = 1u << 4,
  UIMM = 1u << 5,
  BIMM = 1u << 6,
  JIMM = 1u << 7,
  FUNC = 1u << 8,
  SET = 1u << 9,
  SCIMM = 1u << 10,
};
constexpr int FIELD_COUNT = 11;

// Opcode numbers of the emitters (also those named by the panic message).
enum opcode : u32 {
  insn_invalid, insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1, insn_beq, insn_beql,
  insn_bgez, insn_bgezl, insn_bltz, insn_bltzl, insn_bne, insn_cache, insn_daddiu, insn_daddu, insn_dins,
  insn_dinsm, insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll, insn_dsll32, insn_dsra, insn_dsrl,
  insn_dsrl32, insn_dsubu, insn_eret, insn_ext, insn_ins, insn_j, insn_jal, insn_jr, insn_ld, insn_ldx,
  insn_ll, insn_lld, insn_lui, insn_lw, insn_lwx, insn_mfc0, insn_mtc0, insn_or, insn_ori, insn_pref,
  insn_rfe, insn_rotr, insn_sc, insn_scd, insn_sd, insn_sll, insn_sra, insn_srl, insn_subu, insn_sw,
  insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr, insn_xor, insn_xori,
};
static_assert(insn_ldx == 36 && insn_rotr == 48 && insn_sll == 52 && insn_xori == 63);

struct insn {
  u32 opcode;
  u32 match;
  u32 fields;
};

// Searched in this order; the row with opcode 0 ends the table.
constexpr insn insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},   {insn_addu, 0x00000021, RS | RT | RD},
    {insn_andi, 0x30000000, RS | RT | UIMM},    {insn_and, 0x00000024, RS | RT | RD},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},   {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},        {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},        {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},     {insn_cache, 0xbc000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},  {insn_daddu, 0x0000002d, RS | RT | RD},
    {insn_dinsm, 0x7c000005, RS | RT | RD | RE}, {insn_dins, 0x7c000007, RS | RT | RD | RE},
    {insn_dmfc0, 0x40200000, RT | RD | SET},    {insn_dmtc0, 0x40a00000, RT | RD | SET},
    {insn_drotr32, 0x0020003e, RT | RD | RE},   {insn_drotr, 0x0020003a, RT | RD | RE},
    {insn_dsll32, 0x0000003c, RT | RD | RE},    {insn_dsll, 0x00000038, RT | RD | RE},
    {insn_dsra, 0x0000003b, RT | RD | RE},      {insn_dsrl32, 0x0000003e, RT | RD | RE},
    {insn_dsrl, 0x0000003a, RT | RD | RE},      {insn_dsubu, 0x0000002f, RS | RT | RD},
    {insn_eret, 0x42000018, 0},                 {insn_ext, 0x7c000000, RS | RT | RD | RE},
    {insn_ins, 0x7c000004, RS | RT | RD | RE},  {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0c000000, JIMM},               {insn_jr, 0x00000008, RS},
    {insn_ld, 0xdc000000, RS | RT | SIMM},      {insn_ldx, 0x7c00020a, RS | RT | RD},
    {insn_lld, 0xd0000000, RS | RT | SIMM},     {insn_ll, 0xc0000000, RS | RT | SIMM},
    {insn_lui, 0x3c000000, RT | SIMM},          {insn_lw, 0x8c000000, RS | RT | SIMM},
    {insn_lwx, 0x7c00000a, RS | RT | RD},       {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_mtc0, 0x40800000, RT | RD | SET},     {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_or, 0x00000025, RS | RT | RD},        {insn_pref, 0xcc000000, RS | RT | SIMM},
    {insn_rfe, 0x42000010, 0},                  {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_scd, 0xf0000000, RS | RT | SIMM},     {insn_sc, 0xe0000000, RS | RT | SIMM},
    {insn_sd, 0xfc000000, RS | RT | SIMM},      {insn_sll, 0x00000000, RT | RD | RE},
    {insn_sra, 0x00000003, RT | RD | RE},       {insn_srl, 0x00000002, RT | RD | RE},
    {insn_subu, 0x00000023, RS | RT | RD},      {insn_sw, 0xac000000, RS | RT | SIMM},
    {insn_syscall, 0x0000000c, SCIMM},          {insn_tlbp, 0x42000008, 0},
    {insn_tlbr, 0x42000001, 0},                 {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},                {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_xor, 0x00000026, RS | RT | RD},       {insn_invalid, 0, 0},
};

void field_overflow(bool cond) { WARN(cond, KERN_WARNING "Micro-assembler field overflow\n"); }

u32 build_reg(u32 v, u32 shift) {
  field_overflow(v > 31);
  return (v & 0x1f) << shift;
}

u32 build_simm(s32 v) {
  field_overflow(v < -0x8000 || v > 0x7fff);
  return static_cast<u32>(v) & 0xffff;
}

u32 build_uimm(u32 v) {
  field_overflow(v > 0xffff);
  return v & 0xffff;
}

u32 build_bimm(s32 v) {
  field_overflow(v < -0x20000 || v > 0x1ffff);
  WARN(v & 3, KERN_WARNING "Invalid micro-assembler branch target\n");
  return (v < 0 ? 0x8000u : 0u) | (static_cast<u32>(v >> 2) & 0x7fff);
}

u32 build_jimm(u32 v) {
  field_overflow(v & 0xf0000003u);
  return (v & 0x0fffffffu) >> 2;
}

u32 build_func(u32 v) {
  field_overflow(v > 0x3f);
  return v & 0x3f;
}

u32 build_set(u32 v) {
  field_overflow(v > 7);
  return v & 7;
}

u32 build_scimm(u32 v) {
  field_overflow(v > 0xfffff);
  return (v & 0xfffff) << 6;
}

u32 pack(u32 field, u32 v) {
  switch (field) {
    case RS: return build_reg(v, 21);
    case RT: return build_reg(v, 16);
    case RD: return build_reg(v, 11);
    case RE: return build_reg(v, 6);
    case SIMM: return build_simm(static_cast<s32>(v));
    case UIMM: return build_uimm(v);
    case BIMM: return build_bimm(static_cast<s32>(v));
    case JIMM: return build_jimm(v);
    case FUNC: return build_func(v);
    case SET: return build_set(v);
    default: return build_scimm(v);
  }
}

// The operands are given in field order (rs, rt, rd, re, then the
// immediate), whatever order the emitter takes them in.
void build_insn(u32** buf, opcode opc, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0) {
  const insn* ip = insn_table;
  while (ip->opcode != insn_invalid && ip->opcode != opc) ++ip;
  if (ip->opcode == insn_invalid) panic("Unsupported Micro-assembler instruction %d", static_cast<int>(opc));
  const u32 args[4] = {a, b, c, d};
  u32 word = ip->match;
  int next = 0;
  for (int f = 0; f < FIELD_COUNT; ++f) {
    u32 bit = 1u << f;
    if (ip->fields & bit) word |= pack(bit, args[next++]);
  }
  *(*buf)++ = word;
}

u32 s(s32 v) { return static_cast<u32>(v); }

}  // namespace

void uasm_i_addu(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_addu, rs, rt, rd); }
void uasm_i_and(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_and, rs, rt, rd); }
void uasm_i_daddu(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_daddu, rs, rt, rd); }
void uasm_i_dsubu(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_dsubu, rs, rt, rd); }
void uasm_i_or(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_or, rs, rt, rd); }
void uasm_i_subu(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_subu, rs, rt, rd); }
void uasm_i_xor(u32** buf, u32 rd, u32 rs, u32 rt) { build_insn(buf, insn_xor, rs, rt, rd); }

void uasm_i_addiu(u32** buf, u32 rt, u32 rs, s32 imm) { build_insn(buf, insn_addiu, rs, rt, s(imm)); }
void uasm_i_daddiu(u32** buf, u32 rt, u32 rs, s32 imm) { build_insn(buf, insn_daddiu, rs, rt, s(imm)); }
void uasm_i_andi(u32** buf, u32 rt, u32 rs, u32 imm) { build_insn(buf, insn_andi, rs, rt, imm); }
void uasm_i_ori(u32** buf, u32 rt, u32 rs, u32 imm) { build_insn(buf, insn_ori, rs, rt, imm); }
void uasm_i_xori(u32** buf, u32 rt, u32 rs, u32 imm) { build_insn(buf, insn_xori, rs, rt, imm); }
void uasm_i_lui(u32** buf, u32 rt, s32 imm) { build_insn(buf, insn_lui, rt, s(imm)); }

void uasm_i_sll(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_sll, rt, rd, sa); }
void uasm_i_sra(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_sra, rt, rd, sa); }
void uasm_i_srl(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_srl, rt, rd, sa); }
void uasm_i_rotr(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_rotr, rt, rd, sa); }
void uasm_i_dsll(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_dsll, rt, rd, sa); }
void uasm_i_dsll32(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_dsll32, rt, rd, sa); }
void uasm_i_dsra(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_dsra, rt, rd, sa); }
void uasm_i_dsrl(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_dsrl, rt, rd, sa); }
void uasm_i_dsrl32(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_dsrl32, rt, rd, sa); }
void uasm_i_drotr(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_drotr, rt, rd, sa); }
void uasm_i_drotr32(u32** buf, u32 rd, u32 rt, u32 sa) { build_insn(buf, insn_drotr32, rt, rd, sa); }

void uasm_i_lw(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_lw, base, rt, s(off)); }
void uasm_i_sw(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_sw, base, rt, s(off)); }
void uasm_i_ll(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_ll, base, rt, s(off)); }
void uasm_i_sc(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_sc, base, rt, s(off)); }
void uasm_i_ld(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_ld, base, rt, s(off)); }
void uasm_i_sd(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_sd, base, rt, s(off)); }
void uasm_i_lld(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_lld, base, rt, s(off)); }
void uasm_i_scd(u32** buf, u32 rt, s32 off, u32 base) { build_insn(buf, insn_scd, base, rt, s(off)); }
void uasm_i_cache(u32** buf, u32 op, s32 off, u32 base) { build_insn(buf, insn_cache, base, op, s(off)); }
void uasm_i_pref(u32** buf, u32 hint, s32 off, u32 base) { build_insn(buf, insn_pref, base, hint, s(off)); }
void uasm_i_lwx(u32** buf, u32 rd, u32 base, u32 index) { build_insn(buf, insn_lwx, base, index, rd); }
void uasm_i_ldx(u32** buf, u32 rd, u32 base, u32 index) { build_insn(buf, insn_ldx, base, index, rd); }

void uasm_i_ext(u32** buf, u32 rt, u32 rs, u32 pos, u32 size) {
  build_insn(buf, insn_ext, rs, rt, size - 1, pos);
}
void uasm_i_ins(u32** buf, u32 rt, u32 rs, u32 pos, u32 size) {
  build_insn(buf, insn_ins, rs, rt, pos + size - 1, pos);
}
void uasm_i_dins(u32** buf, u32 rt, u32 rs, u32 pos, u32 size) {
  build_insn(buf, insn_dins, rs, rt, pos + size - 1, pos);
}
void uasm_i_dinsm(u32** buf, u32 rt, u32 rs, u32 pos, u32 size) {
  build_insn(buf, insn_dinsm, rs, rt, pos + size - 33, pos);
}

void uasm_i_beq(u32** buf, u32 rs, u32 rt, s32 off) { build_insn(buf, insn_beq, rs, rt, s(off)); }
void uasm_i_beql(u32** buf, u32 rs, u32 rt, s32 off) { build_insn(buf, insn_beql, rs, rt, s(off)); }
void uasm_i_bne(u32** buf, u32 rs, u32 rt, s32 off) { build_insn(buf, insn_bne, rs, rt, s(off)); }
void uasm_i_bbit0(u32** buf, u32 rs, u32 bit, s32 off) { build_insn(buf, insn_bbit0, rs, bit, s(off)); }
void uasm_i_bbit1(u32** buf, u32 rs, u32 bit, s32 off) { build_insn(buf, insn_bbit1, rs, bit, s(off)); }
void uasm_i_bgez(u32** buf, u32 rs, s32 off) { build_insn(buf, insn_bgez, rs, s(off)); }
void uasm_i_bgezl(u32** buf, u32 rs, s32 off) { build_insn(buf, insn_bgezl, rs, s(off)); }
void uasm_i_bltz(u32** buf, u32 rs, s32 off) { build_insn(buf, insn_bltz, rs, s(off)); }
void uasm_i_bltzl(u32** buf, u32 rs, s32 off) { build_insn(buf, insn_bltzl, rs, s(off)); }
void uasm_i_j(u32** buf, u32 target) { build_insn(buf, insn_j, target); }
void uasm_i_jal(u32** buf, u32 target) { build_insn(buf, insn_jal, target); }
void uasm_i_jr(u32** buf, u32 rs) { build_insn(buf, insn_jr, rs); }

void uasm_i_mfc0(u32** buf, u32 rt, u32 reg, u32 sel) { build_insn(buf, insn_mfc0, rt, reg, sel); }
void uasm_i_mtc0(u32** buf, u32 rt, u32 reg, u32 sel) { build_insn(buf, insn_mtc0, rt, reg, sel); }
void uasm_i_dmfc0(u32** buf, u32 rt, u32 reg, u32 sel) { build_insn(buf, insn_dmfc0, rt, reg, sel); }
void uasm_i_dmtc0(u32** buf, u32 rt, u32 reg, u32 sel) { build_insn(buf, insn_dmtc0, rt, reg, sel); }
void uasm_i_tlbp(u32** buf) { build_insn(buf, insn_tlbp); }
void uasm_i_tlbr(u32** buf) { build_insn(buf, insn_tlbr); }
void uasm_i_tlbwi(u32** buf) { build_insn(buf, insn_tlbwi); }
void uasm_i_tlbwr(u32** buf) { build_insn(buf, insn_tlbwr); }
void uasm_i_eret(u32** buf) { build_insn(buf, insn_eret); }
void uasm_i_rfe(u32** buf) { build_insn(buf, insn_rfe); }
void uasm_i_syscall(u32** buf, u32 code) { build_insn(buf, insn_syscall, code); }

}  // namespace zelvo
