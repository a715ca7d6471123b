// Lays a module's sections out in its core and init areas, copies them
// there and keeps the core symbols for address lookup after init.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/mutex.h>
#include <zelvo/string.h>

namespace zelvo {

unsigned long module_addr_min = ~0ul & 0xffffffffu;
unsigned long module_addr_max = 0;

namespace {

// Area sizes are kept below this, so that no sum of them wraps.
constexpr u32 MAX_AREA = 0x40000000u;

u32 align_up(u32 v, u32 align) {
  if (align <= 1) return v;
  return static_cast<u32>((static_cast<u64>(v) + align - 1) / align * align);
}

// Places a section at the area's end, rounded up to its alignment; the
// area grows by its size. Too large an area gives ~0u.
u32 get_offset(unsigned int* size, const Elf32_Shdr& s) {
  u32 ret = align_up(*size, s.sh_addralign);
  if (*size >= MAX_AREA || s.sh_size >= MAX_AREA || ret > MAX_AREA - s.sh_size) {
    *size = MAX_AREA;
    return ~0u;
  }
  *size = ret + s.sh_size;
  return ret;
}

const char* section_name(const module_load_info* info, const Elf32_Shdr& s) { return info->secstrings + s.sh_name; }

// The four layout passes: required flags, excluded flags.
constexpr u32 masks[4][2] = {
    {SHF_EXECINSTR | SHF_ALLOC, 0},
    {SHF_ALLOC, SHF_WRITE},
    {SHF_WRITE | SHF_ALLOC, 0},
    {SHF_ALLOC, 0},
};

void layout_area(module_load_info* info, bool init, unsigned int* size, unsigned int* text_size,
                 unsigned int* ro_size) {
  for (unsigned int m = 0; m < 4; m++) {
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
      Elf32_Shdr& s = info->sechdrs[i];
      if ((s.sh_flags & masks[m][0]) != masks[m][0] || (s.sh_flags & masks[m][1]) || s.sh_entsize != ~0u ||
          is_init_section_name(section_name(info, s)) != init)
        continue;
      u32 off = get_offset(size, s);
      s.sh_entsize = init ? off | INIT_OFFSET_MASK : off;
    }
    if (m == 0) *text_size = *size;
    if (m == 1) *ro_size = *size;
  }
}

bool is_core_symbol(const Elf32_Sym& sym, const Elf32_Shdr* sechdrs, unsigned int shnum) {
  if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= shnum || !sym.st_name) return false;
  const Elf32_Shdr& sec = sechdrs[sym.st_shndx];
  return (sec.sh_flags & SHF_ALLOC) && (sec.sh_flags & SHF_EXECINSTR) && !(sec.sh_entsize & INIT_OFFSET_MASK);
}

u32 str_bound(const char* s, u32 bound) {
  u32 n = 0;
  while (n < bound && s[n]) n++;
  return n;
}

char elf_type(const Elf32_Sym& sym, const module_load_info* info) {
  const Elf32_Shdr* sechdrs = info->sechdrs;
  if (ELF32_ST_BIND(sym.st_info) == STB_WEAK) return ELF32_ST_TYPE(sym.st_info) == STT_OBJECT ? 'v' : 'w';
  if (sym.st_shndx == SHN_UNDEF) return 'U';
  if (sym.st_shndx == SHN_ABS) return 'a';
  if (sym.st_shndx >= SHN_LORESERVE || sym.st_shndx >= info->hdr->e_shnum) return '?';
  const Elf32_Shdr& s = sechdrs[sym.st_shndx];
  if (s.sh_flags & SHF_EXECINSTR) return 't';
  if (s.sh_flags & SHF_ALLOC) {
    if (s.sh_type == SHT_NOBITS) return 'b';
    return (s.sh_flags & SHF_WRITE) ? 'd' : 'r';
  }
  if (s.sh_type == SHT_NOBITS) return 'b';
  if (!strncmp(section_name(info, s), ".debug", 6)) return 'n';
  return '?';
}

// Kept names are bounded at 127 characters and a NUL.
constexpr u32 KSYM_NAME_LEN = 128;

}  // namespace

bool is_init_section_name(const char* name) { return !strncmp(name, ".init", 5); }

int layout_sections(module* mod, module_load_info* info) {
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) info->sechdrs[i].sh_entsize = ~0u;
  layout_area(info, false, &mod->core_size, &mod->core_text_size, &mod->core_ro_size);
  layout_area(info, true, &mod->init_size, &mod->init_text_size, &mod->init_ro_size);
  return mod->core_size >= MAX_AREA || mod->init_size >= MAX_AREA ? -ENOEXEC : 0;
}

int layout_symtab(module* mod, module_load_info* info) {
  Elf32_Shdr& symsect = info->sechdrs[info->index.sym];
  Elf32_Shdr& strsect = info->sechdrs[info->index.str];
  const auto* src = reinterpret_cast<const Elf32_Sym*>(reinterpret_cast<char*>(info->hdr) + symsect.sh_offset);
  unsigned int nsrc = symsect.sh_size / sizeof(Elf32_Sym);

  // The full table goes to the init area and is dropped with it.
  symsect.sh_flags |= SHF_ALLOC;
  symsect.sh_entsize = get_offset(&mod->init_size, symsect) | INIT_OFFSET_MASK;

  u32 ndst = 0, strtab_size = 0;
  for (unsigned int i = 0; i < nsrc; i++) {
    if (i == 0 || is_core_symbol(src[i], info->sechdrs, info->hdr->e_shnum)) {
      strtab_size += str_bound(info->strtab + src[i].st_name, KSYM_NAME_LEN - 1) + 1;
      ndst++;
    }
  }
  info->symoffs = align_up(mod->core_size, symsect.sh_addralign ? symsect.sh_addralign : 1);
  info->stroffs = info->symoffs + ndst * static_cast<u32>(sizeof(Elf32_Sym));
  mod->core_size = info->stroffs + strtab_size;

  strsect.sh_flags |= SHF_ALLOC;
  strsect.sh_entsize = get_offset(&mod->init_size, strsect) | INIT_OFFSET_MASK;
  return mod->core_size >= MAX_AREA || mod->init_size >= MAX_AREA ? -ENOEXEC : 0;
}

void* module_alloc_update_bounds(unsigned long size) {
  void* area = module_alloc(size);
  if (area) {
    mutex_guard guard(&module_mutex);
    unsigned long start = to_kaddr(area);
    if (start < module_addr_min) module_addr_min = start;
    if (start + size > module_addr_max) module_addr_max = start + size;
  }
  return area;
}

int move_module(module* mod, module_load_info* info) {
  mod->core_base = module_alloc_update_bounds(mod->core_size);
  if (!mod->core_base) return -ENOMEM;
  memset(mod->core_base, 0, mod->core_size);
  if (mod->init_size) {
    mod->init_base = module_alloc_update_bounds(mod->init_size);
    if (!mod->init_base) {
      module_free(mod->core_base, mod->core_size);
      mod->core_base = nullptr;
      return -ENOMEM;
    }
    memset(mod->init_base, 0, mod->init_size);
  }
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    Elf32_Shdr& s = info->sechdrs[i];
    if (!(s.sh_flags & SHF_ALLOC)) continue;
    char* dest = (s.sh_entsize & INIT_OFFSET_MASK)
                     ? static_cast<char*>(mod->init_base) + (s.sh_entsize & ~INIT_OFFSET_MASK)
                     : static_cast<char*>(mod->core_base) + s.sh_entsize;
    if (s.sh_type != SHT_NOBITS) memcpy(dest, reinterpret_cast<char*>(info->hdr) + s.sh_offset, s.sh_size);
    s.sh_addr = to_kaddr(dest);
  }
  return 0;
}

void add_kallsyms(module* mod, const module_load_info* info) {
  const Elf32_Shdr& symsec = info->sechdrs[info->index.sym];
  mod->symtab = from_kaddr<Elf32_Sym>(symsec.sh_addr);
  mod->num_symtab = symsec.sh_size / sizeof(Elf32_Sym);
  mod->strtab = from_kaddr<char>(info->sechdrs[info->index.str].sh_addr);

  for (unsigned int i = 0; i < mod->num_symtab; i++) mod->symtab[i].st_info = elf_type(mod->symtab[i], info);

  // The kept table: symbol 0 and the executable core symbols, whose letters
  // are set above, so their section test reads the laid-out headers.
  mod->core_symtab = reinterpret_cast<Elf32_Sym*>(static_cast<char*>(mod->core_base) + info->symoffs);
  mod->core_strtab = static_cast<char*>(mod->core_base) + info->stroffs;
  char* s = mod->core_strtab;
  unsigned int ndst = 0;
  for (unsigned int i = 0; i < mod->num_symtab; i++) {
    if (i && !is_core_symbol(mod->symtab[i], info->sechdrs, info->hdr->e_shnum)) continue;
    Elf32_Sym& d = mod->core_symtab[ndst++];
    d = mod->symtab[i];
    d.st_name = static_cast<u32>(s - mod->core_strtab);
    const char* name = mod->strtab + mod->symtab[i].st_name;
    u32 n = str_bound(name, KSYM_NAME_LEN - 1);
    memcpy(s, name, n);
    s[n] = 0;
    s += n + 1;
  }
  mod->core_num_syms = ndst;
}

}  // namespace zelvo
