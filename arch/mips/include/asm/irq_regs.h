// The register frame of the interrupt being handled on this CPU.
#pragma once

#include <asm/linkage.h>
#include <asm/ptrace.h>
#include <zelvo/config.h>
#include <zelvo/smp.h>

namespace zelvo {

// Indexed by CPU number; the interrupt entry code keeps it up to date.
extern pt_regs* irq_regs[NR_CPUS] ASM_NAME(irq_regs);

inline pt_regs* get_irq_regs() { return irq_regs[smp_processor_id()]; }

// Installs regs as this CPU's frame; returns the one it replaces.
inline pt_regs* set_irq_regs(pt_regs* regs) {
  pt_regs*& slot = irq_regs[smp_processor_id()];
  pt_regs* old = slot;
  slot = regs;
  return old;
}

}  // namespace zelvo
