// The CPU a piece of kernel code runs on, and cross-CPU function calls: a
// function queued on another CPU's call queue runs there in the call-function
// interrupt, and the caller may wait for it.
#pragma once

#include <asm/thread_info.h>
#include <zelvo/cpumask.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>

namespace zelvo {

struct notifier_block;

// The calling CPU's number, from the running task's thread information.
// Callers that use per-CPU data keep it from changing under them (the kernel
// is not preempted between the call and the use).
inline int smp_processor_id() { return current_thread_info()->cpu; }
inline int raw_smp_processor_id() { return current_thread_info()->cpu; }

// nr_cpu_ids = the highest possible CPU number + 1.
void setup_nr_cpu_ids();

using smp_call_func_t = void (*)(void* info);

// Set in a call record's flags while it is queued or running; its owner
// waits for the bit to clear before using the record again.
inline constexpr u16 CSD_FLAG_LOCK = 0x01;

// One queued call: the caller's (on its stack or embedded), a per-CPU spare,
// or one of a per-CPU array.
struct call_single_data {
  list_head list;
  smp_call_func_t func;
  void* info;
  u16 flags;
  u32 priv;  // the caller's word (a remote softirq's number)
};

// Runs func(info) on cpu (here, with interrupts off, when cpu is this CPU);
// with wait, returns after it ran. 0, or -ENXIO for a CPU that is not
// online or beyond nr_cpu_ids.
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
// The same with a record the caller filled (func and info).
void __smp_call_function_single(int cpu, call_single_data* csd, int wait);
// Runs func(info) on the online CPUs of mask other than this one.
void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
// smp_call_function_many on every online CPU; 0.
int smp_call_function(smp_call_func_t func, void* info, int wait);
// Runs func(info) on one CPU of mask: this one when it is in the mask, else
// the first online one; -ENXIO when the mask has no online CPU.
int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait);

// smp_call_function, then func(info) here with interrupts off; 0.
int on_each_cpu(smp_call_func_t func, void* info, int wait);
// The same on the CPUs of mask; this CPU runs func with interrupts disabled
// and then enabled.
void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
// on_each_cpu_mask on the online CPUs for which cond_func(cpu, info) holds.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void* info), smp_call_func_t func, void* info, bool wait,
                      gfp_t gfp_flags);
// Returns once every other online CPU has taken an interrupt.
void kick_all_cpus_sync();

// From the platform's call-function interrupt: runs this CPU's queued calls.
void generic_smp_call_function_single_interrupt();

// Start-up: prepares the call queues and the boot CPU's records.
void call_function_init();
// CPU callback: at up-prepare, allocates the CPU's records for many-CPU
// calls; NOTIFY_OK, or a stop carrying -ENOMEM.
int hotplug_cfd(notifier_block* nfb, u32 action, void* hcpu);

// The platform's side (arch/mips/kernel/smp.cpp).
// Asks cpu to run its scheduler (the reschedule interrupt).
void smp_send_reschedule(int cpu);
// The call-function interrupt to one CPU or to a set of CPUs.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const cpumask* mask);

}  // namespace zelvo
