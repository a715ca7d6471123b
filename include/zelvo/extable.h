// Exception tables: each entry lists an instruction that may fault on a user
// address (or take a bus error) and the fix-up at which execution resumes.
// A table is sorted by fault address, ascending, compared unsigned.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct exception_table_entry {
  u32 insn;   // address of the instruction that may fault
  u32 fixup;  // address at which execution resumes
};
static_assert(sizeof(exception_table_entry) == 8);

struct module;

// 1, -1 or 0 as a's fault address is above, below or equal to b's.
int cmp_ex(const void* a, const void* b);

// Sorts the entries in [start, finish) by fault address.
void sort_extable(exception_table_entry* start, exception_table_entry* finish);

// The entry in [first, last] (both inclusive) whose fault address is value,
// or null.
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value);

// Drops the entries at either end of the module's table that point into its
// start-up code, which is about to be freed.
void trim_init_extable(module* m);

// Kernel text ranges.
int core_kernel_text(uintptr_t addr);
int core_kernel_data(uintptr_t addr);
int kernel_text_address(uintptr_t addr);
int __kernel_text_address(uintptr_t addr);
int func_ptr_is_kernel_text(const void* ptr);

// A loaded module's text, when modules exist.
int is_module_text_address(uintptr_t addr);
const exception_table_entry* search_module_extables(uintptr_t addr);

// The entry for a faulting instruction in the kernel's or a module's table.
const exception_table_entry* search_exception_tables(uintptr_t addr);
void sort_main_extable();

extern int main_extable_sort_needed;

}  // namespace zelvo
