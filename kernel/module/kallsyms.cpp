// Symbols of loaded modules: the module halves of address-to-name and
// name-to-address lookup and of /proc/kallsyms. The walks run without
// module_mutex, as RCU-sched readers: they never sleep.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/kallsyms.h>
#include <zelvo/kaddr.h>
#include <zelvo/percpu.h>
#include <zelvo/string.h>
#include <zelvo/cpumask.h>

namespace zelvo {

namespace {

bool within(unsigned long addr, const void* base, unsigned int size) {
  return base && addr - to_kaddr(base) < size;
}

// A mapping symbol of another architecture's tools: "$a", "$t", "$d", alone
// or followed by a dot.
bool is_arm_mapping_symbol(const char* str) {
  return str[0] == '$' && strchr("atd", str[1]) && str[1] && (str[2] == 0 || str[2] == '.');
}

const char* symname(const module* mod, unsigned int i) { return mod->strtab + mod->symtab[i].st_name; }

const char* get_ksymbol(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset) {
  unsigned long nextval;
  if (within(addr, mod->init_base, mod->init_size))
    nextval = to_kaddr(mod->init_base) + mod->init_text_size;
  else
    nextval = to_kaddr(mod->core_base) + mod->core_text_size;
  unsigned int best = 0;
  for (unsigned int i = 1; i < mod->num_symtab; i++) {
    const Elf32_Sym& s = mod->symtab[i];
    if (s.st_shndx == SHN_UNDEF) continue;
    if (*symname(mod, i) == 0 || is_arm_mapping_symbol(symname(mod, i))) continue;
    if (s.st_value <= addr && s.st_value > mod->symtab[best].st_value) best = i;
    if (s.st_value > addr && s.st_value < nextval) nextval = s.st_value;
  }
  if (!best) return nullptr;
  if (size) *size = nextval - mod->symtab[best].st_value;
  if (offset) *offset = addr - mod->symtab[best].st_value;
  return symname(mod, best);
}

// The formed module whose areas hold addr.
module* module_holding(unsigned long addr) {
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    if (within(addr, mod->init_base, mod->init_size) || within(addr, mod->core_base, mod->core_size)) return mod;
  }
  return nullptr;
}

// Whether mod's first export table holds name with value.
bool is_exported(const char* name, unsigned long value, const module* mod) {
  unsigned int lo = 0, hi = mod->num_syms;
  while (lo < hi) {
    unsigned int mid = lo + (hi - lo) / 2;
    int c = strcmp(name, from_kaddr<const char>(mod->syms[mid].name));
    if (c == 0) return mod->syms[mid].value == value;
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return false;
}

unsigned long mod_find_symname(module* mod, const char* name) {
  for (unsigned int i = 0; i < mod->num_symtab; i++)
    if (!strcmp(name, symname(mod, i)) && mod->symtab[i].st_info != 'U') return mod->symtab[i].st_value;
  return 0;
}

}  // namespace

const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset, char** modname,
                                  char* namebuf) {
  module* mod = module_holding(addr);
  if (!mod) return nullptr;
  if (modname) *modname = mod->name;
  const char* ret = get_ksymbol(mod, addr, size, offset);
  if (!ret) return nullptr;
  strlcpy(namebuf, ret, KSYM_NAME_LEN);
  return namebuf;
}

int lookup_module_symbol_name(unsigned long addr, char* symname_out) {
  module* mod = module_holding(addr);
  const char* sym = mod ? get_ksymbol(mod, addr, nullptr, nullptr) : nullptr;
  if (!sym) return -ERANGE;
  strlcpy(symname_out, sym, KSYM_NAME_LEN);
  return 0;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                               char* name) {
  module* mod = module_holding(addr);
  const char* sym = mod ? get_ksymbol(mod, addr, size, offset) : nullptr;
  if (!sym) return -ERANGE;
  if (modname) strlcpy(modname, mod->name, MODULE_NAME_LEN);
  if (name) strlcpy(name, sym, KSYM_NAME_LEN);
  return 0;
}

int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported) {
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    if (symnum < mod->num_symtab) {
      *value = mod->symtab[symnum].st_value;
      *type = static_cast<char>(mod->symtab[symnum].st_info);
      strlcpy(name, symname(mod, symnum), KSYM_NAME_LEN);
      strlcpy(module_name, mod->name, MODULE_NAME_LEN);
      *exported = is_exported(name, *value, mod);
      return 0;
    }
    symnum -= mod->num_symtab;
  }
  return -ERANGE;
}

unsigned long module_kallsyms_lookup_name(const char* name) {
  const char* colon = strchr(name, ':');
  if (colon) {
    // module:symbol looks only in that module.
    char modname[MODULE_NAME_LEN];
    size_t n = static_cast<size_t>(colon - name);
    if (n >= sizeof(modname)) return 0;
    memcpy(modname, name, n);
    modname[n] = 0;
    module* mod = find_module(modname);
    return mod ? mod_find_symname(mod, colon + 1) : 0;
  }
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    if (unsigned long ret = mod_find_symname(mod, name)) return ret;
  }
  return 0;
}

int module_kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr),
                                   void* data) {
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    for (unsigned int i = 0; i < mod->num_symtab; i++)
      if (int r = fn(data, symname(mod, i), mod, mod->symtab[i].st_value)) return r;
  }
  return 0;
}

bool is_module_percpu_address(unsigned long addr) {
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size) continue;
    int cpu;
    for_each_possible_cpu(cpu) {
      void* start = per_cpu_ptr(mod->percpu_base, cpu);
      if (in_kernel_window(start) && addr - to_kaddr(start) < mod->percpu_size) return true;
    }
  }
  return false;
}

}  // namespace zelvo
