// The resource limits the mapping calls test: the current task's soft
// values.
#include "mmap_internal.h"

#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

u32 rlimit_as_pages() {
  u32 as = rlimit(RLIMIT_AS);
  return as == RLIM_INFINITY ? RLIM_INFINITY >> 12 : as >> 12;
}
u32 rlimit_stack() { return rlimit(RLIMIT_STACK); }
u32 rlimit_memlock() { return rlimit(RLIMIT_MEMLOCK); }
u32 rlimit_data() { return rlimit(RLIMIT_DATA); }

}  // namespace zelvo
