// Console drivers' start-up: the console initcalls run in table order, so
// that messages reach the console drivers from then on.
#include <zelvo/console.h>
#include <zelvo/init.h>

// The table is a section whose bounds the linker provides (none while no
// console driver registers, hence weak).
extern "C" zelvo::initcall_t __start_con_initcall[] __attribute__((weak));
extern "C" zelvo::initcall_t __stop_con_initcall[] __attribute__((weak));

namespace zelvo {

void console_init() {
  for (initcall_t* call = __start_con_initcall; call < __stop_con_initcall; ++call) (*call)();
}

}  // namespace zelvo
