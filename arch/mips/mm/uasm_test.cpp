// The micro-assembler's words against known encodings, its field checks,
// and branches to labels through relocations.
#include <asm/uasm.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

bool logged(u64 mark, const char* text) { return strstr(ktest::log_since(mark), text) != nullptr; }

KTEST(uasm, emitters_match_known_encodings) {
  u32 buf[64];
  u32* p = buf;
  uasm_i_addiu(&p, 29, 29, -16);        // addiu sp, sp, -16
  uasm_i_addu(&p, 26, 26, 27);          // addu k0, k0, k1
  uasm_i_andi(&p, 26, 26, 0xff8);       // andi k0, k0, 0xff8
  uasm_i_lui(&p, 27, -0x8000);          // lui k1, 0x8000
  uasm_i_lw(&p, 27, 4, 26);             // lw k1, 4(k0)
  uasm_i_sw(&p, 0, -4, 4);              // sw zero, -4(a0)
  uasm_i_ll(&p, 27, 0, 1);              // ll k1, 0(at)
  uasm_i_sc(&p, 27, 0, 1);              // sc k1, 0(at)
  uasm_i_srl(&p, 26, 26, 22);           // srl k0, k0, 22
  uasm_i_sll(&p, 26, 26, 2);            // sll k0, k0, 2
  uasm_i_mfc0(&p, 27, 4);               // mfc0 k1, Context
  uasm_i_mtc0(&p, 26, 2);               // mtc0 k0, EntryLo0
  uasm_i_mfc0(&p, 1, 31, 2);            // mfc0 at, $31, 2
  uasm_i_tlbp(&p);
  uasm_i_tlbwr(&p);
  uasm_i_tlbwi(&p);
  uasm_i_tlbr(&p);
  uasm_i_eret(&p);
  uasm_i_jr(&p, 31);                    // jr ra
  uasm_i_j(&p, 0x80000580);             // j 0x80000580
  uasm_i_ori(&p, 27, 27, 0x48);         // ori k1, k1, 0x48
  uasm_i_xori(&p, 2, 2, 3);             // xori v0, v0, 3
  uasm_i_pref(&p, 30, 128, 4);          // pref 30, 128(a0)
  uasm_i_cache(&p, 0x15, 64, 4);        // cache 0x15, 64(a0)
  uasm_i_syscall(&p, 0);
  uasm_i_ext(&p, 2, 3, 4, 8);           // ext v0, v1, 4, 8
  uasm_i_ins(&p, 2, 3, 4, 8);           // ins v0, v1, 4, 8
  uasm_i_rotr(&p, 26, 26, 6);           // rotr k0, k0, 6
  uasm_i_bgezl(&p, 0, 8);               // bgezl zero, +8
  uasm_i_bne(&p, 6, 4, -8);             // bne a2, a0, -8
  uasm_i_nop(&p);
  static const u32 want[] = {
      0x27bdfff0, 0x035bd021, 0x335a0ff8, 0x3c1b8000, 0x8f5b0004, 0xac80fffc, 0xc03b0000, 0xe03b0000,
      0x001ad582, 0x001ad080, 0x401b2000, 0x409a1000, 0x4001f802, 0x42000008, 0x42000006, 0x42000002,
      0x42000001, 0x42000018, 0x03e00008, 0x08000160, 0x377b0048, 0x38420003, 0xcc9e0080, 0xbc950040,
      0x0000000c, 0x7c623900, 0x7c625904, 0x003ad182, 0x04030002, 0x14c4fffe, 0x00000000,
  };
  KEXPECT_EQ(static_cast<size_t>(p - buf), sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) KEXPECT_EQ(buf[i], want[i]);
}

KTEST(uasm, operands_outside_their_field_warn_and_truncate) {
  struct row {
    void (*emit)(u32**);
    u32 word;
    const char* warning;  // null: none
  };
  static const row rows[] = {
      {[](u32** p) { uasm_i_addiu(p, 2, 2, 0x8000); }, 0x24428000, "Micro-assembler field overflow"},
      {[](u32** p) { uasm_i_addiu(p, 2, 2, -0x8000); }, 0x24428000, nullptr},
      {[](u32** p) { uasm_i_beq(p, 0, 0, 4); }, 0x10000001, nullptr},
      {[](u32** p) { uasm_i_beq(p, 0, 0, -4); }, 0x1000ffff, nullptr},
      {[](u32** p) { uasm_i_beq(p, 0, 0, 6); }, 0x10000001, "Invalid micro-assembler branch target"},
      {[](u32** p) { uasm_i_j(p, 0x80000582); }, 0x08000160, "Micro-assembler field overflow"},
      {[](u32** p) { uasm_i_j(p, 0x90000580); }, 0x08000160, "Micro-assembler field overflow"},
      {[](u32** p) { uasm_i_andi(p, 2, 2, 0x10000); }, 0x30420000, "Micro-assembler field overflow"},
      {[](u32** p) { uasm_i_mfc0(p, 2, 12, 8); }, 0x40026000, "Micro-assembler field overflow"},
  };
  for (const row& r : rows) {
    u32 word = 0, *p = &word;
    u64 mark = ktest::log_mark();
    r.emit(&p);
    KEXPECT_EQ(word, r.word);
    KEXPECT_EQ(p, &word + 1);
    if (r.warning) KEXPECT(logged(mark, r.warning));
    else KEXPECT(!logged(mark, "Micro-assembler"));
  }
}

KTEST(uasm, load_address_uses_one_or_two_instructions) {
  u32 buf[4];
  u32* p = buf;
  UASM_i_LA(&p, 26, 0x80010000);
  KEXPECT_EQ(p - buf, 1);
  KEXPECT_EQ(buf[0], 0x3c1a8001u);
  p = buf;
  UASM_i_LA(&p, 26, 0x8000ffff);
  KEXPECT_EQ(p - buf, 2);
  KEXPECT_EQ(buf[0], 0x3c1a8001u);
  KEXPECT_EQ(buf[1], 0x275affffu);  // addiu k0, k0, -1
  p = buf;
  u64 mark = ktest::log_mark();
  UASM_i_LA(&p, 26, 0x80000000);
  KEXPECT_EQ(p - buf, 1);
  KEXPECT_EQ(buf[0], 0x3c1a8000u);
  KEXPECT(!logged(mark, "Micro-assembler"));
  static const u32 values[] = {0x80000000u, 0x7fff8000u, 0x12345678u, 0xffffffffu, 0x00008000u};
  for (u32 v : values)
    KEXPECT_EQ(static_cast<u32>(uasm_rel_hi(static_cast<s32>(v)) << 16) + static_cast<u32>(uasm_rel_lo(static_cast<s32>(v))), v);
}

// Forward and backward branches to labels; a copied block's branches are
// resolved where the block went.
KTEST(uasm, branches_to_labels_resolve_and_move_with_a_copied_block) {
  u32 buf[32] = {}, copy[32] = {};
  uasm_label labels[8] = {};
  uasm_reloc relocs[8] = {};
  u32* p = buf;
  uasm_label* l = labels;
  uasm_reloc* r = relocs;
  uasm_build_label(&l, p, 1);
  uasm_i_nop(&p);
  uasm_il_bnez(&p, &r, 2, 2);  // forward to label 2
  uasm_i_nop(&p);
  uasm_il_b(&p, &r, 1);  // back to label 1
  uasm_i_nop(&p);
  uasm_build_label(&l, p, 2);
  uasm_i_eret(&p);
  KEXPECT(uasm_insn_has_bdelay(relocs, buf + 1));
  KEXPECT(!uasm_insn_has_bdelay(relocs, buf + 2));

  uasm_copy_handler(relocs, labels, buf, p, copy + 16);
  KEXPECT_EQ(labels[0].addr, copy + 16);
  KEXPECT_EQ(relocs[1].addr, copy + 19);
  uasm_resolve_relocs(relocs, labels);
  KEXPECT_EQ(copy[17], 0x14400003u);  // bnez v0, +3 words
  KEXPECT_EQ(copy[19], 0x1000fffcu);  // b -4 words
  KEXPECT_EQ(buf[1], 0x14400000u);    // the original is left alone
}

}  // namespace
}  // namespace zelvo
