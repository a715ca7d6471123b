// Encoders of MIPS32 instructions for the interpreter's tests.
#pragma once

#include <cstdint>

namespace sim::mips {

enum Reg : uint32_t {
  zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
  s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra,
};

constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0, uint32_t op = 0) {
  return op << 26 | rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (uint32_t(imm) & 0xffff);
}

constexpr uint32_t nop = 0;
constexpr uint32_t sll(Reg d, Reg t, uint32_t sa) { return R(0x00, 0, t, d, sa); }
constexpr uint32_t srl(Reg d, Reg t, uint32_t sa) { return R(0x02, 0, t, d, sa); }
constexpr uint32_t sra(Reg d, Reg t, uint32_t sa) { return R(0x03, 0, t, d, sa); }
constexpr uint32_t sllv(Reg d, Reg t, Reg s) { return R(0x04, s, t, d); }
constexpr uint32_t srlv(Reg d, Reg t, Reg s) { return R(0x06, s, t, d); }
constexpr uint32_t srav(Reg d, Reg t, Reg s) { return R(0x07, s, t, d); }
constexpr uint32_t jr(Reg s) { return R(0x08, s, 0, 0); }
constexpr uint32_t jalr(Reg d, Reg s) { return R(0x09, s, 0, d); }
constexpr uint32_t movz(Reg d, Reg s, Reg t) { return R(0x0a, s, t, d); }
constexpr uint32_t movn(Reg d, Reg s, Reg t) { return R(0x0b, s, t, d); }
constexpr uint32_t syscall(uint32_t code = 0) { return code << 6 | 0x0c; }
constexpr uint32_t break_(uint32_t code = 0) { return code << 6 | 0x0d; }
constexpr uint32_t sync = 0x0f;
constexpr uint32_t mfhi(Reg d) { return R(0x10, 0, 0, d); }
constexpr uint32_t mthi(Reg s) { return R(0x11, s, 0, 0); }
constexpr uint32_t mflo(Reg d) { return R(0x12, 0, 0, d); }
constexpr uint32_t mtlo(Reg s) { return R(0x13, s, 0, 0); }
constexpr uint32_t mult(Reg s, Reg t) { return R(0x18, s, t, 0); }
constexpr uint32_t multu(Reg s, Reg t) { return R(0x19, s, t, 0); }
constexpr uint32_t div(Reg s, Reg t) { return R(0x1a, s, t, 0); }
constexpr uint32_t divu(Reg s, Reg t) { return R(0x1b, s, t, 0); }
constexpr uint32_t add(Reg d, Reg s, Reg t) { return R(0x20, s, t, d); }
constexpr uint32_t addu(Reg d, Reg s, Reg t) { return R(0x21, s, t, d); }
constexpr uint32_t sub(Reg d, Reg s, Reg t) { return R(0x22, s, t, d); }
constexpr uint32_t subu(Reg d, Reg s, Reg t) { return R(0x23, s, t, d); }
constexpr uint32_t and_(Reg d, Reg s, Reg t) { return R(0x24, s, t, d); }
constexpr uint32_t or_(Reg d, Reg s, Reg t) { return R(0x25, s, t, d); }
constexpr uint32_t xor_(Reg d, Reg s, Reg t) { return R(0x26, s, t, d); }
constexpr uint32_t nor(Reg d, Reg s, Reg t) { return R(0x27, s, t, d); }
constexpr uint32_t slt(Reg d, Reg s, Reg t) { return R(0x2a, s, t, d); }
constexpr uint32_t sltu(Reg d, Reg s, Reg t) { return R(0x2b, s, t, d); }
constexpr uint32_t tge(Reg s, Reg t, uint32_t code = 0) { return R(0x30, s, t, 0) | code << 6; }
constexpr uint32_t tgeu(Reg s, Reg t) { return R(0x31, s, t, 0); }
constexpr uint32_t tlt(Reg s, Reg t) { return R(0x32, s, t, 0); }
constexpr uint32_t tltu(Reg s, Reg t) { return R(0x33, s, t, 0); }
constexpr uint32_t teq(Reg s, Reg t, uint32_t code = 0) { return R(0x34, s, t, 0) | code << 6; }
constexpr uint32_t tne(Reg s, Reg t) { return R(0x36, s, t, 0); }

constexpr uint32_t madd(Reg s, Reg t) { return R(0x00, s, t, 0, 0, 0x1c); }
constexpr uint32_t maddu(Reg s, Reg t) { return R(0x01, s, t, 0, 0, 0x1c); }
constexpr uint32_t mul(Reg d, Reg s, Reg t) { return R(0x02, s, t, d, 0, 0x1c); }
constexpr uint32_t msub(Reg s, Reg t) { return R(0x04, s, t, 0, 0, 0x1c); }
constexpr uint32_t msubu(Reg s, Reg t) { return R(0x05, s, t, 0, 0, 0x1c); }
constexpr uint32_t clz(Reg d, Reg s) { return R(0x20, s, d, d, 0, 0x1c); }
constexpr uint32_t clo(Reg d, Reg s) { return R(0x21, s, d, d, 0, 0x1c); }

constexpr uint32_t regimm(uint32_t rt, Reg s, int32_t off) { return I(0x01, s, rt, off); }
constexpr uint32_t bltz(Reg s, int32_t off) { return regimm(0x00, s, off); }
constexpr uint32_t bgez(Reg s, int32_t off) { return regimm(0x01, s, off); }
constexpr uint32_t bltzl(Reg s, int32_t off) { return regimm(0x02, s, off); }
constexpr uint32_t bgezl(Reg s, int32_t off) { return regimm(0x03, s, off); }
constexpr uint32_t tgei(Reg s, int32_t imm) { return regimm(0x08, s, imm); }
constexpr uint32_t tgeiu(Reg s, int32_t imm) { return regimm(0x09, s, imm); }
constexpr uint32_t tlti(Reg s, int32_t imm) { return regimm(0x0a, s, imm); }
constexpr uint32_t tltiu(Reg s, int32_t imm) { return regimm(0x0b, s, imm); }
constexpr uint32_t teqi(Reg s, int32_t imm) { return regimm(0x0c, s, imm); }
constexpr uint32_t tnei(Reg s, int32_t imm) { return regimm(0x0e, s, imm); }
constexpr uint32_t bltzal(Reg s, int32_t off) { return regimm(0x10, s, off); }
constexpr uint32_t bgezal(Reg s, int32_t off) { return regimm(0x11, s, off); }

// Release 2.
constexpr uint32_t rotr(Reg d, Reg t, uint32_t sa) { return R(0x02, 1, t, d, sa); }
constexpr uint32_t rotrv(Reg d, Reg t, Reg s) { return R(0x06, s, t, d, 1); }
constexpr uint32_t ext(Reg t, Reg s, uint32_t pos, uint32_t size) { return R(0x00, s, t, size - 1, pos, 0x1f); }
constexpr uint32_t ins(Reg t, Reg s, uint32_t pos, uint32_t size) { return R(0x04, s, t, pos + size - 1, pos, 0x1f); }
constexpr uint32_t wsbh(Reg d, Reg t) { return R(0x20, 0, t, d, 0x02, 0x1f); }
constexpr uint32_t seb(Reg d, Reg t) { return R(0x20, 0, t, d, 0x10, 0x1f); }
constexpr uint32_t seh(Reg d, Reg t) { return R(0x20, 0, t, d, 0x18, 0x1f); }
constexpr uint32_t synci(int32_t off, Reg b) { return regimm(0x1f, b, off); }
constexpr uint32_t rdhwr(Reg t, uint32_t hwr) { return R(0x3b, 0, t, hwr, 0, 0x1f); }

// Branch offsets are in instructions from the delay slot.
constexpr uint32_t j(uint32_t target) { return 0x02u << 26 | ((target >> 2) & 0x3ffffff); }
constexpr uint32_t jal(uint32_t target) { return 0x03u << 26 | ((target >> 2) & 0x3ffffff); }
constexpr uint32_t beq(Reg s, Reg t, int32_t off) { return I(0x04, s, t, off); }
constexpr uint32_t bne(Reg s, Reg t, int32_t off) { return I(0x05, s, t, off); }
constexpr uint32_t blez(Reg s, int32_t off) { return I(0x06, s, 0, off); }
constexpr uint32_t bgtz(Reg s, int32_t off) { return I(0x07, s, 0, off); }
constexpr uint32_t addi(Reg t, Reg s, int32_t imm) { return I(0x08, s, t, imm); }
constexpr uint32_t addiu(Reg t, Reg s, int32_t imm) { return I(0x09, s, t, imm); }
constexpr uint32_t slti(Reg t, Reg s, int32_t imm) { return I(0x0a, s, t, imm); }
constexpr uint32_t sltiu(Reg t, Reg s, int32_t imm) { return I(0x0b, s, t, imm); }
constexpr uint32_t andi(Reg t, Reg s, uint32_t imm) { return I(0x0c, s, t, int32_t(imm)); }
constexpr uint32_t ori(Reg t, Reg s, uint32_t imm) { return I(0x0d, s, t, int32_t(imm)); }
constexpr uint32_t xori(Reg t, Reg s, uint32_t imm) { return I(0x0e, s, t, int32_t(imm)); }
constexpr uint32_t lui(Reg t, uint32_t imm) { return I(0x0f, 0, t, int32_t(imm)); }
constexpr uint32_t beql(Reg s, Reg t, int32_t off) { return I(0x14, s, t, off); }
constexpr uint32_t bnel(Reg s, Reg t, int32_t off) { return I(0x15, s, t, off); }
constexpr uint32_t blezl(Reg s, int32_t off) { return I(0x16, s, 0, off); }
constexpr uint32_t bgtzl(Reg s, int32_t off) { return I(0x17, s, 0, off); }

constexpr uint32_t lb(Reg t, int32_t off, Reg b) { return I(0x20, b, t, off); }
constexpr uint32_t lh(Reg t, int32_t off, Reg b) { return I(0x21, b, t, off); }
constexpr uint32_t lwl(Reg t, int32_t off, Reg b) { return I(0x22, b, t, off); }
constexpr uint32_t lw(Reg t, int32_t off, Reg b) { return I(0x23, b, t, off); }
constexpr uint32_t lbu(Reg t, int32_t off, Reg b) { return I(0x24, b, t, off); }
constexpr uint32_t lhu(Reg t, int32_t off, Reg b) { return I(0x25, b, t, off); }
constexpr uint32_t lwr(Reg t, int32_t off, Reg b) { return I(0x26, b, t, off); }
constexpr uint32_t sb(Reg t, int32_t off, Reg b) { return I(0x28, b, t, off); }
constexpr uint32_t sh(Reg t, int32_t off, Reg b) { return I(0x29, b, t, off); }
constexpr uint32_t swl(Reg t, int32_t off, Reg b) { return I(0x2a, b, t, off); }
constexpr uint32_t sw(Reg t, int32_t off, Reg b) { return I(0x2b, b, t, off); }
constexpr uint32_t swr(Reg t, int32_t off, Reg b) { return I(0x2e, b, t, off); }
constexpr uint32_t cache(uint32_t op, int32_t off, Reg b) { return I(0x2f, b, Reg(op), off); }
constexpr uint32_t ll(Reg t, int32_t off, Reg b) { return I(0x30, b, t, off); }
constexpr uint32_t pref(uint32_t hint, int32_t off, Reg b) { return I(0x33, b, Reg(hint), off); }
constexpr uint32_t sc(Reg t, int32_t off, Reg b) { return I(0x38, b, t, off); }
constexpr uint32_t lwc1(uint32_t ft, int32_t off, Reg b) { return I(0x31, b, Reg(ft), off); }
constexpr uint32_t sdc1(uint32_t ft, int32_t off, Reg b) { return I(0x3d, b, Reg(ft), off); }

constexpr uint32_t mfc0(Reg t, uint32_t rd, uint32_t sel = 0) { return 0x10u << 26 | 0x00u << 21 | t << 16 | rd << 11 | sel; }
constexpr uint32_t mtc0(Reg t, uint32_t rd, uint32_t sel = 0) { return 0x10u << 26 | 0x04u << 21 | t << 16 | rd << 11 | sel; }
constexpr uint32_t tlbr = 0x42000001;
constexpr uint32_t tlbwi = 0x42000002;
constexpr uint32_t tlbwr = 0x42000006;
constexpr uint32_t tlbp = 0x42000008;
constexpr uint32_t eret = 0x42000018;
constexpr uint32_t wait = 0x42000020;

}  // namespace sim::mips
