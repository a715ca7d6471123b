// Turning the calling CPU's interrupts off and on through CP0 Status.
//
// Disabling clears Status bits 0-4 (IE, EXL, ERL and the two KSU bits): the
// kernel then runs in kernel mode at normal level with interrupts off. The
// saved flags word is the whole previous Status; a restore puts back only its
// IE bit, so EXL, ERL and KSU always end up 0. Each Status write is followed
// by the execution hazard barrier, so that the change holds before the next
// instruction. In the hosted build Status is the simulated one, and turning
// IE on passes a check point, where a pending interrupt is taken.
#pragma once

#include <asm/mipsregs.h>

namespace zelvo {

// IE, EXL, ERL and KSU: the bits that disabling clears.
inline constexpr u32 ST0_IRQ_CLEAR_MASK = 0x1f;

#ifdef ZELVO_HOSTED

inline void arch_local_irq_disable() { write_c0_status(read_c0_status() & ~ST0_IRQ_CLEAR_MASK); }

inline u32 arch_local_irq_save() {
  u32 flags = read_c0_status();
  write_c0_status(flags & ~ST0_IRQ_CLEAR_MASK);
  return flags;
}

inline void arch_local_irq_restore(u32 flags) {
  write_c0_status((read_c0_status() & ~ST0_IRQ_CLEAR_MASK) | (static_cast<u32>(flags) & ST0_IE));
}

// Sets IE and clears EXL, ERL and KSU.
inline void arch_local_irq_enable() {
  write_c0_status((read_c0_status() & ~ST0_IRQ_CLEAR_MASK) | ST0_IE);
}

#else

// Three SSNOPs and an EHB after each Status write.
#define ZELVO_IRQ_HAZARD "sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3\n\t"

inline void arch_local_irq_disable() {
  u32 tmp;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "mfc0 %0, $12\n\t"
      "ori %0, %0, 0x1f\n\t"
      "xori %0, %0, 0x1f\n\t"
      "mtc0 %0, $12\n\t" ZELVO_IRQ_HAZARD ".set pop"
      : "=&r"(tmp)
      :
      : "memory");
}

inline u32 arch_local_irq_save() {
  u32 flags, tmp;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "mfc0 %0, $12\n\t"
      "ori %1, %0, 0x1f\n\t"
      "xori %1, %1, 0x1f\n\t"
      "mtc0 %1, $12\n\t" ZELVO_IRQ_HAZARD ".set pop"
      : "=&r"(flags), "=&r"(tmp)
      :
      : "memory");
  return flags;
}

inline void arch_local_irq_restore(u32 flags) {
  u32 tmp, ie;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "mfc0 %0, $12\n\t"
      "andi %1, %2, 1\n\t"
      "ori %0, %0, 0x1f\n\t"
      "xori %0, %0, 0x1f\n\t"
      "or %0, %0, %1\n\t"
      "mtc0 %0, $12\n\t" ZELVO_IRQ_HAZARD ".set pop"
      : "=&r"(tmp), "=&r"(ie)
      : "r"(flags)
      : "memory");
}

inline void arch_local_irq_enable() {
  u32 tmp;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "mfc0 %0, $12\n\t"
      "ori %0, %0, 0x1f\n\t"
      "xori %0, %0, 0x1e\n\t"
      "mtc0 %0, $12\n\t" ZELVO_IRQ_HAZARD ".set pop"
      : "=&r"(tmp)
      :
      : "memory");
}

#undef ZELVO_IRQ_HAZARD

#endif

inline void __arch_local_irq_restore(u32 flags) { arch_local_irq_restore(flags); }

inline u32 arch_local_save_flags() { return read_c0_status(); }

inline bool arch_irqs_disabled_flags(u32 flags) { return (flags & ST0_IE) == 0; }

inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

}  // namespace zelvo
