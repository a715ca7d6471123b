// Builds small relocatable MIPS module images for the loader's tests: the
// sections, symbols and REL relocations a compiler would emit, laid out as
// an ELF32 object in a vmalloc buffer (which load_module takes over).
#pragma once

#include <asm/module.h>
#include <zelvo/module.h>
#include <zelvo/module_elf.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {
// The image buffer comes from vmalloc, as load_module expects. (Declared
// here: the vmalloc header clashes with the page-table one the tests need.)
void* vmalloc(unsigned long size);
void vfree(const void* addr);
}  // namespace zelvo

namespace zelvo::ktest_module {

struct section {
  const char* name;
  u32 type, flags, align;
  u8 data[512];
  u32 size;
  u32 link, info;
};

struct reloc {
  u32 sec, offset, sym, type;
};

struct image_builder {
  section secs[24];
  u32 nsecs;  // section 0 is the null section
  Elf32_Sym syms[32];
  const char* symnames[32];
  u32 nsyms;  // symbol 0 is the null symbol
  reloc relocs[48];
  u32 nrelocs;
  u32 flags;

  // A fresh builder (too large for a kernel stack); kfree it when done.
  static image_builder* create() {
    auto* b = static_cast<image_builder*>(kzalloc(sizeof(image_builder), GFP_KERNEL));
    b->nsecs = 1;
    b->nsyms = 1;
    b->flags = EF_MIPS_ABI_O32;
    return b;
  }

  u32 add_section(const char* name, u32 type, u32 flags_, const void* data, u32 size, u32 align = 4) {
    section& s = secs[nsecs];
    s = {};
    s.name = name;
    s.type = type;
    s.flags = flags_;
    s.align = align;
    s.size = size;
    if (data && type != SHT_NOBITS) memcpy(s.data, data, size);
    return nsecs++;
  }
  u32 add_words(const char* name, u32 flags_, const u32* words, u32 count) {
    return add_section(name, SHT_PROGBITS, flags_, words, count * 4);
  }
  u32 add_symbol(const char* name, u32 value, u16 shndx, u8 bind = STB_GLOBAL, u8 type = STT_FUNC) {
    syms[nsyms] = {0, value, 0, ELF32_ST_INFO(bind, type), 0, shndx};
    symnames[nsyms] = name;
    return nsyms++;
  }
  void add_reloc(u32 sec, u32 offset, u32 sym, u32 type) { relocs[nrelocs++] = {sec, offset, sym, type}; }

  // The module record: its name, and the init and exit symbols (0: none).
  u32 add_this_module(const char* name, u32 init_sym, u32 exit_sym) {
    module_image_record rec = {};
    strlcpy(rec.name, name, sizeof(rec.name));
    u32 sec = add_section(".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, &rec, sizeof(rec));
    if (init_sym) add_reloc(sec, offsetof(module_image_record, init), init_sym, R_MIPS_32);
    if (exit_sym) add_reloc(sec, offsetof(module_image_record, exit), exit_sym, R_MIPS_32);
    return sec;
  }

  // ".modinfo" with the kernel's version magic and the given extra tags
  // (NUL-separated, ending in a double NUL); magic null leaves it out.
  void add_modinfo(const char* magic, const char* extra = "intree=Y\0") {
    char buf[256] = {};
    u32 n = 0;
    if (magic) {
      n += static_cast<u32>(strlen("vermagic="));
      memcpy(buf, "vermagic=", n);
      u32 m = static_cast<u32>(strlen(magic)) + 1;
      memcpy(buf + n, magic, m);
      n += m;
    }
    for (const char* t = extra; *t; t += strlen(t) + 1) {
      u32 m = static_cast<u32>(strlen(t)) + 1;
      memcpy(buf + n, t, m);
      n += m;
    }
    add_section(".modinfo", SHT_PROGBITS, SHF_ALLOC, buf, n, 1);
  }

  // An export table "__ksymtab" of the symbols given (sorted by name by
  // the caller), with the names in "__ksymtab_strings".
  void add_exports(const u32* exported, u32 count) {
    char names[128] = {};
    u32 offsets[8], n = 0;
    for (u32 i = 0; i < count; i++) {
      offsets[i] = n;
      u32 m = static_cast<u32>(strlen(symnames[exported[i]])) + 1;
      memcpy(names + n, symnames[exported[i]], m);
      n += m;
    }
    u32 strsec = add_section("__ksymtab_strings", SHT_PROGBITS, SHF_ALLOC, names, n, 1);
    u32 zero[16] = {};
    u32 tab = add_section("__ksymtab", SHT_PROGBITS, SHF_ALLOC, zero, count * 8);
    for (u32 i = 0; i < count; i++) {
      u32 name_sym = add_symbol("", 0, static_cast<u16>(strsec), STB_LOCAL, 3);
      syms[name_sym].st_value = offsets[i];
      add_reloc(tab, i * 8, exported[i], R_MIPS_32);
      add_reloc(tab, i * 8 + 4, name_sym, R_MIPS_32);
    }
  }

  // The object file; *len receives its length.
  void* build(u32* len) {
    // Relocation sections, one per target, then symbols and strings.
    u32 relsec_of[24] = {};
    for (u32 i = 0; i < nrelocs; i++) {
      u32 t = relocs[i].sec;
      if (!relsec_of[t]) {
        relsec_of[t] = add_section(".rel", SHT_REL, 0, nullptr, 0);
        secs[relsec_of[t]].info = t;
      }
      section& r = secs[relsec_of[t]];
      Elf32_Rel rel = {relocs[i].offset, ELF32_R_INFO(relocs[i].sym, relocs[i].type)};
      memcpy(r.data + r.size, &rel, sizeof(rel));
      r.size += sizeof(rel);
    }
    char strtab[512] = {};
    u32 strsize = 1;
    for (u32 i = 1; i < nsyms; i++) {
      if (!*symnames[i]) continue;
      syms[i].st_name = strsize;
      u32 m = static_cast<u32>(strlen(symnames[i])) + 1;
      memcpy(strtab + strsize, symnames[i], m);
      strsize += m;
    }
    u32 symsec = add_section(".symtab", SHT_SYMTAB, 0, syms, nsyms * sizeof(Elf32_Sym));
    u32 strsec = add_section(".strtab", SHT_STRTAB, 0, strtab, strsize, 1);
    secs[symsec].link = strsec;
    for (u32 i = 1; i < nsecs; i++)
      if (secs[i].type == SHT_REL) secs[i].link = symsec;
    char shstr[512] = {};
    u32 shsize = 1;
    u32 name_off[24] = {};
    u32 shstrsec = add_section(".shstrtab", SHT_STRTAB, 0, nullptr, 0, 1);
    for (u32 i = 1; i < nsecs; i++) {
      name_off[i] = shsize;
      u32 m = static_cast<u32>(strlen(secs[i].name)) + 1;
      memcpy(shstr + shsize, secs[i].name, m);
      shsize += m;
    }
    memcpy(secs[shstrsec].data, shstr, shsize);
    secs[shstrsec].size = shsize;

    u32 off = sizeof(Elf32_Ehdr);
    u32 data_off[24] = {};
    for (u32 i = 1; i < nsecs; i++) {
      off = (off + 3) & ~3u;
      data_off[i] = off;
      if (secs[i].type != SHT_NOBITS) off += secs[i].size;
    }
    off = (off + 3) & ~3u;
    u32 shoff = off;
    *len = shoff + nsecs * static_cast<u32>(sizeof(Elf32_Shdr));
    char* img = static_cast<char*>(vmalloc(*len));
    memset(img, 0, *len);
    Elf32_Ehdr h = {};
    memcpy(h.e_ident, "\177ELF\1\1\1", 7);
    h.e_type = ET_REL;
    h.e_machine = EM_MIPS;
    h.e_version = 1;
    h.e_shoff = shoff;
    h.e_flags = flags;
    h.e_ehsize = sizeof(Elf32_Ehdr);
    h.e_shentsize = sizeof(Elf32_Shdr);
    h.e_shnum = static_cast<u16>(nsecs);
    h.e_shstrndx = static_cast<u16>(shstrsec);
    memcpy(img, &h, sizeof(h));
    auto* sh = reinterpret_cast<Elf32_Shdr*>(img + shoff);
    for (u32 i = 1; i < nsecs; i++) {
      const section& s = secs[i];
      if (s.type != SHT_NOBITS) memcpy(img + data_off[i], s.data, s.size);
      sh[i] = {name_off[i], s.type, s.flags, 0, data_off[i], s.size, s.link, s.info, s.align,
               s.type == SHT_REL ? 8u : s.type == SHT_SYMTAB ? 16u : 0u};
    }
    return img;
  }
};

}  // namespace zelvo::ktest_module
