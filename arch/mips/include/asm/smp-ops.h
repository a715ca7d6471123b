// The board's multiprocessor operations.
#pragma once

namespace zelvo {

struct task_struct;

// An empty slot means the board cannot do that yet.
struct plat_smp_ops {
  void (*cpus_done)();
  // Starts the CPU on its idle task; the CPU calls in by itself.
  void (*boot_secondary)(int cpu, task_struct* idle);
  void (*smp_setup)();
};

// The operations in use; null until the board registers its own.
extern const plat_smp_ops* mp_ops;
void register_smp_ops(const plat_smp_ops* ops);

extern const plat_smp_ops vodedav_smp_ops;

}  // namespace zelvo
