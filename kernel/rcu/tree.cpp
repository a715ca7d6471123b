// The tree RCU engine: per-flavour state, the segmented callback lists, the
// quiescent-state reports up the tree, the RCU softirq, the per-tick check,
// queueing and start-up. The grace-period thread is in tree_gp.cpp.
#include <zelvo/cpu.h>
#include "tree.h"

#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

#include <asm/irqflags.h>

namespace zelvo {

namespace {

constexpr u32 INITIAL_GP = 0xFFFFFED4;  // -300: wraps early
constexpr long UNLIMITED_BATCH = 0x7FFFFFFF;
constexpr u32 KFREE_OFFSET_LIMIT = 4096;

}  // namespace

rcu_data rcu_sched_data[NR_CPUS], rcu_bh_data[NR_CPUS];

rcu_state rcu_sched_state = {
    .cpu_data = rcu_sched_data,
    .queue_fn = call_rcu_sched,
    .gp_started = INITIAL_GP,
    .gp_completed = INITIAL_GP,
    .name = "rcu_sched",
};
rcu_state rcu_bh_state = {
    .cpu_data = rcu_bh_data,
    .queue_fn = call_rcu_bh,
    .gp_started = INITIAL_GP,
    .gp_completed = INITIAL_GP,
    .name = "rcu_bh",
};
list_head rcu_struct_flavors = {&rcu_struct_flavors, &rcu_struct_flavors};

long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
unsigned long jiffies_till_first_fqs = 3;
unsigned long jiffies_till_next_fqs = 3;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param_named_full("rcutree.blimit", blimit, blimit, long, 0444);
module_param_named_full("rcutree.qhimark", qhimark, qhimark, long, 0444);
module_param_named_full("rcutree.qlowmark", qlowmark, qlowmark, long, 0444);
module_param_named_full("rcutree.jiffies_till_first_fqs", jiffies_till_first_fqs, jiffies_till_first_fqs, ulong, 0644);
module_param_named_full("rcutree.jiffies_till_next_fqs", jiffies_till_next_fqs, jiffies_till_next_fqs, ulong, 0644);
module_param_named_full("rcutree.rcu_fanout_leaf", rcu_fanout_leaf, rcu_fanout_leaf, int, 0444);

int rcu_scheduler_active;
int rcu_scheduler_fully_active;

namespace {

// The geometry: node counts per level, then the number of CPUs.
u32 rcu_geometry[RCU_MAX_LVLS] = {1, NR_CPUS, 0, 0, 0};
int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = 1;

rcu_data* this_rdp(rcu_state* rsp) { return &rsp->cpu_data[smp_processor_id()]; }

// The grace period that callbacks queued now on a CPU of this leaf wait for:
// the next one if none is in progress as the root sees it, else the one
// after, since the current one may have started before they were queued.
u32 rcu_cbs_completed(rcu_node* rnp) {
  if (!rnp->parent && rnp->gp_started == rnp->gp_completed) return rnp->gp_completed + 1;
  return rnp->gp_completed + 2;
}

}  // namespace

int rcu_num_online_cpus() {
  int n = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) n += cpu_online(cpu);
  return n;
}

// ---- The segmented callback list ----------------------------------------------

void rcu_accelerate_cbs(rcu_state*, rcu_node* rnp, rcu_data* rdp) {
  if (!rdp->cb_tail[SEG_NEW] || !*rdp->cb_tail[SEG_READY]) return;
  u32 c = rcu_cbs_completed(rnp);
  int i;
  for (i = SEG_LATER; i > SEG_READY; --i)
    if (!segment_empty(rdp, i) && gp_before(rdp->cb_gp[i], c)) break;
  // Segment i keeps its number; the ones after it join the new callbacks.
  if (++i >= SEG_NEW) return;
  for (; i < SEG_NEW; ++i) {
    rdp->cb_tail[i] = rdp->cb_tail[SEG_NEW];
    rdp->cb_gp[i] = c;
  }
}

void rcu_advance_cbs(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp) {
  if (!rdp->cb_tail[SEG_NEW] || !*rdp->cb_tail[SEG_READY]) return;
  int i;
  for (i = SEG_WAIT; i < SEG_NEW; ++i) {
    if (gp_before(rnp->gp_completed, rdp->cb_gp[i])) break;
    rdp->cb_tail[SEG_READY] = rdp->cb_tail[i];
  }
  for (int j = SEG_WAIT; j < i; ++j) rdp->cb_tail[j] = rdp->cb_tail[SEG_READY];
  // Copy the segments still waiting down to the lowest free positions.
  for (int j = SEG_WAIT; i < SEG_NEW; ++i, ++j) {
    if (rdp->cb_tail[j] == rdp->cb_tail[SEG_NEW]) break;
    rdp->cb_tail[j] = rdp->cb_tail[i];
    rdp->cb_gp[j] = rdp->cb_gp[i];
  }
  rcu_accelerate_cbs(rsp, rnp, rdp);
}

namespace {

void init_callback_list(rcu_data* rdp) {
  write_once(rdp->cb_head, static_cast<rcu_head*>(nullptr));  // read by other CPUs
  for (auto& tail : rdp->cb_tail) tail = &rdp->cb_head;
}

}  // namespace

// ---- Noticing grace periods ---------------------------------------------------

void __note_gp_end(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp) {
  if (rdp->seen_completed == rnp->gp_completed) {
    rcu_accelerate_cbs(rsp, rnp, rdp);
    return;
  }
  rcu_advance_cbs(rsp, rnp, rdp);
  rdp->seen_completed = rnp->gp_completed;
  if (gp_before(rdp->seen_started, rdp->seen_completed)) {
    rdp->seen_started = rdp->seen_completed;
    rdp->qs_passed = 0;
  }
  if (!(rnp->qs_waiting & rdp->cpu_bit)) rdp->qs_needed = 0;
}

void note_gp_end(rcu_state* rsp, rcu_data* rdp) {
  u32 flags = arch_local_irq_save();
  rcu_node* rnp = rdp->leaf;
  if (rdp->seen_completed == read_once(rnp->gp_completed) || !spin_trylock(&rnp->lock)) {
    arch_local_irq_restore(flags);
    return;
  }
  __note_gp_end(rsp, rnp, rdp);
  spin_unlock(&rnp->lock);
  arch_local_irq_restore(flags);
}

namespace {

// Whether the flavour started a grace period this CPU has not seen yet;
// interrupts are off.
bool check_for_new_gp(rcu_state* rsp, rcu_data* rdp) {
  if (rdp->seen_started == read_once(rsp->gp_started)) return false;
  rcu_node* rnp = rdp->leaf;
  if (rdp->seen_started != read_once(rnp->gp_started) && spin_trylock(&rnp->lock)) {
    rdp->seen_started = rnp->gp_started;
    rdp->qs_passed = 0;
    rdp->qs_needed = !!(rnp->qs_waiting & rdp->cpu_bit);
    spin_unlock(&rnp->lock);
  }
  return true;
}

}  // namespace

bool cpu_needs_another_gp(rcu_state* rsp, rcu_data* rdp) {
  if (rcu_gp_in_progress(rsp) || !rdp->cb_tail[SEG_NEW]) return false;
  if (*rdp->cb_tail[SEG_LATER]) return true;  // new callbacks
  for (int i = SEG_WAIT; i < SEG_NEW; ++i)
    if (!segment_empty(rdp, i) && gp_before(read_once(rsp->gp_completed), rdp->cb_gp[i])) return true;
  return false;
}

void rcu_start_gp(rcu_state* rsp, rcu_data* rdp, u32 flags) {
  rcu_node* root = rcu_get_root(rsp);
  if (!cpu_needs_another_gp(rsp, rdp)) {
    spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  if (!rsp->gp_thread) {
    // Before the thread exists the request only waits for it, or for a
    // waiter that runs the thread's steps itself.
    write_once(rsp->gp_requests, rsp->gp_requests | GP_REQ_START);
    spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  rcu_accelerate_cbs(rsp, root, rdp);
  write_once(rsp->gp_requests, u32{GP_REQ_START});
  spin_unlock(&root->lock);
  note_gp_end(rsp, rdp);
  arch_local_irq_restore(flags);
  wake_up(&rsp->gp_wq);
}

// ---- Quiescent-state reports ---------------------------------------------------

void rcu_report_qs_rnp(u32 mask, rcu_state* rsp, rcu_node* rnp, u32 flags) {
  for (;;) {
    if (!(rnp->qs_waiting & mask)) {
      spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    // Stored atomically: the grace-period thread and the stall check read it unlocked.
    write_once(rnp->qs_waiting, rnp->qs_waiting & ~mask);
    if (rnp->qs_waiting) {
      spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    if (!rnp->parent) break;
    mask = rnp->parent_bit;
    rcu_node* child = rnp;
    spin_unlock(&rnp->lock);
    rnp = rnp->parent;
    spin_lock(&rnp->lock);
    WARN_ON_ONCE(child->qs_waiting);
  }
  WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
  spin_unlock_irqrestore(&rnp->lock, flags);
  wake_up(&rsp->gp_wq);
}

namespace {

void rcu_report_qs_rdp(rcu_state* rsp, rcu_data* rdp) {
  rcu_node* rnp = rdp->leaf;
  u32 flags = spin_lock_irqsave(&rnp->lock);
  if (!rdp->qs_passed || rdp->seen_started != rnp->gp_started || rdp->seen_started == rnp->gp_completed) {
    // The quiescent state was passed in a grace period that has ended.
    rdp->qs_passed = 0;
    spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  if (!(rnp->qs_waiting & rdp->cpu_bit)) {
    spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  rdp->qs_needed = 0;
  rcu_accelerate_cbs(rsp, rnp, rdp);
  rcu_report_qs_rnp(rdp->cpu_bit, rsp, rnp, flags);
}

void rcu_check_quiescent_state(rcu_state* rsp, rcu_data* rdp) {
  u32 flags = arch_local_irq_save();
  bool new_gp = check_for_new_gp(rsp, rdp);
  arch_local_irq_restore(flags);
  if (new_gp) return;
  if (!rdp->qs_needed || !rdp->qs_passed) return;
  rcu_report_qs_rdp(rsp, rdp);
}

}  // namespace

void rcu_sched_qs(int cpu) { write_once(rcu_sched_data[cpu].qs_passed, u8{1}); }
void rcu_bh_qs(int cpu) { write_once(rcu_bh_data[cpu].qs_passed, u8{1}); }
void rcu_note_context_switch(int cpu) { rcu_sched_qs(cpu); }

// ---- Invoking callbacks -------------------------------------------------------------

namespace {

// Runs one callback; true when it was a kfree callback.
bool rcu_reclaim(rcu_head* head) {
  auto offset = reinterpret_cast<uintptr_t>(head->func);
  if (offset < KFREE_OFFSET_LIMIT) {
    kfree(reinterpret_cast<char*>(head) - offset);
    return true;
  }
  head->func(head);
  return false;
}

bool is_idle_task(const task_struct* p) { return p && p->pid == 0; }

void rcu_do_batch(rcu_state* rsp, rcu_data* rdp) {
  u32 flags = arch_local_irq_save();
  WARN_ON_ONCE(!cpu_online(smp_processor_id()));
  long bl = rdp->batch_limit;
  rcu_head* list = rdp->cb_head;
  rcu_head** tail = rdp->cb_tail[SEG_READY];
  write_once(rdp->cb_head, *tail);  // read by other CPUs
  *tail = nullptr;
  for (int i = SEG_NEW; i >= SEG_READY; --i)
    if (rdp->cb_tail[i] == tail) rdp->cb_tail[i] = &rdp->cb_head;
  arch_local_irq_restore(flags);

  long count = 0, lazy = 0;
  while (list) {
    rcu_head* next = list->next;
    lazy += rcu_reclaim(list);
    ++count;
    list = next;
    if (count >= bl && (need_resched() || !is_idle_task(get_current()))) break;
  }

  flags = arch_local_irq_save();
  if (list) {
    // Put the rest back in front.
    *tail = rdp->cb_head;
    write_once(rdp->cb_head, list);
    for (int i = SEG_READY; i < SEG_COUNT; ++i) {
      if (rdp->cb_tail[i] != &rdp->cb_head) break;
      rdp->cb_tail[i] = tail;
    }
  }
  smp_mb();
  rdp->lazy_count -= lazy;
  write_once(rdp->cb_count, rdp->cb_count - count);  // read by other CPUs
  if (rdp->batch_limit == UNLIMITED_BATCH && rdp->cb_count <= qlowmark) rdp->batch_limit = blimit;
  if (rdp->cb_count == 0 && rdp->cb_count_at_fqs != 0) {
    rdp->cb_count_at_fqs = 0;
    rdp->fqs_snapshot = rsp->fqs_count;
  } else if (rdp->cb_count < rdp->cb_count_at_fqs - qhimark) {
    rdp->cb_count_at_fqs = rdp->cb_count;
  }
  WARN_ON_ONCE((rdp->cb_head == nullptr) != (rdp->cb_count == 0));
  arch_local_irq_restore(flags);
  if (ready_callbacks(rdp)) raise_softirq(RCU_SOFTIRQ);
}

}  // namespace

// ---- The RCU softirq --------------------------------------------------------------

void rcu_process_flavor(rcu_state* rsp, bool invoke_before_fully_active) {
  rcu_data* rdp = this_rdp(rsp);
  WARN_ON_ONCE(!rdp->been_online);
  if (!rdp->cb_tail[SEG_NEW]) return;
  note_gp_end(rsp, rdp);
  rcu_check_quiescent_state(rsp, rdp);
  u32 flags = arch_local_irq_save();
  if (cpu_needs_another_gp(rsp, rdp)) {
    spin_lock(&rcu_get_root(rsp)->lock);
    rcu_start_gp(rsp, rdp, flags);
  } else {
    arch_local_irq_restore(flags);
  }
  if (ready_callbacks(rdp) && (read_once(rcu_scheduler_fully_active) || invoke_before_fully_active))
    rcu_do_batch(rsp, rdp);
}

void rcu_process_callbacks_softirq() {
  if (!cpu_online(smp_processor_id())) return;
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) rcu_process_flavor(rsp, false);
}

namespace {

void rcu_process_callbacks(softirq_action*) { rcu_process_callbacks_softirq(); }

}  // namespace

// ---- Queueing -----------------------------------------------------------------

namespace {

void __call_rcu(rcu_head* head, rcu_callback_t func, rcu_state* rsp, bool lazy) {
  WARN_ON_ONCE(reinterpret_cast<uintptr_t>(head) & 3);
  head->func = func;
  head->next = nullptr;
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  rcu_data* rdp = &rsp->cpu_data[cpu];
  if (!rdp->cb_tail[SEG_NEW]) {
    // A CPU that was never prepared: the callback is dropped.
    WARN_ON_ONCE(1);
    arch_local_irq_restore(flags);
    return;
  }
  write_once(rdp->cb_count, rdp->cb_count + 1);  // read by other CPUs
  if (lazy) rdp->lazy_count++;
  smp_mb();
  write_once(*rdp->cb_tail[SEG_NEW], head);  // read by other CPUs
  rdp->cb_tail[SEG_NEW] = &head->next;

  if (rcu_cpu_idle_now(cpu) && cpu_online(cpu)) raise_softirq(RCU_SOFTIRQ);
  if (arch_irqs_disabled_flags(flags) || !cpu_online(cpu)) {
    arch_local_irq_restore(flags);
    return;
  }
  // A queue that grew long since the last push asks for a grace period, or
  // for a forcing pass of the one in progress.
  if (rdp->cb_count > rdp->cb_count_at_fqs + qhimark) {
    note_gp_end(rsp, rdp);
    check_for_new_gp(rsp, rdp);
    if (!rcu_gp_in_progress(rsp)) {
      spin_lock(&rcu_get_root(rsp)->lock);
      rcu_start_gp(rsp, rdp, flags);
      return;
    }
    rdp->batch_limit = UNLIMITED_BATCH;
    if (rsp->fqs_count == rdp->fqs_snapshot && *rdp->cb_tail[SEG_READY] != head) force_quiescent_state(rsp);
    rdp->fqs_snapshot = rsp->fqs_count;
    rdp->cb_count_at_fqs = rdp->cb_count;
  }
  arch_local_irq_restore(flags);
}

}  // namespace

void call_rcu_sched(rcu_head* head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(rcu_head* head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_state, false); }
void kfree_call_rcu(rcu_head* head, unsigned long offset) {
  __call_rcu(head, reinterpret_cast<rcu_callback_t>(offset), &rcu_sched_state, true);
}

// ---- The per-tick check --------------------------------------------------------

namespace {

bool rcu_pending(rcu_state* rsp, rcu_data* rdp) {
  rcu_node* rnp = rdp->leaf;
  if (rdp->qs_needed && rdp->qs_passed) return true;
  if (ready_callbacks(rdp)) return true;
  if (cpu_needs_another_gp(rsp, rdp)) return true;
  if (read_once(rnp->gp_completed) != rdp->seen_completed) return true;
  return read_once(rnp->gp_started) != rdp->seen_started;
}

}  // namespace

void rcu_check_callbacks(int cpu, int user) {
  if (user || rcu_dynticks_of[cpu].nesting <= 1) {
    rcu_sched_qs(cpu);
    rcu_bh_qs(cpu);
  } else if (!(preempt_count() & SOFTIRQ_MASK)) {
    rcu_bh_qs(cpu);
  }
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = &rsp->cpu_data[cpu];
    if (!rdp->leaf) continue;  // a CPU start-up did not set up
    check_cpu_stall(rsp, rdp);
    if (rcu_pending(rsp, rdp)) {
      raise_softirq(RCU_SOFTIRQ);
      return;
    }
  }
}

int rcu_needs_cpu(int cpu, unsigned long* delta_jiffies) {
  *delta_jiffies = ~0ul;
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) if (read_once(rsp->cpu_data[cpu].cb_head)) return 1;
  return 0;
}

// ---- Start-up and CPU preparation -----------------------------------------------

void rcu_boot_init_percpu_data(int cpu, rcu_state* rsp) {
  rcu_data* rdp = &rsp->cpu_data[cpu];
  rcu_node* rnp = rsp->level_first[rcu_num_lvls - 1];
  rcu_node* last = rnp + rsp->level_count[rcu_num_lvls - 1] - 1;
  while (rnp < last && rnp->cpu_high < cpu) ++rnp;
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  rdp->leaf = rnp;
  rdp->cpu_bit = 1u << (cpu - rnp->cpu_low);
  init_callback_list(rdp);
  rdp->lazy_count = 0;
  write_once(rdp->cb_count, 0l);
  rdp->dynticks = &rcu_dynticks_of[cpu];
  WARN_ON_ONCE(rdp->dynticks->nesting != TASK_BUSY);
  WARN_ON_ONCE(atomic_read(&rdp->dynticks->idle_counter) != 1);
  rdp->cpu = cpu;
  rdp->state = rsp;
  spin_unlock_irqrestore(&root->lock, flags);
}

void rcu_init_percpu_data(int cpu, rcu_state* rsp) {
  rcu_data* rdp = &rsp->cpu_data[cpu];
  rcu_node* root = rcu_get_root(rsp);
  mutex_lock(&rsp->hotplug_mutex);
  u32 flags = spin_lock_irqsave(&root->lock);
  rdp->been_online = 1;
  rdp->cb_count_at_fqs = 0;
  rdp->fqs_snapshot = rsp->fqs_count;
  rdp->batch_limit = blimit;
  init_callback_list(rdp);
  rdp->dynticks->nesting = TASK_BUSY;
  int counter = atomic_read(&rdp->dynticks->idle_counter);
  atomic_set(&rdp->dynticks->idle_counter, counter | 1);
  spin_unlock(&root->lock);

  rcu_node* rnp = rdp->leaf;
  u32 mask = rdp->cpu_bit;
  do {
    spin_lock(&rnp->lock);
    rnp->qs_initial |= mask;
    mask = rnp->parent_bit;
    if (rnp == rdp->leaf) {
      rdp->seen_started = rdp->seen_completed = rnp->gp_completed;
      rdp->qs_passed = rdp->qs_needed = 0;
    }
    spin_unlock(&rnp->lock);
    rnp = rnp->parent;
  } while (rnp && !(rnp->qs_initial & mask));
  arch_local_irq_restore(flags);
  mutex_unlock(&rsp->hotplug_mutex);
}

int rcu_cpu_notify(notifier_block*, u32 action, void* hcpu) {
  if (action != CPU_UP_PREPARE && action != (CPU_UP_PREPARE | CPU_TASKS_FROZEN)) return NOTIFY_OK;
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    // A CPU that became possible after start-up gets its records first.
    if (!rsp->cpu_data[cpu].dynticks) rcu_boot_init_percpu_data(cpu, rsp);
    rcu_init_percpu_data(cpu, rsp);
  }
  return NOTIFY_OK;
}

namespace {

// Adapts the tree to "rcu_fanout_leaf" and the number of CPUs.
void rcu_init_geometry() {
  if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS) return;
  u32 leaf = static_cast<u32>(rcu_fanout_leaf);
  u64 capacity[RCU_MAX_LVLS] = {1, leaf, u64{leaf} * 32, u64{leaf} * 32 * 32, u64{leaf} * 32 * 32 * 32};
  if (rcu_fanout_leaf < RCU_FANOUT_LEAF || rcu_fanout_leaf > 32 || u64(nr_cpu_ids) > capacity[RCU_MAX_LVLS - 1]) {
    WARN_ON(1);
    return;
  }
  int levels = 1;
  while (levels < RCU_MAX_LVLS - 1 && capacity[levels] < u64(nr_cpu_ids)) ++levels;
  for (int j = 0; j < RCU_MAX_LVLS; ++j) {
    if (j > levels) {
      rcu_geometry[j] = 0;
      continue;
    }
    u64 cap = capacity[levels - j];
    rcu_geometry[j] = static_cast<u32>((u64(nr_cpu_ids) + cap - 1) / cap);
  }
  rcu_num_lvls = levels;
  u32 sum = 0;
  for (u32 n : rcu_geometry) sum += n;
  rcu_num_nodes = static_cast<int>(sum) - nr_cpu_ids;
}

void rcu_init_one(rcu_state* rsp) {
  if (rcu_num_lvls > RCU_NUM_LVLS) panic("rcu_init_one: rcu_num_lvls overflow");
  for (int i = 0; i < RCU_MAX_LVLS; ++i) rsp->level_count[i] = i < rcu_num_lvls ? rcu_geometry[i] : 0;
  rsp->level_first[0] = &rsp->nodes[0];
  u32 fanout = (static_cast<u32>(nr_cpu_ids) + rsp->level_count[0] - 1) / rsp->level_count[0];
  rsp->level_fanout[0] = static_cast<u8>(fanout);
  for (u32 j = 0; j < rsp->level_count[0]; ++j) {
    rcu_node* rnp = &rsp->nodes[j];
    spin_lock_init(&rnp->lock);
    spin_lock_init(&rnp->fqs_lock);
    rnp->gp_started = rsp->gp_started;
    rnp->gp_completed = rsp->gp_completed;
    rnp->qs_waiting = rnp->qs_initial = 0;
    rnp->cpu_low = static_cast<int>(j * fanout);
    int high = static_cast<int>((j + 1) * fanout) - 1;
    rnp->cpu_high = high < NR_CPUS - 1 ? high : NR_CPUS - 1;
    rnp->parent_bit = 0;
    rnp->parent = nullptr;
  }
  init_waitqueue_head(&rsp->gp_wq);
  init_completion(&rsp->barrier_done);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) rcu_boot_init_percpu_data(cpu, rsp);
  list_add(&rsp->flavor_link, &rcu_struct_flavors);
}

}  // namespace

void rcu_init() {
  printk(KERN_INFO "Hierarchical RCU implementation.\n");
  if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
    printk(KERN_INFO "\tExperimental boot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
  if (nr_cpu_ids != NR_CPUS)
    printk(KERN_INFO "\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);
  rcu_init_geometry();
  rcu_init_one(&rcu_sched_state);
  rcu_init_one(&rcu_bh_state);
  open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
  // Later CPUs are prepared through the notifier; those online now here.
  static notifier_block rcu_nb = {rcu_cpu_notify, nullptr, 0};
  static bool registered;
  if (!registered) register_cpu_notifier(&rcu_nb);
  registered = true;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_online(cpu)) rcu_cpu_notify(nullptr, CPU_UP_PREPARE, reinterpret_cast<void*>(uintptr_t(cpu)));
}

void rcu_scheduler_starting() {
  WARN_ON(rcu_num_online_cpus() != 1);
  // Until now a single task ran, so no grace period could have been needed.
  WARN_ON(nr_context_switches() != 0);
  rcu_scheduler_active = 1;
}

int rcu_scheduler_really_started() {
  write_once(rcu_scheduler_fully_active, 1);
  return 0;
}
early_initcall(rcu_scheduler_really_started);

}  // namespace zelvo
