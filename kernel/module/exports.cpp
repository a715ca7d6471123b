// The export tables of the kernel and of the loaded modules, and the search
// of a name among them. Every table is sorted by name, so each is searched
// by bisection.
#include "internal.h"

#include <zelvo/init.h>
#include <zelvo/kaddr.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>

// The linker gathers the kernel's export records into these sections; a
// table with no record has no section, hence the weak bounds.
extern "C" {
extern zelvo::export_entry __start___ksymtab[] __attribute__((weak));
extern zelvo::export_entry __stop___ksymtab[] __attribute__((weak));
extern zelvo::export_entry __start___ksymtab_gpl[] __attribute__((weak));
extern zelvo::export_entry __stop___ksymtab_gpl[] __attribute__((weak));
}

namespace zelvo {

namespace {

bool kernel_exports_sorted;

unsigned int table_length(const export_entry* start, const export_entry* stop) {
  return start && stop > start ? static_cast<unsigned int>(stop - start) : 0;
}

int cmp_entry(const void* a, const void* b) {
  return strcmp(static_cast<const export_entry*>(a)->name, static_cast<const export_entry*>(b)->name);
}

void swap_entry(void* a, void* b, int) {
  export_entry t = *static_cast<export_entry*>(a);
  *static_cast<export_entry*>(a) = *static_cast<export_entry*>(b);
  *static_cast<export_entry*>(b) = t;
}

const char* entry_name(const export_table* t, unsigned int i) {
  return t->kernel ? t->kernel[i].name : from_kaddr<const char>(t->mod[i].name);
}

unsigned long entry_value(const export_table* t, unsigned int i) {
  return t->kernel ? reinterpret_cast<unsigned long>(t->kernel[i].value) : t->mod[i].value;
}

struct symbol_search {
  const char* name;
  module* owner;
  unsigned long value;
  bool found;
};

int find_symbol_in_section(const export_table* t, void* data) {
  auto* fsa = static_cast<symbol_search*>(data);
  unsigned int lo = 0, hi = t->count;
  while (lo < hi) {
    unsigned int mid = lo + (hi - lo) / 2;
    int c = strcmp(fsa->name, entry_name(t, mid));
    if (c == 0) {
      fsa->owner = t->owner;
      fsa->value = entry_value(t, mid);
      fsa->found = true;
      return 1;
    }
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return 0;
}

int sort_exports_initcall() {
  sort_kernel_exports();
  return 0;
}
early_initcall(sort_exports_initcall);

}  // namespace

void sort_kernel_exports() {
  if (kernel_exports_sorted) return;
  sort(__start___ksymtab, table_length(__start___ksymtab, __stop___ksymtab), sizeof(export_entry), cmp_entry,
       swap_entry);
  sort(__start___ksymtab_gpl, table_length(__start___ksymtab_gpl, __stop___ksymtab_gpl), sizeof(export_entry),
       cmp_entry, swap_entry);
  kernel_exports_sorted = true;
}

int each_symbol_section(int (*fn)(const export_table* table, void* data), void* data) {
  sort_kernel_exports();
  const export_table kernel_tables[] = {
      {nullptr, __start___ksymtab, nullptr, table_length(__start___ksymtab, __stop___ksymtab)},
      {nullptr, __start___ksymtab_gpl, nullptr, table_length(__start___ksymtab_gpl, __stop___ksymtab_gpl)},
      {nullptr, nullptr, nullptr, 0},  // the third kernel table is empty
  };
  for (const export_table& t : kernel_tables) {
    if (int r = fn(&t, data)) return r;
  }
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    const export_table tables[] = {
        {mod, nullptr, mod->syms, mod->num_syms},
        {mod, nullptr, mod->syms2, mod->num_syms2},
        {mod, nullptr, mod->syms3, mod->num_syms3},
    };
    for (const export_table& t : tables) {
      if (int r = fn(&t, data)) return r;
    }
  }
  return 0;
}

bool find_symbol(const char* name, module** owner, unsigned long* value) {
  symbol_search fsa = {name, nullptr, 0, false};
  each_symbol_section(find_symbol_in_section, &fsa);
  if (!fsa.found) return false;
  *owner = fsa.owner;
  *value = fsa.value;
  return true;
}

}  // namespace zelvo
