// The CPU a piece of kernel code runs on.
#pragma once

namespace zelvo {

// The calling CPU's number. Callers that use per-CPU data keep it from
// changing under them (the kernel is not preempted between the call and the
// use).
int smp_processor_id();

}  // namespace zelvo
