// The handler that the reset and NMI entry calls for a non-maskable
// interrupt, replaceable by whoever wants NMIs (a watchdog, a debugger).
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vodedav_nmi.h>

namespace zelvo {

void (*srvt_nmi_handler)(pt_regs*) = nmi_exception_handler;

void srvt_set_nmi_handler(void (*handler)(pt_regs*)) { srvt_nmi_handler = handler; }

}  // namespace zelvo
