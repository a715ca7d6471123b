// Sections in which the current thread must not take page faults: a fault
// there is served by the exception-table fix-up alone.
#pragma once

namespace zelvo {

void pagefault_disable();
void pagefault_enable();
bool pagefault_disabled();

}  // namespace zelvo
