// Kernel text ranges and the exception-table lookup.
#include <zelvo/extable.h>
#include <zelvo/init.h>
#include <zelvo/ktest.h>

#include "printk/log_capture.h"

namespace zelvo {
namespace {

int some_data = 42;

KTEST(extable, code_and_data_addresses) {
  KEXPECT_EQ(core_kernel_text(reinterpret_cast<uintptr_t>(&core_kernel_text)), 1);
  KEXPECT_EQ(kernel_text_address(reinterpret_cast<uintptr_t>(&sort_main_extable)), 1);
  KEXPECT_EQ(core_kernel_text(reinterpret_cast<uintptr_t>(&some_data)), 0);
  KEXPECT_EQ(core_kernel_data(reinterpret_cast<uintptr_t>(&some_data)), 1);
  KEXPECT_EQ(__kernel_text_address(0), 0);
}

KTEST(extable, lookup_finds_exact_entries_only) {
  exception_table_entry table[] = {{0x400, 1}, {0x100, 2}, {0x300, 3}, {0x200, 4}};
  sort_extable(table, table + 4);
  KEXPECT_EQ(table[0].insn, 0x100u);
  KEXPECT_EQ(table[3].insn, 0x400u);
  const exception_table_entry* e = search_extable(table, table + 3, 0x300);
  KASSERT(e != nullptr);
  KEXPECT_EQ(e->fixup, 3u);
  KEXPECT(search_extable(table, table + 3, 0x301) == nullptr);
  KEXPECT(search_extable(table, table + 3, 0x400) != nullptr);
  KEXPECT(search_exception_tables(0x80001234) == nullptr);
}

KTEST(extable, the_built_table_is_not_sorted_again) {
  u64 seq = log_capture::mark();
  sort_main_extable();
  KEXPECT(log_capture::contains(log_capture::since(seq), "__ex_table already sorted, skipping sort"));
  KEXPECT_EQ(log_capture::last_record()->level(), 5);
}

}  // namespace
}  // namespace zelvo
