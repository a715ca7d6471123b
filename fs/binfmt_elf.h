// What the parts of the ELF loader share: the records read from the file,
// the checks of this architecture and the mapping helpers.
#pragma once

#include <zelvo/binfmts.h>
#include <zelvo/mm.h>
#include <zelvo/module_elf.h>

namespace zelvo {

struct Elf32_Phdr {
  u32 p_type;
  u32 p_offset;
  u32 p_vaddr;
  u32 p_paddr;
  u32 p_filesz;
  u32 p_memsz;
  u32 p_flags;
  u32 p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

inline constexpr u16 ET_EXEC = 2;
inline constexpr u16 ET_DYN = 3;
inline constexpr u32 PT_LOAD = 1;
inline constexpr u32 PT_INTERP = 3;
inline constexpr u32 PT_GNU_STACK = 0x6474E551;
inline constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;

// The largest program-header table of a program, and of an interpreter.
inline constexpr u32 ELF_MAX_PHNUM = 2048;
inline constexpr u32 ELF_MAX_INTERP_PHDRS_SIZE = 4096;
// The longest interpreter path, terminator included.
inline constexpr u32 ELF_MAX_INTERP_PATH = 4096;

inline constexpr u32 ELF_STACK_TOP = 0x7FFF7000;
// Where position-independent programs go without randomisation: two
// thirds of the task size.
inline constexpr u32 ELF_ET_DYN_BASE = 0x55550000;

inline constexpr u32 ELF_PAGESTART(u32 v) { return v & ~(PAGE_SIZE - 1); }
inline constexpr u32 ELF_PAGEOFFSET(u32 v) { return v & (PAGE_SIZE - 1); }
inline constexpr u32 ELF_PAGEALIGN(u32 v) { return (v + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

// Addresses a mapping call may not give for a user program.
inline bool BAD_ADDR(u32 x) { return x >= EXEC_TASK_SIZE; }

// Magic, 32-bit class, MIPS, and an o32 ABI (no n32 bit).
bool elf_header_ok(const Elf32_Ehdr* hdr);
// The header as it starts a file.
bool elf_magic_ok(const Elf32_Ehdr* hdr);
u32 elf_prot(u32 p_flags);

// Reads the program header table (count × 32 bytes) into a new array;
// an error pointer on failure (-EIO for a short read).
Elf32_Phdr* load_elf_phdrs(file* f, const Elf32_Ehdr* hdr, u32 max_size);

// Maps a segment's file part at addr (page start); with total_size the
// first mapping reserves that much and gives back what lies beyond its
// own length. The address, or an error (or bad) address.
u32 elf_map(file* f, u32 addr, const Elf32_Phdr* ph, u32 prot, u32 type, u32 total_size);
int set_brk(u32 start, u32 end);
int padzero(u32 elf_bss);
// Loads the program interpreter; its load address or an error (or bad)
// address.
u32 load_elf_interp(const Elf32_Ehdr* interp_ex, file* interpreter, u32 no_base);
int create_elf_tables(zelvo_binprm* bprm, const Elf32_Ehdr* exec, u32 load_addr, u32 interp_load_addr);
int load_elf_library(file* f);

}  // namespace zelvo
