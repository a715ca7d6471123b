// Which loaded module, if any, holds an address: for exception fix-ups,
// backtraces and references taken by address.
#include "internal.h"

#include <zelvo/extable.h>
#include <zelvo/kaddr.h>

namespace zelvo {

namespace {

bool within(unsigned long addr, const void* base, unsigned int size) {
  return base && addr - to_kaddr(base) < size;
}

}  // namespace

module* __module_address(unsigned long addr) {
  if (addr < module_addr_min || addr > module_addr_max) return nullptr;
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    if (within(addr, mod->init_base, mod->init_size) || within(addr, mod->core_base, mod->core_size)) return mod;
  }
  return nullptr;
}

module* __module_text_address(unsigned long addr) {
  module* mod = __module_address(addr);
  if (mod && !within(addr, mod->init_base, mod->init_text_size) &&
      !within(addr, mod->core_base, mod->core_text_size))
    return nullptr;
  return mod;
}

bool is_module_address(unsigned long addr) { return __module_address(addr) != nullptr; }

int is_module_text_address(uintptr_t addr) { return __module_text_address(addr) != nullptr; }

const exception_table_entry* search_module_extables(uintptr_t addr) {
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED || !mod->num_extable) continue;
    if (auto* e = search_extable(mod->extable, mod->extable + mod->num_extable - 1, addr)) return e;
  }
  return nullptr;
}

}  // namespace zelvo
