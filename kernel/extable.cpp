// Whether an address is kernel code or data, and the exception-table
// lookup for faulting instructions.
#include <asm/sections.h>
#include <zelvo/extable.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

extern "C" zelvo::exception_table_entry __start___ex_table[] __attribute__((weak));
extern "C" zelvo::exception_table_entry __stop___ex_table[] __attribute__((weak));

namespace zelvo {

// The table is sorted when the image is built.
int main_extable_sort_needed = 0;

void sort_main_extable() {
  if (main_extable_sort_needed && +__start___ex_table != +__stop___ex_table) {
    sort_extable(__start___ex_table, __stop___ex_table);
  } else {
    printk(KERN_NOTICE "__ex_table already sorted, skipping sort\n");
  }
}

const exception_table_entry* search_exception_tables(uintptr_t addr) {
  const exception_table_entry* e = nullptr;
  if (+__start___ex_table != +__stop___ex_table) e = search_extable(__start___ex_table, __stop___ex_table - 1, addr);
  if (!e) e = search_module_extables(addr);
  return e;
}

int core_kernel_text(uintptr_t addr) {
  if (addr >= kernel_text_start() && addr <= kernel_text_end()) return 1;
  if (system_state == SYSTEM_BOOTING && addr >= init_text_start() && addr <= init_text_end()) return 1;
  return 0;
}

int core_kernel_data(uintptr_t addr) { return addr >= kernel_data_start() && addr < kernel_data_end(); }

int __kernel_text_address(uintptr_t addr) {
  if (core_kernel_text(addr)) return 1;
  if (is_module_text_address(addr)) return 1;
  // Start-up functions kept in saved stack traces still count after boot.
  return addr >= init_text_start() && addr <= init_text_end();
}

int kernel_text_address(uintptr_t addr) {
  if (core_kernel_text(addr)) return 1;
  return is_module_text_address(addr);
}

int func_ptr_is_kernel_text(const void* ptr) { return kernel_text_address(reinterpret_cast<uintptr_t>(ptr)); }

}  // namespace zelvo
