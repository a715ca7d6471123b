// The timer wheel: per-CPU wheels of five levels, filed by how far ahead a
// timer expires and cascaded one level down as the wheel turns.
#include <zelvo/cpu.h>
#include <zelvo/hardirq.h>
#include <zelvo/irq_work.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/notifier.h>
#include <zelvo/posix-timers.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

namespace zelvo {

tvec_base boot_tvec_bases;

namespace {

constexpr u32 TVR_MASK = TVR_SIZE - 1;
constexpr u32 TVN_MASK = TVN_SIZE - 1;

// Null stands for the boot CPU's wheel, where every CPU starts.
tvec_base* tvec_bases[NR_CPUS];
bool tvec_base_done[NR_CPUS];
bool boot_base_taken;

tvec_base* base_of_cpu(int cpu) { return tvec_bases[cpu] ? tvec_bases[cpu] : &boot_tvec_bases; }

uintptr_t load_base_word(const timer_list* timer) { return __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE); }
tvec_base* tbase_get_base(uintptr_t word) { return reinterpret_cast<tvec_base*>(word & ~TIMER_FLAG_MASK); }

// Points the timer at base (null while it moves), keeping its flags.
void timer_set_base(timer_list* timer, tvec_base* base) {
  uintptr_t word = reinterpret_cast<uintptr_t>(base) | (timer->base & TIMER_FLAG_MASK);
  __atomic_store_n(&timer->base, word, __ATOMIC_RELEASE);
}

void internal_add_timer(tvec_base* base, timer_list* timer) {
  u32 expires = timer->expires;
  u32 idx = expires - base->timer_jiffies;
  list_head* vec;
  if (idx < TVR_SIZE) {
    vec = base->tv1 + (expires & TVR_MASK);
  } else if (idx < 1u << (TVR_BITS + TVN_BITS)) {
    vec = base->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
  } else if (idx < 1u << (TVR_BITS + 2 * TVN_BITS)) {
    vec = base->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
  } else if (idx < 1u << (TVR_BITS + 3 * TVN_BITS)) {
    vec = base->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
  } else if (static_cast<s32>(idx) < 0) {
    // Already due: the next slot to be processed.
    vec = base->tv1 + (base->timer_jiffies & TVR_MASK);
  } else {
    vec = base->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
  }
  list_add_tail(&timer->entry, vec);
}

void detach_timer(timer_list* timer, bool clear_pending) {
  list_head* entry = &timer->entry;
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  if (clear_pending) entry->next = nullptr;
  entry->prev = TIMER_ENTRY_POISON;
}

int detach_if_pending(timer_list* timer, bool clear_pending) {
  if (!timer_pending(timer)) return 0;
  detach_timer(timer, clear_pending);
  return 1;
}

// Locks the wheel holding the timer; waits while the timer moves.
tvec_base* lock_timer_base(const timer_list* timer, u32* flags) {
  for (;;) {
    uintptr_t word = load_base_word(timer);
    tvec_base* base = tbase_get_base(word);
    if (base) {
      *flags = spin_lock_irqsave(&base->lock);
      if (word == load_base_word(timer)) return base;
      spin_unlock_irqrestore(&base->lock, *flags);
    }
    checkpoint();
  }
}

int __mod_timer(timer_list* timer, u32 expires, bool pending_only) {
  BUG_ON(!timer->function);
  u32 flags;
  tvec_base* base = lock_timer_base(timer, &flags);
  int ret = detach_if_pending(timer, false);
  if (!ret && pending_only) {
    spin_unlock_irqrestore(&base->lock, flags);
    return 0;
  }
  tvec_base* new_base = base_of_cpu(smp_processor_id());
  // A timer whose function runs on its wheel stays there, so that the
  // function never runs on two CPUs at once.
  if (base != new_base && base->running_timer != timer) {
    timer_set_base(timer, nullptr);
    spin_unlock(&base->lock);
    base = new_base;
    spin_lock(&base->lock);
    timer_set_base(timer, base);
  }
  timer->expires = expires;
  internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

// Lets the expiry slip by up to the slack, to the time with the most low
// zero bits in that window, so that timers share wheel slots.
u32 apply_slack(const timer_list* timer, u32 expires) {
  u32 limit;
  if (timer->slack >= 0) {
    limit = expires + static_cast<u32>(timer->slack);
  } else {
    s32 delta = static_cast<s32>(expires - jiffies);
    if (delta < 256) return expires;
    limit = expires + static_cast<u32>(delta >> 8);
  }
  u32 mask = expires ^ limit;
  if (mask == 0) return expires;
  int bit = 31 - __builtin_clz(mask);
  return limit & ~((1u << bit) - 1);
}

// Moves a whole slot list to another, leaving the slot empty.
void list_replace_init(list_head* from, list_head* to) {
  if (list_empty(from)) {
    INIT_LIST_HEAD(to);
    return;
  }
  to->next = from->next;
  to->prev = from->prev;
  to->next->prev = to;
  to->prev->next = to;
  INIT_LIST_HEAD(from);
}

// Re-files one slot of an outer level; returns the slot index.
u32 cascade(tvec_base* base, list_head* tv, u32 index) {
  list_head tv_list;
  list_replace_init(tv + index, &tv_list);
  while (!list_empty(&tv_list)) {
    timer_list* timer = list_entry(tv_list.next, timer_list, entry);
    BUG_ON(tbase_get_base(timer->base) != base);
    tv_list.next = timer->entry.next;
    timer->entry.next->prev = &tv_list;
    internal_add_timer(base, timer);
  }
  return index;
}

u32 wheel_index(const tvec_base* base, int level) {
  return (base->timer_jiffies >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

void call_timer_fn(void (*fn)(unsigned long), unsigned long data) {
  u32 count = preempt_count();
  fn(data);
  if (count != preempt_count()) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "timer: %pF preempt leak: %08x -> %08x\n", reinterpret_cast<void*>(fn), count,
             preempt_count());
      warn_slowpath_null("kernel/timer", __LINE__);
    }
    preempt_count_set(count);
  }
}

void __run_timers(tvec_base* base) {
  spin_lock_irq(&base->lock);
  while (time_after_eq(jiffies, base->timer_jiffies)) {
    u32 index = base->timer_jiffies & TVR_MASK;
    if (!index && !cascade(base, base->tv2, wheel_index(base, 0)) && !cascade(base, base->tv3, wheel_index(base, 1)) &&
        !cascade(base, base->tv4, wheel_index(base, 2)))
      cascade(base, base->tv5, wheel_index(base, 3));
    ++base->timer_jiffies;
    list_head work_list;
    list_replace_init(base->tv1 + index, &work_list);
    while (!list_empty(&work_list)) {
      timer_list* timer = list_entry(work_list.next, timer_list, entry);
      void (*fn)(unsigned long) = timer->function;
      unsigned long data = timer->data;
      bool irqsafe = timer->base & TIMER_IRQSAFE;
      base->running_timer = timer;
      detach_timer(timer, true);
      if (irqsafe) {
        spin_unlock(&base->lock);
        call_timer_fn(fn, data);
        spin_lock(&base->lock);
      } else {
        spin_unlock_irq(&base->lock);
        call_timer_fn(fn, data);
        spin_lock_irq(&base->lock);
      }
    }
  }
  base->running_timer = nullptr;
  spin_unlock_irq(&base->lock);
}

void run_timer_softirq(softirq_action*) {
  tvec_base* base = base_of_cpu(smp_processor_id());
  hrtimer_run_pending();
  if (time_after_eq(jiffies, base->timer_jiffies)) __run_timers(base);
}

int init_timers_cpu(int cpu) {
  tvec_base* base;
  if (!tvec_base_done[cpu]) {
    if (boot_base_taken) {
      base = static_cast<tvec_base*>(kzalloc(sizeof(tvec_base), GFP_KERNEL));
      if (!base) return -ENOMEM;
      // The low bits of a timer's base word carry its flags.
      if (reinterpret_cast<uintptr_t>(base) & TIMER_FLAG_MASK) {
        WARN_ON(1);
        kfree(base);
        return -ENOMEM;
      }
    } else {
      boot_base_taken = true;
      base = &boot_tvec_bases;
    }
    tvec_bases[cpu] = base;
    spin_lock_init(&base->lock);
    tvec_base_done[cpu] = true;
  } else {
    base = tvec_bases[cpu];
  }
  for (int j = 0; j < TVN_SIZE; j++) {
    INIT_LIST_HEAD(base->tv5 + j);
    INIT_LIST_HEAD(base->tv4 + j);
    INIT_LIST_HEAD(base->tv3 + j);
    INIT_LIST_HEAD(base->tv2 + j);
  }
  for (int j = 0; j < TVR_SIZE; j++) INIT_LIST_HEAD(base->tv1 + j);
  base->timer_jiffies = jiffies;
  return 0;
}

}  // namespace

tvec_base* tvec_base_of(int cpu) { return base_of_cpu(cpu); }

void init_timer_key(timer_list* timer, u32 flags, const char*, void*) {
  timer->entry.next = nullptr;
  timer->base = reinterpret_cast<uintptr_t>(base_of_cpu(smp_processor_id())) | (flags & TIMER_FLAG_MASK);
  timer->slack = -1;
}

void set_timer_slack(timer_list* timer, s32 slack_hz) { timer->slack = slack_hz; }

int mod_timer(timer_list* timer, u32 expires) {
  expires = apply_slack(timer, expires);
  if (timer_pending(timer) && timer->expires == expires) return 1;
  return __mod_timer(timer, expires, false);
}

int mod_timer_pinned(timer_list* timer, u32 expires) {
  if (timer->expires == expires && timer_pending(timer)) return 1;
  return __mod_timer(timer, expires, false);
}

int mod_timer_pending(timer_list* timer, u32 expires) { return __mod_timer(timer, expires, true); }

void add_timer(timer_list* timer) {
  BUG_ON(timer_pending(timer));
  mod_timer(timer, timer->expires);
}

void add_timer_on(timer_list* timer, int cpu) {
  tvec_base* base = base_of_cpu(cpu);
  BUG_ON(timer_pending(timer) || !timer->function);
  u32 flags = spin_lock_irqsave(&base->lock);
  timer_set_base(timer, base);
  internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list* timer) {
  if (!timer_pending(timer)) return 0;
  u32 flags;
  tvec_base* base = lock_timer_base(timer, &flags);
  int ret = detach_if_pending(timer, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int try_to_del_timer_sync(timer_list* timer) {
  u32 flags;
  tvec_base* base = lock_timer_base(timer, &flags);
  int ret = -1;
  if (base->running_timer != timer) ret = detach_if_pending(timer, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int del_timer_sync(timer_list* timer) {
  // Waiting from an interrupt for a function that runs with interrupts on
  // could wait for ever on this CPU.
  if ((preempt_count() & HARDIRQ_MASK) && !(timer->base & TIMER_IRQSAFE))
    warn_slowpath_null("kernel/timer", __LINE__);
  for (;;) {
    int ret = try_to_del_timer_sync(timer);
    if (ret >= 0) return ret;
    checkpoint();
  }
}

void run_local_timers() {
  hrtimer_run_queues();
  raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick) {
  account_process_tick(get_current(), user_tick);
  run_local_timers();
  rcu_check_callbacks(smp_processor_id(), user_tick);
  if (in_irq()) irq_work_run();
  scheduler_tick();
  run_posix_cpu_timers(get_current());
}

int timer_cpu_notify(u32 action, int cpu) {
  constexpr u32 CPU_UP_PREPARE = 3, CPU_UP_PREPARE_FROZEN = 0x13;
  if (action != CPU_UP_PREPARE && action != CPU_UP_PREPARE_FROZEN) return NOTIFY_OK;
  int err = init_timers_cpu(cpu);
  if (err) return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
  return NOTIFY_OK;
}

namespace {

int timer_cpu_callback(notifier_block*, u32 action, void* hcpu) {
  return timer_cpu_notify(action, static_cast<int>(reinterpret_cast<uintptr_t>(hcpu)));
}

notifier_block timers_nb = {timer_cpu_callback, nullptr, 0};

}  // namespace

void timers_follow_jiffies_back() {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!tvec_base_done[cpu]) continue;
    tvec_base* base = tvec_bases[cpu];
    u32 flags = spin_lock_irqsave(&base->lock);
    s32 lead = static_cast<s32>(base->timer_jiffies - jiffies) - 1;
    if (lead > 0) {
      list_head pending;
      INIT_LIST_HEAD(&pending);
      list_head* levels[] = {base->tv1, base->tv2, base->tv3, base->tv4, base->tv5};
      for (list_head* level : levels) {
        int slots = level == base->tv1 ? TVR_SIZE : TVN_SIZE;
        for (int j = 0; j < slots; ++j) {
          list_head* slot = level + j;
          if (list_empty(slot)) continue;
          // Splices the slot's timers onto the end of pending.
          slot->next->prev = pending.prev;
          pending.prev->next = slot->next;
          slot->prev->next = &pending;
          pending.prev = slot->prev;
          INIT_LIST_HEAD(slot);
        }
      }
      base->timer_jiffies -= static_cast<u32>(lead);
      while (!list_empty(&pending)) {
        timer_list* timer = list_entry(pending.next, timer_list, entry);
        list_del(&timer->entry);
        timer->expires -= static_cast<u32>(lead);
        internal_add_timer(base, timer);
      }
    }
    spin_unlock_irqrestore(&base->lock, flags);
  }
}

// The boot CPU's wheel now; later CPUs get theirs when they are prepared.
void init_timers() {
  int err = timer_cpu_notify(3, smp_processor_id());
  BUG_ON(err != NOTIFY_OK);
  // Tests start the wheel again; the block joins the chain only once.
  static bool registered;
  if (!registered) register_cpu_notifier(&timers_nb);
  registered = true;
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

}  // namespace zelvo
