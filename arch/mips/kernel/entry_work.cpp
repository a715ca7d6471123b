// Least forms of the tracer's system-call stops, until process tracing
// exists: they do nothing (no tracer can set the trace flags yet). They are
// weak, so the tracing code replaces them without further change.
#include <asm/ptrace.h>

namespace zelvo {

[[gnu::weak]] int syscall_trace_enter(pt_regs*) { return 0; }

[[gnu::weak]] void syscall_trace_leave(pt_regs*) {}

}  // namespace zelvo
