// Turning the calling CPU's interrupts off and on through Status.IE.
#pragma once

#include <asm/mipsregs.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

inline void arch_local_irq_disable() {
  write_c0_status(read_c0_status() & ~ST0_IE);
  irq_enable_hazard();
}

// Sets IE and clears the exception, error and mode bits. Interrupts that are
// pending are taken at the check point that follows.
inline void arch_local_irq_enable() {
  write_c0_status((read_c0_status() | 0x1f) ^ 0x1e);
  irq_enable_hazard();
#ifdef ZELVO_HOSTED
  zs_checkpoint();
#endif
}

// Returns the whole previous Status word and disables interrupts.
inline u32 arch_local_irq_save() {
  u32 flags = read_c0_status();
  write_c0_status(flags & ~ST0_IE);
  irq_enable_hazard();
  return flags;
}

// Restores only IE (bit 0) from a word returned by arch_local_irq_save.
inline void arch_local_irq_restore(u32 flags) {
  u32 status = read_c0_status();
  write_c0_status((status & ~ST0_IE) | (flags & ST0_IE));
  irq_enable_hazard();
#ifdef ZELVO_HOSTED
  if (flags & ST0_IE) zs_checkpoint();
#endif
}

inline bool arch_irqs_disabled_flags(u32 flags) { return (flags & ST0_IE) == 0; }
inline bool arch_irqs_disabled() { return (read_c0_status() & ST0_IE) == 0; }

}  // namespace zelvo
