// The ELF32 records of a relocatable object, as the module loader reads them.
// Fixed-width fields: the same layout in both builds.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct Elf32_Ehdr {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u32 e_entry;
  u32 e_phoff;
  u32 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

struct Elf32_Shdr {
  u32 sh_name;
  u32 sh_type;
  u32 sh_flags;
  u32 sh_addr;
  u32 sh_offset;
  u32 sh_size;
  u32 sh_link;
  u32 sh_info;
  u32 sh_addralign;
  u32 sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

struct Elf32_Sym {
  u32 st_name;
  u32 st_value;
  u32 st_size;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);

struct Elf32_Rel {
  u32 r_offset;
  u32 r_info;
};
static_assert(sizeof(Elf32_Rel) == 8);

inline constexpr u16 ET_REL = 1;
inline constexpr u16 EM_MIPS = 8;
inline constexpr u8 ELFCLASS32 = 1;
inline constexpr u32 EF_MIPS_ABI2 = 0x20;
inline constexpr u32 EF_MIPS_ABI = 0xf000;
inline constexpr u32 EF_MIPS_ABI_O32 = 0x1000;

inline constexpr u32 SHT_NULL = 0;
inline constexpr u32 SHT_PROGBITS = 1;
inline constexpr u32 SHT_SYMTAB = 2;
inline constexpr u32 SHT_STRTAB = 3;
inline constexpr u32 SHT_RELA = 4;
inline constexpr u32 SHT_NOTE = 7;
inline constexpr u32 SHT_NOBITS = 8;
inline constexpr u32 SHT_REL = 9;

inline constexpr u32 SHF_WRITE = 0x1;
inline constexpr u32 SHF_ALLOC = 0x2;
inline constexpr u32 SHF_EXECINSTR = 0x4;

inline constexpr u16 SHN_UNDEF = 0;
inline constexpr u16 SHN_LORESERVE = 0xff00;
inline constexpr u16 SHN_ABS = 0xfff1;
inline constexpr u16 SHN_COMMON = 0xfff2;

inline constexpr u8 STB_LOCAL = 0;
inline constexpr u8 STB_GLOBAL = 1;
inline constexpr u8 STB_WEAK = 2;
inline constexpr u8 STT_OBJECT = 1;
inline constexpr u8 STT_FUNC = 2;

inline constexpr u8 ELF32_ST_BIND(u8 info) { return info >> 4; }
inline constexpr u8 ELF32_ST_TYPE(u8 info) { return info & 0xf; }
inline constexpr u8 ELF32_ST_INFO(u8 bind, u8 type) { return static_cast<u8>((bind << 4) | (type & 0xf)); }
inline constexpr u32 ELF32_R_SYM(u32 info) { return info >> 8; }
inline constexpr u32 ELF32_R_TYPE(u32 info) { return info & 0xff; }
inline constexpr u32 ELF32_R_INFO(u32 sym, u32 type) { return (sym << 8) | (type & 0xff); }

}  // namespace zelvo
