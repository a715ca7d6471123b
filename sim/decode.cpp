#include "decoded.h"

namespace sim {

namespace {

constexpr uint32_t field(uint32_t w, int shift, int bits) { return (w >> shift) & ((1u << bits) - 1); }
constexpr uint32_t sext16(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xffff))); }

Decoded make(uint32_t w, Op op, uint32_t imm = 0) {
  Decoded d;
  d.word = w;
  d.op = op;
  d.rs = uint8_t(field(w, 21, 5));
  d.rt = uint8_t(field(w, 16, 5));
  d.rd = uint8_t(field(w, 11, 5));
  d.imm = imm;
  return d;
}

// Register results written to r0 are discarded; operations that cannot
// trap become NOPs so that the interpreter never writes r0.
Decoded to_rd(uint32_t w, Op op, uint32_t imm = 0) {
  return field(w, 11, 5) == 0 ? make(w, Op::kNop) : make(w, op, imm);
}
Decoded to_rt(uint32_t w, Op op, uint32_t imm = 0) {
  return field(w, 16, 5) == 0 ? make(w, Op::kNop) : make(w, op, imm);
}

Decoded special(uint32_t w, Isa isa) {
  uint32_t sa = field(w, 6, 5);
  bool r2 = isa == Isa::kMips32r2;
  switch (field(w, 0, 6)) {
    case 0x00: return to_rd(w, Op::kSll, sa);
    case 0x01: return make(w, Op::kCop1Unusable);  // MOVF/MOVT
    case 0x02:  // SRL, or ROTR with bit 21 set
      if (field(w, 21, 5) == 0) return to_rd(w, Op::kSrl, sa);
      return r2 && field(w, 21, 5) == 1 ? to_rd(w, Op::kRotr, sa) : make(w, Op::kReserved);
    case 0x03: return to_rd(w, Op::kSra, sa);
    case 0x04: return to_rd(w, Op::kSllv);
    case 0x06:  // SRLV, or ROTRV with bit 6 set
      if (sa == 0) return to_rd(w, Op::kSrlv);
      return r2 && sa == 1 ? to_rd(w, Op::kRotrv) : make(w, Op::kReserved);
    case 0x07: return to_rd(w, Op::kSrav);
    case 0x08: return make(w, Op::kJr);
    case 0x09: return make(w, Op::kJalr);
    case 0x0a: return to_rd(w, Op::kMovz);
    case 0x0b: return to_rd(w, Op::kMovn);
    case 0x0c: return make(w, Op::kSyscall, field(w, 6, 20));
    case 0x0d: return make(w, Op::kBreak, field(w, 6, 20));
    case 0x0f: return make(w, Op::kSync);
    case 0x10: return to_rd(w, Op::kMfhi);
    case 0x11: return make(w, Op::kMthi);
    case 0x12: return to_rd(w, Op::kMflo);
    case 0x13: return make(w, Op::kMtlo);
    case 0x18: return make(w, Op::kMult);
    case 0x19: return make(w, Op::kMultu);
    case 0x1a: return make(w, Op::kDiv);
    case 0x1b: return make(w, Op::kDivu);
    case 0x20: return make(w, Op::kAdd);  // traps on overflow even into r0
    case 0x21: return to_rd(w, Op::kAddu);
    case 0x22: return make(w, Op::kSub);
    case 0x23: return to_rd(w, Op::kSubu);
    case 0x24: return to_rd(w, Op::kAnd);
    case 0x25: return to_rd(w, Op::kOr);
    case 0x26: return to_rd(w, Op::kXor);
    case 0x27: return to_rd(w, Op::kNor);
    case 0x2a: return to_rd(w, Op::kSlt);
    case 0x2b: return to_rd(w, Op::kSltu);
    case 0x30: return make(w, Op::kTge, field(w, 6, 10));
    case 0x31: return make(w, Op::kTgeu, field(w, 6, 10));
    case 0x32: return make(w, Op::kTlt, field(w, 6, 10));
    case 0x33: return make(w, Op::kTltu, field(w, 6, 10));
    case 0x34: return make(w, Op::kTeq, field(w, 6, 10));
    case 0x36: return make(w, Op::kTne, field(w, 6, 10));
    default: return make(w, Op::kReserved);
  }
}

Decoded special2(uint32_t w) {
  switch (field(w, 0, 6)) {
    case 0x00: return make(w, Op::kMadd);
    case 0x01: return make(w, Op::kMaddu);
    case 0x02: return to_rd(w, Op::kMul);
    case 0x04: return make(w, Op::kMsub);
    case 0x05: return make(w, Op::kMsubu);
    case 0x20: return to_rd(w, Op::kClz);
    case 0x21: return to_rd(w, Op::kClo);
    default: return make(w, Op::kReserved);  // SDBBP too: no debug unit
  }
}

// Release 2's SPECIAL3: EXT, INS and the byte-shuffle group. RDHWR stays a
// Reserved Instruction: the kernel emulates it.
Decoded special3(uint32_t w) {
  uint32_t pos = field(w, 6, 5), top = field(w, 11, 5);
  switch (field(w, 0, 6)) {
    case 0x00:  // EXT rt, rs, pos, size: size - 1 in the rd field
      if (pos + top + 1 > 32) return make(w, Op::kReserved);
      return to_rt(w, Op::kExt, pos | (top + 1) << 8);
    case 0x04:  // INS rt, rs, pos, size: pos + size - 1 in the rd field
      if (top < pos) return make(w, Op::kReserved);
      return to_rt(w, Op::kIns, pos | (top - pos + 1) << 8);
    case 0x20:
      if (field(w, 21, 5) != 0) return make(w, Op::kReserved);
      switch (pos) {
        case 0x02: return to_rd(w, Op::kWsbh);
        case 0x10: return to_rd(w, Op::kSeb);
        case 0x18: return to_rd(w, Op::kSeh);
        default: return make(w, Op::kReserved);
      }
    default: return make(w, Op::kReserved);
  }
}

Decoded regimm(uint32_t w, Isa isa) {
  uint32_t off = sext16(w) << 2, imm = sext16(w);
  switch (field(w, 16, 5)) {
    case 0x00: return make(w, Op::kBltz, off);
    case 0x01: return make(w, Op::kBgez, off);
    case 0x02: return make(w, Op::kBltzl, off);
    case 0x03: return make(w, Op::kBgezl, off);
    case 0x08: return make(w, Op::kTgei, imm);
    case 0x09: return make(w, Op::kTgeiu, imm);
    case 0x0a: return make(w, Op::kTlti, imm);
    case 0x0b: return make(w, Op::kTltiu, imm);
    case 0x0c: return make(w, Op::kTeqi, imm);
    case 0x0e: return make(w, Op::kTnei, imm);
    case 0x10: return make(w, Op::kBltzal, off);
    case 0x11: return make(w, Op::kBgezal, off);
    case 0x12: return make(w, Op::kBltzall, off);
    case 0x13: return make(w, Op::kBgezall, off);
    // SYNCI: the decoded-instruction cache notices changed words itself, so
    // there is nothing to synchronise; like PREF it never faults here.
    case 0x1f: return make(w, isa == Isa::kMips32r2 ? Op::kPref : Op::kReserved);
    default: return make(w, Op::kReserved);
  }
}

Decoded cop0(uint32_t w) {
  uint32_t rs = field(w, 21, 5);
  if (rs == 0x00) return make(w, Op::kMfc0, field(w, 0, 3));
  if (rs == 0x04) return make(w, Op::kMtc0, field(w, 0, 3));
  if (!(rs & 0x10)) return make(w, Op::kReserved);  // MFMC0 (DI/EI), RDPGPR, WRPGPR: release 2
  switch (field(w, 0, 6)) {
    case 0x01: return make(w, Op::kTlbr);
    case 0x02: return make(w, Op::kTlbwi);
    case 0x06: return make(w, Op::kTlbwr);
    case 0x08: return make(w, Op::kTlbp);
    case 0x18: return make(w, Op::kEret);
    case 0x20: return make(w, Op::kWait);
    default: return make(w, Op::kReserved);
  }
}

}  // namespace

Decoded decode(uint32_t w, Isa isa) {
  uint32_t imm = sext16(w), uimm = w & 0xffff, off = sext16(w) << 2;
  switch (field(w, 26, 6)) {
    case 0x00: return special(w, isa);
    case 0x01: return regimm(w, isa);
    case 0x02: return make(w, Op::kJ, field(w, 0, 26) << 2);
    case 0x03: return make(w, Op::kJal, field(w, 0, 26) << 2);
    case 0x04: return make(w, Op::kBeq, off);
    case 0x05: return make(w, Op::kBne, off);
    case 0x06: return make(w, Op::kBlez, off);
    case 0x07: return make(w, Op::kBgtz, off);
    case 0x08: return make(w, Op::kAddi, imm);
    case 0x09: return to_rt(w, Op::kAddiu, imm);
    case 0x0a: return to_rt(w, Op::kSlti, imm);
    case 0x0b: return to_rt(w, Op::kSltiu, imm);
    case 0x0c: return to_rt(w, Op::kAndi, uimm);
    case 0x0d: return to_rt(w, Op::kOri, uimm);
    case 0x0e: return to_rt(w, Op::kXori, uimm);
    case 0x0f: return to_rt(w, Op::kLui, uimm << 16);
    case 0x10: return cop0(w);
    case 0x11: return make(w, Op::kCop1Unusable);  // COP1
    case 0x12: return make(w, Op::kCop2Unusable);  // COP2
    case 0x13: return make(w, Op::kCop1Unusable);  // COP1X
    case 0x14: return make(w, Op::kBeql, off);
    case 0x15: return make(w, Op::kBnel, off);
    case 0x16: return make(w, Op::kBlezl, off);
    case 0x17: return make(w, Op::kBgtzl, off);
    case 0x1c: return special2(w);
    case 0x1f: return isa == Isa::kMips32r2 ? special3(w) : make(w, Op::kReserved);
    case 0x20: return make(w, Op::kLb, imm);
    case 0x21: return make(w, Op::kLh, imm);
    case 0x22: return make(w, Op::kLwl, imm);
    case 0x23: return make(w, Op::kLw, imm);
    case 0x24: return make(w, Op::kLbu, imm);
    case 0x25: return make(w, Op::kLhu, imm);
    case 0x26: return make(w, Op::kLwr, imm);
    case 0x28: return make(w, Op::kSb, imm);
    case 0x29: return make(w, Op::kSh, imm);
    case 0x2a: return make(w, Op::kSwl, imm);
    case 0x2b: return make(w, Op::kSw, imm);
    case 0x2e: return make(w, Op::kSwr, imm);
    case 0x2f: return make(w, Op::kCache, imm);
    case 0x30: return make(w, Op::kLl, imm);
    case 0x31: return make(w, Op::kCop1Unusable);  // LWC1
    case 0x32: return make(w, Op::kCop2Unusable);  // LWC2
    case 0x33: return make(w, Op::kPref, imm);
    case 0x35: return make(w, Op::kCop1Unusable);  // LDC1
    case 0x36: return make(w, Op::kCop2Unusable);  // LDC2
    case 0x38: return make(w, Op::kSc, imm);
    case 0x39: return make(w, Op::kCop1Unusable);  // SWC1
    case 0x3a: return make(w, Op::kCop2Unusable);  // SWC2
    case 0x3b: return make(w, w == kNativeEntryWord ? Op::kNative : Op::kReserved);
    case 0x3d: return make(w, Op::kCop1Unusable);  // SDC1
    case 0x3e: return make(w, Op::kCop2Unusable);  // SDC2
    default: return make(w, Op::kReserved);
  }
}

}  // namespace sim
