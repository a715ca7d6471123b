// The board's multiprocessor operations, called by the architecture's SMP
// layer (asm/smp.h).
#pragma once

#include <zelvo/cpumask.h>

namespace zelvo {

struct task_struct;

// The actions an inter-processor interrupt carries, as bits.
enum : u32 {
  SMP_RESCHEDULE_YOURSELF = 0x1,  // run the scheduler's IPI work
  SMP_CALL_FUNCTION = 0x2,        // run the queued cross-CPU calls
};

// An empty slot means the board cannot do that.
struct plat_smp_ops {
  void (*send_ipi_single)(int cpu, u32 action);
  void (*send_ipi_mask)(const cpumask* mask, u32 action);
  // On the new CPU: first board step after the CPU-wide set-up, and last
  // step before its idle loop.
  void (*init_secondary)();
  void (*smp_finish)();
  void (*cpus_done)();
  // Starts the CPU on its idle task; the CPU calls in by itself.
  void (*boot_secondary)(int cpu, task_struct* idle);
  void (*smp_setup)();
  void (*prepare_cpus)(u32 max_cpus);
};

// The operations in use; null until the board registers its own.
extern const plat_smp_ops* mp_ops;
void register_smp_ops(const plat_smp_ops* ops);

extern const plat_smp_ops vodedav_smp_ops;

}  // namespace zelvo
