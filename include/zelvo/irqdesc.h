// Interrupt descriptors: one static record per interrupt number, with the
// line's chip data, flow handler, handlers, nesting counts and statistics.
#pragma once

#include <asm/atomic.h>
#include <zelvo/config.h>
#include <zelvo/irq.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct irqaction;
struct irq_affinity_notifier;
struct proc_dir_entry;

// Internal state bits of a descriptor (core_state).
inline constexpr u32 IRQS_AUTODETECT = 0x1;
inline constexpr u32 IRQS_SPURIOUS_OFF = 0x2;
inline constexpr u32 IRQS_POLLING = 0x8;
inline constexpr u32 IRQS_ONESHOT = 0x20;
inline constexpr u32 IRQS_REPLAY = 0x40;
inline constexpr u32 IRQS_WAITING = 0x80;
inline constexpr u32 IRQS_PENDING = 0x200;

inline constexpr int SMP_CACHE_BYTES = 64;

struct alignas(SMP_CACHE_BYTES) irq_desc {
  irq_data irq_data;
  u32* per_cpu_counts;  // per-CPU handle: interrupts taken on each CPU
  irq_flow_handler_t handle_irq;
  irqaction* action;  // the handlers, in request order
  u32 settings;       // configuration bits and the configured trigger type
  u32 core_state;
  u32 depth;  // nested disables; 0 = enabled
  u32 wake_depth;
  u32 count;           // interrupts in the spurious detector's window
  u32 last_unhandled;  // jiffies of the last unclaimed one
  u32 unhandled;       // unclaimed interrupts in the window
  spinlock lock;
  cpumask* percpu_enabled;  // per-CPU-device-id lines: enabled on which CPUs
  const cpumask* affinity_hint;
  irq_affinity_notifier* affinity_notify;
  u32 oneshot_mask;  // oneshot threads still running; the line stays masked
  atomic_t active_threads;
  // Threads waiting for active_threads to drop to 0 poll it: the wait
  // queues of the scheduler will let them sleep.
  module* owner;
  const char* name;  // the flow handler's name
  proc_dir_entry* proc_dir;  // /proc/irq/N, once created
};

extern irq_desc irq_desc_table[NR_IRQS];

// The descriptor of irq, or null for irq > 127.
irq_desc* irq_to_desc(unsigned int irq);
inline unsigned int irq_desc_get_irq(const irq_desc* desc) { return desc->irq_data.irq; }
inline irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->irq_data.chip; }

// Runs irq's flow handler: 0, or -EINVAL for irq > 127 (nothing called).
int generic_handle_irq(unsigned int irq);
inline void generic_handle_irq_desc(unsigned int irq, irq_desc* desc) { desc->handle_irq(irq, desc); }

// The common step of the flow handlers: runs the line's handlers with the
// descriptor lock released; the OR of their results.
unsigned int handle_irq_event(irq_desc* desc);
unsigned int handle_irq_event_percpu(irq_desc* desc, irqaction* action);

// Locked access to a descriptor for the setters. check: bit 1 asks for a
// kind check, bit 2 says which kind (per-CPU-device-id).
inline constexpr u32 IRQ_GET_DESC_CHECK_GLOBAL = 1;
inline constexpr u32 IRQ_GET_DESC_CHECK_PERCPU = 1 | 2;
irq_desc* __irq_get_desc_lock(unsigned int irq, u32* flags, bool bus, u32 check);
void __irq_put_desc_unlock(irq_desc* desc, u32 flags, bool bus);
inline irq_desc* irq_get_desc_lock(unsigned int irq, u32* flags, u32 check) {
  return __irq_get_desc_lock(irq, flags, false, check);
}
inline void irq_put_desc_unlock(irq_desc* desc, u32 flags) { __irq_put_desc_unlock(desc, flags, false); }
inline irq_desc* irq_get_desc_buslock(unsigned int irq, u32* flags, u32 check) {
  return __irq_get_desc_lock(irq, flags, true, check);
}
inline void irq_put_desc_busunlock(irq_desc* desc, u32 flags) { __irq_put_desc_unlock(desc, flags, true); }

void chip_bus_lock(irq_desc* desc);
void chip_bus_sync_unlock(irq_desc* desc);

// Line control, with the descriptor lock held.
int irq_startup(irq_desc* desc, bool resend);
void irq_shutdown(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc);
void irq_percpu_enable(irq_desc* desc, unsigned int cpu);
void irq_percpu_disable(irq_desc* desc, unsigned int cpu);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
void check_irq_resend(irq_desc* desc, unsigned int irq);

// Per-CPU statistics: each CPU's total of hardware interrupts and one
// counter per softirq.
inline constexpr int NR_SOFTIRQ_COUNTERS = 10;
struct kernel_stat {
  u32 irqs_sum;
  u32 softirqs[NR_SOFTIRQ_COUNTERS];
};
extern kernel_stat kstat[NR_CPUS];

// Counts one interrupt of the line on the current CPU (interrupts are off).
void kstat_incr_irqs_this_cpu(unsigned int irq, irq_desc* desc);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);

// The descriptor dump of an unexpected interrupt.
void print_irq_desc(unsigned int irq, irq_desc* desc);

}  // namespace zelvo
