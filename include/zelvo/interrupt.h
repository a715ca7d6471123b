// Interrupt lines as drivers see them (requesting handlers, enabling and
// disabling lines, affinity), and deferred interrupt work: softirqs and
// tasklets.
#pragma once

#include <asm/atomic.h>
#include <zelvo/workqueue.h>
#include <zelvo/hrtimer.h>
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/hardirq.h>
#include <zelvo/irq.h>
#include <zelvo/irqreturn.h>
#include <zelvo/kref.h>

namespace zelvo {

struct proc_dir_entry;

struct task_struct;
struct device;

// ---- Request flags ------------------------------------------------------
// The low four bits are a trigger type (IRQ_TRIGGER_*).
inline constexpr u32 IRQF_TRIGGER_MASK = 0xf;
inline constexpr u32 IRQF_SHARED = 0x80;
inline constexpr u32 IRQF_QUIET_MISMATCH = 0x100;
inline constexpr u32 IRQF_TIMER = 0x200;
inline constexpr u32 IRQF_PER_CPU = 0x400;
inline constexpr u32 IRQF_NOBALANCE = 0x800;
inline constexpr u32 IRQF_POLL_TRIGGER = 0x1000;
inline constexpr u32 IRQF_ONESHOT = 0x2000;
inline constexpr u32 IRQF_KEEP_ON_SUSPEND = 0x4000;
inline constexpr u32 IRQF_NOTHREAD = 0x10000;
// Sharers must agree on these.
inline constexpr u32 IRQF_SHARE_MUST_MATCH = 0x240f;

// Bits of irqaction.thread_flags.
inline constexpr u32 IRQTF_RUNTHREAD = 0;
inline constexpr u32 IRQTF_WARNED = 1;
inline constexpr u32 IRQTF_AFFINITY = 2;
inline constexpr u32 IRQTF_FORCED_THREAD = 3;

// One handler on a line.
struct irqaction {
  irq_handler_t handler;
  void* dev_id;
  void* percpu_dev_id;  // per-CPU handle of a per-CPU-device-id line's cookie
  irqaction* next;
  irq_handler_t thread_fn;
  task_struct* thread;
  u32 irq;
  u32 flags;
  u32 thread_flags;  // changed by atomic bit operations only
  u32 thread_mask;   // this action's bit in the line's oneshot_mask
  const char* name;
  proc_dir_entry* proc_dir;  // its directory in /proc/irq/N, if any
};

// Set by the boot option "threadirqs": plain handlers run in threads.
extern bool force_irqthreads;

// Installs a handler (and an optional thread function) on irq: 0, or
// -EINVAL, -ENOMEM, -ENOSYS, -ENODEV, -EBUSY or a thread-creation error.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char* name, void* dev_id);
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                       void* dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
// 1 when installed as the thread function of a nested line, 0 as a primary
// handler, or an error.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id);
// Removes the handler with dev_id, waits for it, stops its thread, frees it.
void free_irq(unsigned int irq, void* dev_id);
// Static actions, owned by the caller.
int setup_irq(unsigned int irq, irqaction* action);
void remove_irq(unsigned int irq, irqaction* action);

// Per-CPU-device-id lines.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* devname, void* percpu_dev_id);
int setup_percpu_irq(unsigned int irq, irqaction* action);
void free_percpu_irq(unsigned int irq, void* percpu_dev_id);
void remove_percpu_irq(unsigned int irq, irqaction* action);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
// Waits until no handler of irq runs (may sleep: process context only).
void synchronize_irq(unsigned int irq);

// Arms (on = 1) or disarms the line as a wakeup source.
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

// 1 when a request with flags would share the line with its present action.
int can_request_irq(unsigned int irq, unsigned long flags);

// Programs the trigger type; 0 or the chip's error.
int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags);

// Ready-made handlers.
irqreturn_t no_action(int irq, void* dev_id);
irqreturn_t irq_default_primary_handler(int irq, void* dev_id);
irqreturn_t irq_nested_primary_handler(int irq, void* dev_id);

// ---- Affinity -------------------------------------------------------------

// The mask given to lines that have none of their own.
extern cpumask irq_default_affinity;

int irq_set_affinity(unsigned int irq, const cpumask* mask);
int irq_can_set_affinity(unsigned int irq);
// Applies the default affinity to a line (the /proc reset); 0 or -EINVAL.
int irq_select_affinity_usr(unsigned int irq, const cpumask* mask);
int irq_set_affinity_hint(unsigned int irq, const cpumask* mask);

// Told of every change of an interrupt's CPU affinity. The interrupt layer
// holds a reference while it may still call notify; the last put runs
// release.
struct irq_affinity_notifier {
  unsigned int irq;
  kref kref;
  work_struct work;  // runs notify on the system work queue
  void (*notify)(irq_affinity_notifier* notifier, const cpumask* mask);
  void (*release)(struct kref* ref);
};

// Installs notifier as irq's affinity notifier (null removes the present
// one): sets its interrupt number and its count to 1, and drops the
// reference of the notifier it replaces. 0, or -EINVAL for an interrupt
// without a descriptor.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notifier);

// The notifier installed on irq, or null.
irq_affinity_notifier* irq_affinity_notifier_of(unsigned int irq);

// ---- Device-managed requests ----------------------------------------------
int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char* devname, void* dev_id);
inline int devm_request_irq(device* dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                            const char* devname, void* dev_id) {
  return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
void devm_free_irq(device* dev, unsigned int irq, void* dev_id);

// ---- Probing ----------------------------------------------------------------
unsigned long probe_irq_on();
int probe_irq_off(unsigned long mask);
unsigned int probe_irq_mask(unsigned long mask);

// ---- Softirqs ---------------------------------------------------------------

// The ten softirqs, in the order they run.
enum {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  BLOCK_IOPOLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
  NR_SOFTIRQS
};

// Their names, for /proc/softirqs and reports.
extern const char* const softirq_to_name[NR_SOFTIRQS];

// One softirq's handler; it receives the address of its own record.
struct softirq_action {
  void (*action)(softirq_action* self);
};

// Installs the handler of softirq nr.
void open_softirq(int nr, void (*action)(softirq_action* self));
// The handler installed for softirq nr (null if none), for code that borrows
// the softirq for a while and gives it back.
void (*softirq_handler(int nr))(softirq_action* self);
// Marks softirq nr pending on this CPU (interrupts may be on).
void raise_softirq(unsigned int nr);
// The same with interrupts already off; outside interrupt context it also
// wakes this CPU's softirq thread.
void raise_softirq_irqoff(unsigned int nr);
// Only sets the pending bit (interrupts off); nobody is woken.
void __raise_softirq_irqoff(unsigned int nr);
// The softirqs pending on this CPU, one bit each.
u32 local_softirq_pending();
// Runs this CPU's pending softirqs unless the caller is in interrupt or
// softirq context.
void do_softirq();
// The run loop itself: interrupts off, not in interrupt.
void __do_softirq();

// Ends a bottom-half-disabled section and runs what became pending.
void local_bh_enable();
// Ends one without running anything.
void _local_bh_enable();
// Lowers the softirq count by cnt (interrupts off).
void __local_bh_enable(u32 cnt);

// This CPU's softirq thread (null before start-up creates it); waking it is all the
// raise paths outside interrupt context do.
extern task_struct* ksoftirqd[NR_CPUS];
void wakeup_softirqd();
// The softirq thread's should-run test and body, for the per-CPU thread
// service.
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
// Creates and starts "ksoftirqd/%u" on each online CPU (an early initcall).
int spawn_ksoftirqd();
// The per-CPU thread description of the softirq threads.
extern struct smp_hotplug_thread softirq_threads;

// Start-up: the tasklet lists and their softirqs.
void softirq_init();

// ---- Tasklets ---------------------------------------------------------------

inline constexpr u32 TASKLET_STATE_SCHED = 0;  // bit: queued on a CPU's list
inline constexpr u32 TASKLET_STATE_RUN = 1;    // bit: its function runs

struct tasklet_struct {
  tasklet_struct* next;
  u32 state;
  atomic_t count;  // 0 enabled, more disabled
  void (*func)(unsigned long data);
  unsigned long data;
};

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data);

// An hrtimer whose expiry runs function in softirq context, through a
// high-priority tasklet; function's restart code re-arms the timer.
struct tasklet_hrtimer {
  hrtimer timer;
  tasklet_struct tasklet;
  hrtimer_restart (*function)(hrtimer* timer);
};
void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, hrtimer_restart (*function)(hrtimer*), int which_clock,
                          hrtimer_mode mode);
inline void tasklet_hrtimer_start(tasklet_hrtimer* ttimer, ktime_t time, hrtimer_mode mode) {
  hrtimer_start(&ttimer->timer, time, mode);
}
void tasklet_hrtimer_cancel(tasklet_hrtimer* ttimer);

// Remote softirqs: cp queued on cpu's list of softirq and the softirq raised
// there (here when cpu is this CPU or offline); the handler of softirq
// takes its requests from softirq_work_list.
extern list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];
void send_remote_softirq(call_single_data* cp, int cpu, int softirq);
void __send_remote_softirq(call_single_data* cp, int cpu, int this_cpu, int softirq);
void __tasklet_schedule(tasklet_struct* t);
void __tasklet_hi_schedule(tasklet_struct* t);
// Interrupts must be off; pushes t at the head of the high-priority list.
void __tasklet_hi_schedule_first(tasklet_struct* t);
// Waits until t is neither queued nor running (sleeps: process context).
void tasklet_kill(tasklet_struct* t);

bool tasklet_test_and_set_sched(tasklet_struct* t);
inline void tasklet_schedule(tasklet_struct* t) {
  if (!tasklet_test_and_set_sched(t)) __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet_struct* t) {
  if (!tasklet_test_and_set_sched(t)) __tasklet_hi_schedule(t);
}
inline void tasklet_hi_schedule_first(tasklet_struct* t) {
  if (!tasklet_test_and_set_sched(t)) __tasklet_hi_schedule_first(t);
}
inline void tasklet_disable_nosync(tasklet_struct* t) { atomic_inc(&t->count); }
void tasklet_disable(tasklet_struct* t);
inline void tasklet_enable(tasklet_struct* t) { atomic_add_return(-1, &t->count); }

}  // namespace zelvo
