#include <asm/module.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// A target section of eight words, a symbol table and one REL section, in
// kernel memory as the loader leaves them after layout.
struct reloc_fixture {
  struct memory {
    u32 text[8];
    Elf32_Sym syms[4];
    Elf32_Rel rels[8];
    char shstrtab[32];
  };
  memory* mem = static_cast<memory*>(kzalloc(sizeof(memory), GFP_KERNEL));
  Elf32_Shdr sechdrs[5] = {};
  module* mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
  u32 nrels = 0;

  reloc_fixture() {
    strlcpy(mod->name, "ztest", sizeof(mod->name));
    sechdrs[1] = {0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, to_kaddr(mem->text), 0, sizeof(mem->text), 0, 0, 4, 0};
    sechdrs[2] = {0, SHT_SYMTAB, 0, to_kaddr(mem->syms), 0, sizeof(mem->syms), 0, 0, 4, 16};
    sechdrs[3] = {0, SHT_REL, 0, to_kaddr(mem->rels), 0, 0, 2, 1, 4, 8};
  }
  ~reloc_fixture() {
    kfree(mem);
    kfree(mod);
  }
  void symbol(u32 n, u32 value, u8 bind = STB_GLOBAL) { mem->syms[n] = {0, value, 0, ELF32_ST_INFO(bind, 0), 0, 1}; }
  void rel(u32 word, u32 sym, u32 type) {
    mem->rels[nrels++] = {word * 4, ELF32_R_INFO(sym, type)};
    sechdrs[3].sh_size = nrels * 8;
  }
  int apply() { return apply_relocate(sechdrs, "\0sym", 2, 3, mod); }
};

KTEST(mips_module, hi16_lo16_pairs_carry_and_share_one_lo16) {
  reloc_fixture f;
  f.symbol(1, 0x12348000u);  // the low half has bit 15 set: the high half gains one
  f.mem->text[0] = 0x3c080000u;  // lui t0, 0
  f.mem->text[1] = 0x3c090000u;  // lui t1, 0
  f.mem->text[2] = 0x8d0a0004u;  // lw t2, 4(t0)
  f.rel(0, 1, R_MIPS_HI16);
  f.rel(1, 1, R_MIPS_HI16);
  f.rel(2, 1, R_MIPS_LO16);
  KEXPECT_EQ(f.apply(), 0);
  KEXPECT_EQ(f.mem->text[0], 0x3c081235u);
  KEXPECT_EQ(f.mem->text[1], 0x3c091235u);
  KEXPECT_EQ(f.mem->text[2], 0x8d0a8004u);
  KEXPECT(f.mod->arch.r_mips_hi16_list == nullptr);
}

KTEST(mips_module, word_and_jump_relocations) {
  reloc_fixture f;
  u32 base = f.sechdrs[1].sh_addr & 0xf0000000u;
  f.symbol(1, 0x80001000u);
  f.symbol(2, base | 0x00400000u);
  f.mem->text[0] = 8;            // R_MIPS_32 adds to the addend in place
  f.mem->text[1] = 0x0c000001u;  // jal with an addend of one word
  f.rel(0, 1, R_MIPS_32);
  f.rel(1, 2, R_MIPS_26);
  KEXPECT_EQ(f.apply(), 0);
  KEXPECT_EQ(f.mem->text[0], 0x80001008u);
  KEXPECT_EQ(f.mem->text[1], 0x0c000000u | ((0x00400000u >> 2) + 1));
}

KTEST(mips_module, refused_relocations) {
  struct refusal {
    const char* what;
    u32 value;
    u8 bind;
    u32 types[2];
    int err;
  };
  const refusal cases[] = {
      {"unmatched HI16", 0x80001000u, STB_GLOBAL, {R_MIPS_HI16, R_MIPS_NONE}, -ENOEXEC},
      {"misaligned jump", 0x80001002u, STB_GLOBAL, {R_MIPS_26, R_MIPS_NONE}, -ENOEXEC},
      {"unresolved strong symbol", MODULE_SYMBOL_UNRESOLVED, STB_GLOBAL, {R_MIPS_32, R_MIPS_NONE}, -ENOENT},
      {"no handler (R_MIPS_GPREL16)", 0x80001000u, STB_GLOBAL, {7, R_MIPS_NONE}, -ENOEXEC},
      {"type beyond the table", 0x80001000u, STB_GLOBAL, {40, R_MIPS_NONE}, -ENOEXEC},
  };
  for (const refusal& c : cases) {
    reloc_fixture f;
    f.symbol(1, c.value, c.bind);
    f.rel(0, 1, c.types[0]);
    f.rel(1, 1, c.types[1]);
    int err = f.apply();
    if (err != c.err) ktest::fail(__FILE__, __LINE__, c.what);
    KEXPECT(f.mod->arch.r_mips_hi16_list == nullptr);
  }
}

KTEST(mips_module, lo16_of_another_value_and_far_jump_fail) {
  reloc_fixture f;
  f.symbol(1, 0x80001000u);
  f.symbol(2, 0x80002000u);
  f.rel(0, 1, R_MIPS_HI16);
  f.rel(1, 2, R_MIPS_LO16);
  KEXPECT_EQ(f.apply(), -ENOEXEC);

  reloc_fixture g;
  g.symbol(1, (g.sechdrs[1].sh_addr ^ 0x10000000u) & ~3u);  // another 256 MB region
  g.rel(0, 1, R_MIPS_26);
  KEXPECT_EQ(g.apply(), -ENOEXEC);
}

KTEST(mips_module, weak_unresolved_symbol_leaves_place_alone) {
  reloc_fixture f;
  f.symbol(1, MODULE_SYMBOL_UNRESOLVED, STB_WEAK);
  f.mem->text[0] = 0x1234;
  f.rel(0, 1, R_MIPS_32);
  KEXPECT_EQ(f.apply(), 0);
  KEXPECT_EQ(f.mem->text[0], 0x1234u);
}

KTEST(mips_module, relocation_outside_its_section_is_refused) {
  reloc_fixture f;
  f.symbol(1, 0x80001000u);
  f.mem->rels[0] = {sizeof(f.mem->text), ELF32_R_INFO(1, R_MIPS_32)};
  f.sechdrs[3].sh_size = 8;
  KEXPECT_EQ(f.apply(), -ENOEXEC);
  f.mem->rels[0] = {0, ELF32_R_INFO(9, R_MIPS_32)};  // no such symbol
  KEXPECT_EQ(f.apply(), -ENOEXEC);
}

KTEST(mips_module, bus_error_tables_are_registered_and_dropped) {
  reloc_fixture with, without;
  auto* table = static_cast<exception_table_entry*>(kzalloc(2 * sizeof(exception_table_entry), GFP_KERNEL));
  table[0] = {0xc0001000u, 0xc0001100u};
  table[1] = {0xc0001008u, 0xc0001108u};
  memcpy(with.mem->shstrtab, "\0__dbe_table\0.shstrtab", 23);
  with.sechdrs[4] = {1, SHT_PROGBITS, SHF_ALLOC, to_kaddr(table), 0, 16, 0, 0, 4, 0};
  with.sechdrs[0].sh_name = 0;
  Elf32_Ehdr hdr = {};
  hdr.e_shnum = 5;
  hdr.e_shstrndx = 0;
  with.sechdrs[0].sh_addr = to_kaddr(with.mem->shstrtab);  // the names, for this test only
  KEXPECT_EQ(module_finalize(&hdr, with.sechdrs, with.mod), 0);
  memcpy(without.mem->shstrtab, "\0.text", 7);
  without.sechdrs[0].sh_addr = to_kaddr(without.mem->shstrtab);
  KEXPECT_EQ(module_finalize(&hdr, without.sechdrs, without.mod), 0);
  KEXPECT(list_empty(&without.mod->arch.dbe_list));

  KEXPECT(search_module_dbetables(0xc0001008u) == &table[1]);
  KEXPECT(search_module_dbetables(0xc0001004u) == nullptr);
  module_arch_cleanup(without.mod);
  KEXPECT(search_module_dbetables(0xc0001000u) == &table[0]);
  module_arch_cleanup(with.mod);
  KEXPECT(search_module_dbetables(0xc0001000u) == nullptr);
  kfree(table);
}

}  // namespace
}  // namespace zelvo
