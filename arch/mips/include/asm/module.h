// The MIPS side of loadable modules: REL relocations and the modules'
// bus-error tables.
#pragma once

#include <asm/uasm.h>
#include <zelvo/list.h>
#include <zelvo/module_elf.h>
#include <zelvo/types.h>

namespace zelvo {

struct module;
struct exception_table_entry;

// A HI16 relocation waiting for the LO16 that tells its carry.
struct mips_hi16 {
  mips_hi16* next;
  u32 addr;   // kernel address of the place
  u32 value;  // the symbol's value
};

// The architecture's part of a module record.
struct mod_arch_specific {
  list_head dbe_list;  // link in the global list of bus-error tables
  const exception_table_entry* dbe_table_start;
  const exception_table_entry* dbe_table_end;
  mips_hi16* r_mips_hi16_list;  // pending HI16s of the section being applied
};

// Relocation types with a handler (R_MIPS_26, 4, comes with the
// micro-assembler's types).
inline constexpr u32 R_MIPS_NONE = 0;
inline constexpr u32 R_MIPS_32 = 2;
inline constexpr u32 R_MIPS_HI16 = 5;
inline constexpr u32 R_MIPS_LO16 = 6;

// A symbol value at or above this marks a symbol the loader could not resolve.
inline constexpr u32 MODULE_SYMBOL_UNRESOLVED = 0xfffff001u;

// Applies the REL section relsec (whose sh_info names the target section)
// against symbol table symindex; 0 or a negative error.
int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec, module* me);

// Lets the architecture adjust the sections before layout (nothing to do on
// MIPS).
int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod);

// Registers the module's "__dbe_table", if any; always 0.
int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me);

// Takes the module's bus-error table off the global list.
void module_arch_cleanup(module* mod);

// The bus-error table entry of a module for the instruction at addr, or null.
const exception_table_entry* search_module_dbetables(unsigned long addr);

// Calls MIPS code of a module at the kernel address fn with no arguments
// and returns its int result.
s32 module_call(u32 fn);

}  // namespace zelvo
