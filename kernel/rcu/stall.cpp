// Stall warnings: a grace period that lasts longer than the stall timeout
// is reported, by the CPU that holds it up and by the others.
#include "tree.h"

#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

namespace zelvo {

int rcu_cpu_stall_timeout = 60;  // seconds
int rcu_cpu_stall_suppress;
module_param_named_full("rcupdate.rcu_cpu_stall_timeout", rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int, 0644);
module_param_named_full("rcupdate.rcu_cpu_stall_suppress", rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int, 0644);

namespace {

constexpr int STALL_TIMEOUT_MIN = 3, STALL_TIMEOUT_MAX = 300;

long queued_callbacks(rcu_state* rsp) {
  long q = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) q += read_once(rsp->cpu_data[cpu].cb_count);
  return q;
}

// Re-arms the warning for three timeouts later; the root's lock is held.
void rearm(rcu_state* rsp) {
  write_once(rsp->stall_deadline, static_cast<u32>(jiffies + 3 * rcu_jiffies_till_stall_check() + 3));
}

void print_cpu_stall(rcu_state* rsp) {
  printk(KERN_ERR "INFO: %s self-detected stall on CPU", rsp->name);
  printk(" {");
  printk(" %d", smp_processor_id());
  printk("} ");
  printk(" (t=%lu jiffies g=%lu c=%lu q=%lu)\n", static_cast<unsigned long>(jiffies - rsp->gp_start_time),
         static_cast<unsigned long>(rsp->gp_started), static_cast<unsigned long>(rsp->gp_completed),
         static_cast<unsigned long>(queued_callbacks(rsp)));
  // The stack of this CPU is printed once dump_stack exists.
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  if (gp_reached(jiffies, read_once(rsp->stall_deadline))) rearm(rsp);
  spin_unlock_irqrestore(&root->lock, flags);
  set_tsk_need_resched(get_current());
}

void print_other_cpu_stall(rcu_state* rsp) {
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  if (!gp_reached(jiffies, read_once(rsp->stall_deadline) + 2) || !rcu_gp_in_progress(rsp)) {
    spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  rearm(rsp);
  spin_unlock_irqrestore(&root->lock, flags);

  printk(KERN_ERR "INFO: %s detected stalls on CPUs/tasks:", rsp->name);
  printk(" {");
  int stalled = 0;
  rcu_node* leaf = rsp->level_first[RCU_NUM_LVLS - 1];
  for (u32 n = 0; n < rsp->level_count[RCU_NUM_LVLS - 1]; ++n, ++leaf) {
    flags = spin_lock_irqsave(&leaf->lock);
    for (int cpu = leaf->cpu_low; cpu <= leaf->cpu_high; ++cpu) {
      if (!(leaf->qs_waiting & (1u << (cpu - leaf->cpu_low)))) continue;
      printk(" %d", cpu);
      ++stalled;
    }
    spin_unlock_irqrestore(&leaf->lock, flags);
  }
  printk("} (detected by %d, t=%ld jiffies, g=%lu, c=%lu, q=%lu)\n", smp_processor_id(),
         static_cast<long>(static_cast<s32>(jiffies - rsp->gp_start_time)),
         static_cast<unsigned long>(rsp->gp_started), static_cast<unsigned long>(rsp->gp_completed),
         static_cast<unsigned long>(queued_callbacks(rsp)));
  if (!stalled) printk(KERN_ERR "INFO: Stall ended before state dump start\n");
  // The waiting CPUs' current tasks are printed once dump_cpu_task exists.
  force_quiescent_state(rsp);
}

}  // namespace

u32 rcu_jiffies_till_stall_check() {
  int timeout = read_once(rcu_cpu_stall_timeout);
  if (timeout < STALL_TIMEOUT_MIN || timeout > STALL_TIMEOUT_MAX) {
    timeout = timeout < STALL_TIMEOUT_MIN ? STALL_TIMEOUT_MIN : STALL_TIMEOUT_MAX;
    write_once(rcu_cpu_stall_timeout, timeout);
  }
  return static_cast<u32>(timeout) * HZ;
}

void check_cpu_stall(rcu_state* rsp, rcu_data* rdp) {
  if (read_once(rcu_cpu_stall_suppress)) return;
  if (!rcu_gp_in_progress(rsp)) return;
  u32 deadline = read_once(rsp->stall_deadline);
  u32 now = jiffies;
  rcu_node* leaf = rdp->leaf;
  if ((read_once(leaf->qs_waiting) & rdp->cpu_bit) && gp_reached(now, deadline)) print_cpu_stall(rsp);
  else if (gp_reached(now, deadline + 2)) print_other_cpu_stall(rsp);
}

void rcu_cpu_stall_reset() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) write_once(rsp->stall_deadline, static_cast<u32>(jiffies + 0x7FFFFFFF));
}

namespace {

int rcu_panic(notifier_block*, u32, void*) {
  write_once(rcu_cpu_stall_suppress, 1);
  return NOTIFY_DONE;
}

notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

int check_cpu_stall_init() {
  atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
  return 0;
}
early_initcall(check_cpu_stall_init);

}  // namespace

}  // namespace zelvo
