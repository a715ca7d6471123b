// The continuation of a branch whose delay slot was emulated, by branch
// kind, taken and not taken, with the link registers the linking forms
// write.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

constexpr u32 EPC = 0x00401000;
constexpr u32 I(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff); }

struct branch_case {
  const char* what;
  u32 insn;
  u32 rs_value, rt_value;  // registers 8 and 9
  u32 epc;                 // expected continuation
  int link_reg;            // register that gets EPC + 8, or -1
};

// Offset 0x10 words: taken goes to EPC + 4 + 0x40.
constexpr u32 TAKEN = EPC + 4 + 0x40, NOT_TAKEN = EPC + 8;

const branch_case cases[] = {
    {"jr", 8u << 21 | 0x08, 0x00500000, 0, 0x00500000, -1},
    {"jalr", 8u << 21 | 5u << 11 | 0x09, 0x00500000, 0, 0x00500000, 5},
    {"other special", 0x21, 0, 0, EPC, -1},
    {"bltz taken", I(1, 8, 0, 0x10), 0xffffffff, 0, TAKEN, -1},
    {"bltz not taken", I(1, 8, 0, 0x10), 0, 0, NOT_TAKEN, -1},
    {"bgez taken on zero", I(1, 8, 1, 0x10), 0, 0, TAKEN, -1},
    {"bltzl not taken skips the slot", I(1, 8, 2, 0x10), 1, 0, NOT_TAKEN, -1},
    {"bgezl", I(1, 8, 3, 0x10), 5, 0, TAKEN, -1},
    {"bltzal links even when not taken", I(1, 8, 16, 0x10), 1, 0, NOT_TAKEN, 31},
    {"bgezal", I(1, 8, 17, 0x10), 1, 0, TAKEN, 31},
    {"bgezall", I(1, 8, 19, 0x10), 0x80000000, 0, NOT_TAKEN, 31},
    {"j", 2u << 26 | 0x40000, 0, 0, 0x00100000, -1},
    {"jal", 3u << 26 | 0x40000, 0, 0, 0x00100000, 31},
    {"beq taken", I(4, 8, 9, 0x10), 3, 3, TAKEN, -1},
    {"beq backwards", I(4, 8, 9, 0xfff0), 3, 3, EPC + 4 - 0x40, -1},
    {"bne not taken", I(5, 8, 9, 0x10), 3, 3, NOT_TAKEN, -1},
    {"beql not taken", I(20, 8, 9, 0x10), 3, 4, NOT_TAKEN, -1},
    {"bnel", I(21, 8, 9, 0x10), 3, 4, TAKEN, -1},
    {"blez on negative", I(6, 8, 0, 0x10), 0xfffffffe, 0, TAKEN, -1},
    {"bgtz on negative", I(7, 8, 0, 0x10), 0xfffffffe, 0, NOT_TAKEN, -1},
    {"bgtzl", I(23, 8, 0, 0x10), 1, 0, TAKEN, -1},
    {"blezl", I(22, 8, 0, 0x10), 1, 0, NOT_TAKEN, -1},
    {"addiu is no branch", I(9, 8, 9, 0x10), 0, 0, EPC, -1},
};

KTEST(branch, continuation_of_each_branch_kind) {
  for (const branch_case& c : cases) {
    pt_regs regs{};
    regs.cp0_epc = EPC;
    regs.regs[8] = c.rs_value;
    regs.regs[9] = c.rt_value;
    KEXPECT_EQ(__compute_return_epc_for_insn(&regs, c.insn), 0);
    if (regs.cp0_epc != c.epc) ktest::fail(__FILE__, __LINE__, c.what);
    if (c.link_reg >= 0 && regs.regs[c.link_reg] != EPC + 8) ktest::fail(__FILE__, __LINE__, c.what);
    if (c.link_reg != 31 && regs.regs[31] != 0) ktest::fail(__FILE__, __LINE__, c.what);
  }
}

}  // namespace
}  // namespace zelvo
