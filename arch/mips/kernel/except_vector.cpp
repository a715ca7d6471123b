// The exception dispatch table that the general exception vector reads,
// and the exception base. Trap set-up fills both; the TLB handlers are
// installed here by their generator's callers.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/except_vector.h>
#include <asm/uasm.h>

namespace zelvo {

KSEG0_OBJECT(exception_handler_table, exception_handlers);

// This board's exception base (the board's exception-base set-up returns
// it); trap set-up stores what the board reports.
u32 ebase = 0x80000400;

u32 set_except_vector(int n, u32 handler) {
  u32 old = exception_handlers->handler[n & 31];
  exception_handlers->handler[n & 31] = handler;
  // With the dedicated interrupt vector, interrupts jump to their handler
  // straight from ebase + 0x200.
  if (n == 0 && (cpu_data[0].options & MIPS_CPU_DIVEC)) {
    u32* buf = from_kaddr<u32>(ebase + 0x200);
    uasm_i_j(&buf, handler & 0x0fffffffu);
    uasm_i_nop(&buf);
    local_flush_icache_range(ebase + 0x200, ebase + 0x208);
  }
  return old;
}

}  // namespace zelvo
