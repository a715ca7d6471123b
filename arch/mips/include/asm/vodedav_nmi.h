// The board's NMI handler: what the reset and NMI entry calls with the
// interrupted context's register frame.
#pragma once

#include <asm/linkage.h>

namespace zelvo {

struct pt_regs;

// nmi_exception_handler until srvt_set_nmi_handler replaces it.
extern void (*srvt_nmi_handler)(pt_regs*) ASM_NAME(srvt_nmi_handler);
void srvt_set_nmi_handler(void (*handler)(pt_regs*));

}  // namespace zelvo
