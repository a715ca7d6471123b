// Kernel text ranges and exception tables.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// An instruction that may fault while touching user memory, and the code
// that recovers from the fault.
struct exception_table_entry {
  u32 insn;
  u32 fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

int core_kernel_text(uintptr_t addr);
int core_kernel_data(uintptr_t addr);
int kernel_text_address(uintptr_t addr);
int __kernel_text_address(uintptr_t addr);
int func_ptr_is_kernel_text(const void* ptr);

// A loaded module's text, when modules exist.
int is_module_text_address(uintptr_t addr);
const exception_table_entry* search_module_extables(uintptr_t addr);

const exception_table_entry* search_exception_tables(uintptr_t addr);
void sort_main_extable();

// The generic table operations.
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, uintptr_t value);
void sort_extable(exception_table_entry* start, exception_table_entry* finish);

extern int main_extable_sort_needed;

}  // namespace zelvo
