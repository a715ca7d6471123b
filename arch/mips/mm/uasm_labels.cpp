// Labels, relocations and branches to labels of the micro-assembler, and
// the address helpers for 32-bit constants.
#include <asm/uasm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

s32 uasm_rel_hi(s32 v) {
  u32 u = static_cast<u32>(v);
  return static_cast<s32>((((u + 0x8000u) >> 16) & 0xffffu) ^ 0x8000u) - 0x8000;
}

s32 uasm_rel_lo(s32 v) { return static_cast<s32>((static_cast<u32>(v) & 0xffffu) ^ 0x8000u) - 0x8000; }

void UASM_i_LA_mostly(u32** buf, u32 reg, u32 addr) { uasm_i_lui(buf, reg, uasm_rel_hi(static_cast<s32>(addr))); }

void UASM_i_LA(u32** buf, u32 reg, u32 addr) {
  UASM_i_LA_mostly(buf, reg, addr);
  if (uasm_rel_lo(static_cast<s32>(addr))) uasm_i_addiu(buf, reg, reg, uasm_rel_lo(static_cast<s32>(addr)));
}

void uasm_build_label(uasm_label** lab, u32* addr, int lid) {
  (*lab)->addr = addr;
  (*lab)->lab = lid;
  (*lab)++;
}

void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = lid;
  (*rel)++;
}

namespace {

// The displacement field of a branch from rel to the label at target; it is
// checked and packed as a branch operand.
u32 branch_field(const uasm_reloc* rel, const u32* target) {
  long disp = (reinterpret_cast<const char*>(target) - reinterpret_cast<const char*>(rel->addr + 1));
  s32 v = static_cast<s32>(disp);
  WARN(v < -0x20000 || v > 0x1ffff, KERN_WARNING "Micro-assembler field overflow\n");
  WARN(v & 3, KERN_WARNING "Invalid micro-assembler branch target\n");
  return (v < 0 ? 0x8000u : 0u) | (static_cast<u32>(v >> 2) & 0x7fff);
}

}  // namespace

void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab) {
  for (; rel->lab; ++rel) {
    for (uasm_label* l = lab; l->lab; ++l) {
      if (rel->lab != l->lab) continue;
      if (rel->type != R_MIPS_PC16) panic("Unsupported Micro-assembler relocation %d", static_cast<int>(rel->type));
      *rel->addr |= branch_field(rel, l->addr);
    }
  }
}

void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off) {
  for (; rel->lab; ++rel)
    if (rel->addr >= first && rel->addr < end) rel->addr += off;
}

void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off) {
  for (; lab->lab; ++lab)
    if (lab->addr >= first && lab->addr < end) lab->addr += off;
}

void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target) {
  long off = static_cast<long>(target - first);
  memcpy(target, first, static_cast<size_t>(end - first) * sizeof(u32));
  uasm_move_relocs(rel, first, end, off);
  uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr) {
  for (; rel->lab; ++rel)
    if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26)) return 1;
  return 0;
}

void uasm_il_b(u32** p, uasm_reloc** r, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, 0, 0, 0);
}

void uasm_il_beqz(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, reg, 0, 0);
}

void uasm_il_beqzl(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beql(p, reg, 0, 0);
}

void uasm_il_bnez(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, reg, 0, 0);
}

void uasm_il_bne(u32** p, uasm_reloc** r, u32 reg1, u32 reg2, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, reg1, reg2, 0);
}

void uasm_il_bltz(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bltz(p, reg, 0);
}

void uasm_il_bgez(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgez(p, reg, 0);
}

void uasm_il_bgezl(u32** p, uasm_reloc** r, u32 reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgezl(p, reg, 0);
}

void uasm_il_bbit0(u32** p, uasm_reloc** r, u32 reg, u32 bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit0(p, reg, bit, 0);
}

void uasm_il_bbit1(u32** p, uasm_reloc** r, u32 reg, u32 bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit1(p, reg, bit, 0);
}

}  // namespace zelvo
