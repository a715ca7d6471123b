#include <zelvo/console.h>
#include <zelvo/printk.h>
#include <zelvo/debug_locks.h>
#include <asm/atomic.h>

namespace zelvo {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
  // The exchange lets exactly one caller see the transition and report it.
  if (__xchg_u32(reinterpret_cast<volatile u32*>(&debug_locks), 0) == 0) return 0;
  if (debug_locks_silent) return 0;
  if (console_loglevel) console_loglevel = 15;  // every message reaches the consoles
  return 1;
}

}  // namespace zelvo
