// The tree RCU engine's calls for the scheduler, the tick, the softirq core
// and CPU bring-up.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct notifier_block;

// Quiescent-state notes: a context switch (or the softirq thread's pass)
// for the sched flavour; the end of softirq processing for the bh flavour.
void rcu_note_context_switch(int cpu);
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);

// From every CPU's tick; user is non-zero when the tick interrupted user
// mode.
void rcu_check_callbacks(int cpu, int user);

// 1, with ULONG_MAX in *delta_jiffies, while any flavour has callbacks
// queued on cpu; else 0.
int rcu_needs_cpu(int cpu, unsigned long* delta_jiffies);

// The CPU hotplug notifier: up-prepare (3, or 0x13 frozen) prepares the CPU
// in hcpu for both flavours; every action returns 1 (OK).
int rcu_cpu_notify(notifier_block* nb, u32 action, void* hcpu);

}  // namespace zelvo
