// The page-fault-disable count. Only the boot thread runs kernel code yet,
// so there is one count; it moves into each thread's record with tasks.
#include <zelvo/bug.h>
#include <zelvo/pagefault.h>

namespace zelvo {

namespace {

int pagefault_disable_count;

}  // namespace

void pagefault_disable() { ++pagefault_disable_count; }

void pagefault_enable() {
  WARN_ON(pagefault_disable_count == 0);
  if (pagefault_disable_count) --pagefault_disable_count;
}

bool pagefault_disabled() { return pagefault_disable_count != 0; }

}  // namespace zelvo
