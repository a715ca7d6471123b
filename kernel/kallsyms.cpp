// Symbol lookup. The kernel carries no symbol table yet, so no address has a
// name: every address prints as its hexadecimal value.
#include <zelvo/kallsyms.h>
#include <zelvo/kernel.h>

namespace zelvo {

int sprint_symbol(char* buffer, unsigned long address) {
  return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

int sprint_symbol_no_offset(char* buffer, unsigned long address) {
  return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

int sprint_backtrace(char* buffer, unsigned long address) {
  return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address - 1);
}

}  // namespace zelvo
