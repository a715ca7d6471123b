// Interrupt lines as interrupt-controller drivers see them: the per-line
// data handed to a controller's operations, the controller operations table,
// the line's configuration and the flow handlers that acknowledge, mask and
// end a line around its handlers.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/irqreturn.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int NR_IRQS = 128;
// Bounds every allocation of interrupt numbers.
extern int nr_irqs;

struct irq_chip;
struct irq_desc;
struct irq_domain;
struct msi_desc;
struct seq_file;

// One position of /proc/interrupts (v points to the s64 position): the
// header with line 0, a line per interrupt in use, the summary at nr_irqs.
int show_interrupts(seq_file* p, void* v);

// /proc/irq: the directory with the default affinity, one directory per
// configured line and one per handler name inside it.
struct irq_desc;
struct irqaction;
void init_irq_proc();
void register_irq_proc(unsigned int irq, irq_desc* desc);
void unregister_irq_proc(unsigned int irq, irq_desc* desc);
void register_handler_proc(unsigned int irq, irqaction* action);
void unregister_handler_proc(unsigned int irq, irqaction* action);
struct module;

// Trigger types (the low four bits of settings, state and request flags).
inline constexpr u32 IRQ_TRIGGER_NONE = 0x0;
inline constexpr u32 IRQ_TRIGGER_EDGE_RISING = 0x1;
inline constexpr u32 IRQ_TRIGGER_EDGE_FALLING = 0x2;
inline constexpr u32 IRQ_TRIGGER_EDGE_BOTH = 0x3;
inline constexpr u32 IRQ_TRIGGER_LEVEL_HIGH = 0x4;
inline constexpr u32 IRQ_TRIGGER_LEVEL_LOW = 0x8;
inline constexpr u32 IRQ_TRIGGER_LEVEL_MASK = 0xc;
inline constexpr u32 IRQ_TRIGGER_MASK = 0xf;
// Passed to a chip's irq_set_type when autoprobing starts.
inline constexpr u32 IRQ_TRIGGER_PROBE = 0x10;

// Configuration bits of a descriptor's settings.
inline constexpr u32 IRQ_LEVEL = 0x100;
inline constexpr u32 IRQ_PER_CPU = 0x200;
inline constexpr u32 IRQ_NOPROBE = 0x400;
inline constexpr u32 IRQ_NOREQUEST = 0x800;
inline constexpr u32 IRQ_NOAUTOEN = 0x1000;
inline constexpr u32 IRQ_NOBALANCE = 0x2000;
inline constexpr u32 IRQ_MOVE_IN_PROCESS = 0x4000;
inline constexpr u32 IRQ_NESTED = 0x8000;
inline constexpr u32 IRQ_NOTHREAD = 0x10000;
inline constexpr u32 IRQ_PERCPU_DEVID = 0x20000;
inline constexpr u32 IRQ_SETTINGS_MODIFIABLE = 0x3ff0f;

// State bits of irq_data.state (beside the trigger type).
inline constexpr u32 IRQ_STATE_NOBALANCE = 0x400;
inline constexpr u32 IRQ_STATE_PER_CPU = 0x800;
inline constexpr u32 IRQ_STATE_AFFINITY_SET = 0x1000;
inline constexpr u32 IRQ_STATE_LEVEL = 0x2000;
inline constexpr u32 IRQ_STATE_WAKEUP = 0x4000;
inline constexpr u32 IRQ_STATE_MOVE_IN_PROCESS = 0x8000;
inline constexpr u32 IRQ_STATE_DISABLED = 0x10000;
inline constexpr u32 IRQ_STATE_MASKED = 0x20000;
inline constexpr u32 IRQ_STATE_IN_PROGRESS = 0x40000;

// What an interrupt-controller operation gets: one line.
struct irq_data {
  u32 irq;
  u32 hwirq;  // the controller's own number of the line
  s32 node;
  u32 state;
  irq_chip* chip;  // never null: unconfigured lines have no_irq_chip
  irq_domain* domain;
  void* handler_data;
  void* chip_data;
  msi_desc* msi_desc;
  cpumask affinity;
};

// Flags of an irq_chip.
inline constexpr u32 IRQCHIP_TYPE_WHILE_MASKED = 0x1;
inline constexpr u32 IRQCHIP_EOI_ONLY_HANDLED = 0x2;
inline constexpr u32 IRQCHIP_HOTPLUG_IF_ENABLED = 0x8;
inline constexpr u32 IRQCHIP_NO_SET_WAKE = 0x10;
inline constexpr u32 IRQCHIP_ONESHOT_SAFE = 0x20;

// The operations of an interrupt controller; an empty slot is not supported.
struct irq_chip {
  const char* name;
  unsigned int (*irq_startup)(irq_data* data);
  void (*irq_shutdown)(irq_data* data);
  void (*irq_enable)(irq_data* data);
  void (*irq_disable)(irq_data* data);
  void (*irq_ack)(irq_data* data);
  void (*irq_mask)(irq_data* data);
  void (*irq_mask_ack)(irq_data* data);
  void (*irq_unmask)(irq_data* data);
  void (*irq_eoi)(irq_data* data);
  // 0: the core copies the mask; 1: the chip did; else an error.
  int (*irq_set_affinity)(irq_data* data, const cpumask* dest, bool force);
  int (*irq_retrigger)(irq_data* data);
  // 0: accepted, the core copies the type; 1: accepted, the chip updated
  // the state itself; else an error.
  int (*irq_set_type)(irq_data* data, unsigned int type);
  int (*irq_set_wake)(irq_data* data, unsigned int on);
  void (*irq_bus_lock)(irq_data* data);
  void (*irq_bus_sync_unlock)(irq_data* data);
  void (*irq_cpu_online)(irq_data* data);
  void (*irq_cpu_offline)(irq_data* data);
  void (*irq_suspend)(irq_data* data);
  void (*irq_resume)(irq_data* data);
  void (*irq_pm_shutdown)(irq_data* data);
  void (*irq_print_chip)(irq_data* data, seq_file* p);
  unsigned long flags;
};

extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;

// How a line is acknowledged, masked and ended around its handlers.
using irq_flow_handler_t = void (*)(unsigned int irq, irq_desc* desc);

void handle_level_irq(unsigned int irq, irq_desc* desc);
void handle_edge_irq(unsigned int irq, irq_desc* desc);
void handle_simple_irq(unsigned int irq, irq_desc* desc);
void handle_fasteoi_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc);
void handle_bad_irq(unsigned int irq, irq_desc* desc);
// Called by a demultiplexing driver from its own thread.
void handle_nested_irq(unsigned int irq);

// ---- Configuration of a line: 0 or -EINVAL for a number without descriptor.
int irq_set_chip(unsigned int irq, irq_chip* chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_set_msi_desc(unsigned int irq, msi_desc* entry);
int irq_set_msi_desc_off(unsigned int base, unsigned int offset, msi_desc* entry);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle, const char* name);
inline void irq_set_chip_and_handler(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, 1, nullptr);
}
void irq_modify_status(unsigned int irq, unsigned long clear, unsigned long set);
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clear) { irq_modify_status(irq, clear, 0); }
// 0, -EINVAL (no descriptor, or per-CPU already), -ENOMEM.
int irq_set_percpu_devid(unsigned int irq);

irq_data* irq_get_irq_data(unsigned int irq);
irq_chip* irq_get_chip(unsigned int irq);
void* irq_get_chip_data(unsigned int irq);
void* irq_get_handler_data(unsigned int irq);

inline irq_chip* irq_data_get_irq_chip(irq_data* d) { return d->chip; }
inline void* irq_data_get_irq_chip_data(irq_data* d) { return d->chip_data; }
inline bool irqd_irq_disabled(const irq_data* d) { return d->state & IRQ_STATE_DISABLED; }
inline bool irqd_irq_masked(const irq_data* d) { return d->state & IRQ_STATE_MASKED; }
inline bool irqd_irq_inprogress(const irq_data* d) { return d->state & IRQ_STATE_IN_PROGRESS; }
inline u32 irqd_get_trigger_type(const irq_data* d) { return d->state & IRQ_TRIGGER_MASK; }

// ---- Number allocation ----------------------------------------------------

// The first number of a run of cnt free numbers at irq (irq >= 0) or at or
// after from (irq < 0); -EINVAL, -EEXIST or -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node) {
  return __irq_alloc_descs(irq, from, cnt, node, nullptr);
}
inline int irq_alloc_desc_at(unsigned int at, int node) { return irq_alloc_descs(static_cast<int>(at), at, 1, node); }
int irq_reserve_irqs(unsigned int from, unsigned int cnt);
void irq_free_descs(unsigned int from, unsigned int cnt);
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
// The next allocated number at or after offset, or nr_irqs or more.
unsigned int irq_get_next_irq(unsigned int offset);
// Puts a line back to its defaults (keeping its node).
void dynamic_irq_cleanup(unsigned int irq);

// Calls every chip's CPU operation on the current CPU.
void irq_cpu_online();
void irq_cpu_offline();

// Start-up: the descriptors, their counters and the default affinity.
int early_irq_init();
// Empty architecture hooks.
int arch_probe_nr_irqs();
int arch_early_irq_init();

// The architecture's report of an interrupt nobody can handle.
void ack_bad_irq(unsigned int irq);

}  // namespace zelvo
