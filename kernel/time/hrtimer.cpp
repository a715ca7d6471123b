// High-resolution timers: per-CPU trees of timers on three clocks, run from
// the tick in low-resolution mode and from the clock-event interrupt once
// the CPU has switched to high-resolution mode.
#include <zelvo/cpu.h>
#include <zelvo/bug.h>
#include <zelvo/clockchips.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/tick.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timerfd.h>
#include <asm/irqflags.h>

namespace zelvo {

int hrtimer_hres_enabled = 1;

namespace {

// One jiffy in low-resolution mode, 1 ns after the switch.
constexpr ktime_t KTIME_LOW_RES = ktime_set(0, NSEC_PER_MSEC);
constexpr ktime_t KTIME_HIGH_RES = ktime_set(0, 1);

hrtimer_cpu_base hrtimer_bases[NR_CPUS];

hrtimer_cpu_base* this_cpu_base() { return &hrtimer_bases[smp_processor_id()]; }

// Clock id to base index: real time and boot time have their own bases;
// every other id gets the monotonic one.
int hrtimer_clockid_to_base(int clock_id) {
  if (clock_id == CLOCK_REALTIME) return HRTIMER_BASE_REALTIME;
  if (clock_id == CLOCK_BOOTTIME) return HRTIMER_BASE_BOOTTIME;
  return HRTIMER_BASE_MONOTONIC;
}

bool hres_active(const hrtimer_cpu_base* cpu_base) { return cpu_base->hres_active; }

hrtimer_clock_base* load_base(const hrtimer* timer) { return __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE); }

// Locks the CPU record holding the timer; waits while the timer moves.
hrtimer_clock_base* lock_hrtimer_base(const hrtimer* timer, u32* flags) {
  for (;;) {
    hrtimer_clock_base* base = load_base(timer);
    if (base) {
      *flags = spin_lock_irqsave(&base->cpu_base->lock);
      if (base == load_base(timer)) return base;
      spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
    }
    checkpoint();
  }
}

void unlock_hrtimer_base(const hrtimer* timer, u32 flags) { spin_unlock_irqrestore(&timer->base->cpu_base->lock, flags); }

// Programs this CPU's device for the earliest timer of all its bases.
void hrtimer_force_reprogram(hrtimer_cpu_base* cpu_base, bool skip_equal) {
  ktime_t expires_next = KTIME_MAX;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    timerqueue_node* next = timerqueue_getnext(&base->active);
    if (!next) continue;
    ktime_t expires = ktime_sub(next->expires, base->offset);
    if (ktime_tv64(expires) < 0) expires = ktime_zero();
    if (ktime_before(expires, expires_next)) expires_next = expires;
  }
  if (skip_equal && ktime_equal(expires_next, cpu_base->expires_next)) return;
  cpu_base->expires_next = expires_next;
  if (!ktime_equal(expires_next, KTIME_MAX)) tick_program_event(expires_next, 1);
}

// Nonzero when the timer, the base's new earliest, is due at once.
int hrtimer_reprogram(hrtimer* timer, hrtimer_clock_base* base) {
  hrtimer_cpu_base* cpu_base = this_cpu_base();
  ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
  static bool warned;
  if (hrtimer_get_expires(timer).sec < 0 && !warned) {
    warned = true;
    warn_slowpath_null("kernel/hrtimer", 0);
  }
  if (hrtimer_callback_running(timer)) return 0;
  if (ktime_tv64(expires) < 0) return -ETIME;
  if (!ktime_before(expires, cpu_base->expires_next)) return 0;
  // A hang delay stays programmed until the next interrupt.
  if (cpu_base->hang_detected) return 0;
  int res = tick_program_event(expires, 0);
  if (res == 0) cpu_base->expires_next = expires;
  return res;
}

bool enqueue_hrtimer(hrtimer* timer, hrtimer_clock_base* base) {
  timerqueue_add(&base->active, &timer->node);
  base->cpu_base->active_bases |= 1u << base->index;
  timer->state |= HRTIMER_STATE_ENQUEUED;
  return &timer->node == base->active.next;
}

void __remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, u32 newstate, bool reprogram) {
  if (!(timer->state & HRTIMER_STATE_ENQUEUED)) {
    timer->state = newstate;
    return;
  }
  timerqueue_node* next = timerqueue_getnext(&base->active);
  timerqueue_del(&base->active, &timer->node);
  if (&timer->node == next && reprogram && hres_active(this_cpu_base())) {
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
    if (ktime_equal(expires, base->cpu_base->expires_next)) hrtimer_force_reprogram(base->cpu_base, true);
  }
  if (!timerqueue_getnext(&base->active)) base->cpu_base->active_bases &= ~(1u << base->index);
  timer->state = newstate;
}

// Takes a queued timer out, keeping its callback bit; 1 if it was queued.
int remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, u32 newstate) {
  if (!hrtimer_is_queued(timer)) return 0;
  bool reprogram = base->cpu_base == this_cpu_base();
  __remove_hrtimer(timer, base, newstate, reprogram);
  return 1;
}

// The current CPU's base of the same clock, unless the timer's function
// is running where it is.
hrtimer_clock_base* switch_hrtimer_base(hrtimer* timer, hrtimer_clock_base* base) {
  hrtimer_clock_base* new_base = &this_cpu_base()->clock_base[base->index];
  if (base == new_base || hrtimer_callback_running(timer)) return base;
  __atomic_store_n(&timer->base, nullptr, __ATOMIC_RELEASE);
  spin_unlock(&base->cpu_base->lock);
  spin_lock(&new_base->cpu_base->lock);
  __atomic_store_n(&timer->base, new_base, __ATOMIC_RELEASE);
  return new_base;
}

void __run_hrtimer(hrtimer* timer) {
  WARN_ON(!arch_irqs_disabled());
  hrtimer_clock_base* base = timer->base;
  hrtimer_cpu_base* cpu_base = base->cpu_base;
  __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, false);
  hrtimer_restart (*fn)(hrtimer*) = timer->function;
  spin_unlock(&cpu_base->lock);
  hrtimer_restart restart = fn(timer);
  spin_lock(&cpu_base->lock);
  if (restart != HRTIMER_NORESTART) {
    BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
    enqueue_hrtimer(timer, base);
  }
  WARN_ON_ONCE(!(timer->state & HRTIMER_STATE_CALLBACK));
  timer->state &= ~HRTIMER_STATE_CALLBACK;
}

void hrtimer_update_base(hrtimer_cpu_base* cpu_base) {
  ktime_t* offs_real = &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset;
  ktime_t* offs_boot = &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
  ktime_get_update_offsets(offs_real, offs_boot);
}

void retrigger_next_event(void*) {
  hrtimer_cpu_base* cpu_base = this_cpu_base();
  if (!hres_active(cpu_base)) return;
  spin_lock(&cpu_base->lock);
  hrtimer_update_base(cpu_base);
  hrtimer_force_reprogram(cpu_base, false);
  spin_unlock(&cpu_base->lock);
}

void hrtimer_switch_to_hres() {
  int cpu = smp_processor_id();
  hrtimer_cpu_base* cpu_base = &hrtimer_bases[cpu];
  u32 flags = arch_local_irq_save();
  if (tick_init_highres()) {
    arch_local_irq_restore(flags);
    printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
    return;
  }
  cpu_base->hres_active = 1;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) cpu_base->clock_base[i].resolution = KTIME_HIGH_RES;
  tick_setup_sched_timer();
  retrigger_next_event(nullptr);
  arch_local_irq_restore(flags);
}

// One pass over the bases: runs every timer whose soft expiry has passed
// and returns the earliest hard expiry left (monotonic).
ktime_t hrtimer_interrupt_pass(hrtimer_cpu_base* cpu_base, ktime_t now) {
  ktime_t expires_next = KTIME_MAX;
  cpu_base->expires_next = KTIME_MAX;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    if (!(cpu_base->active_bases & (1u << i))) continue;
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    ktime_t basenow = ktime_add(now, base->offset);
    timerqueue_node* node;
    while ((node = timerqueue_getnext(&base->active))) {
      hrtimer* timer = container_of(node, hrtimer, node);
      if (ktime_before(basenow, hrtimer_get_softexpires(timer))) {
        ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
        if (ktime_tv64(expires) >= 0 && ktime_before(expires, expires_next)) expires_next = expires;
        break;
      }
      __run_hrtimer(timer);
    }
  }
  return expires_next;
}

void hrtimer_get_softirq_time(hrtimer_cpu_base* cpu_base) {
  timespec xts, tom, slp;
  get_xtime_and_monotonic_and_sleep_offset(&xts, &tom, &slp);
  ktime_t xtim = timespec_to_ktime(xts);
  ktime_t mono = ktime_add(xtim, timespec_to_ktime(tom));
  ktime_t boot = ktime_add(mono, timespec_to_ktime(slp));
  cpu_base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = xtim;
  cpu_base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
  cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = boot;
}

void run_hrtimer_softirq(softirq_action*) {
  hrtimer_cpu_base* cpu_base = this_cpu_base();
  if (cpu_base->clock_was_set) {
    cpu_base->clock_was_set = 0;
    clock_was_set();
  }
  hrtimer_peek_ahead_timers();
}

void init_hrtimers_cpu(int cpu) {
  hrtimer_cpu_base* cpu_base = &hrtimer_bases[cpu];
  static const int clockids[HRTIMER_MAX_CLOCK_BASES] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME};
  static ktime_t (*const get_times[HRTIMER_MAX_CLOCK_BASES])() = {ktime_get, ktime_get_real, ktime_get_boottime};
  spin_lock_init(&cpu_base->lock);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    base->cpu_base = cpu_base;
    base->index = i;
    base->clockid = clockids[i];
    base->resolution = KTIME_LOW_RES;
    base->get_time = get_times[i];
    timerqueue_init_head(&base->active);
  }
  cpu_base->active_bases = 0;
  cpu_base->expires_next = KTIME_MAX;
  cpu_base->hres_active = 0;
}

int setup_hrtimer_hres(char* str) {
  if (!strcmp(str, "off")) hrtimer_hres_enabled = 0;
  else if (!strcmp(str, "on")) hrtimer_hres_enabled = 1;
  else return 0;
  return 1;
}
__setup("highres=", setup_hrtimer_hres);

}  // namespace

hrtimer_cpu_base* hrtimer_cpu_base_of(int cpu) { return &hrtimer_bases[cpu]; }

bool hrtimer_hres_active() { return hres_active(this_cpu_base()); }

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode) {
  memset(timer, 0, sizeof(*timer));
  if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS) clock_id = CLOCK_MONOTONIC;
  timer->base = &this_cpu_base()->clock_base[hrtimer_clockid_to_base(clock_id)];
  timerqueue_init(&timer->node);
}

int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u32 delta_ns, hrtimer_mode mode, int wakeup) {
  u32 flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  int ret = remove_hrtimer(timer, base, timer->state & HRTIMER_STATE_CALLBACK);
  hrtimer_clock_base* new_base = switch_hrtimer_base(timer, base);
  if (mode & HRTIMER_MODE_REL) tim = ktime_add_safe(tim, new_base->get_time());
  hrtimer_set_expires_range_ns(timer, tim, delta_ns);
  bool leftmost = enqueue_hrtimer(timer, new_base);
  if (leftmost && new_base->cpu_base == this_cpu_base() && hres_active(new_base->cpu_base) &&
      hrtimer_reprogram(timer, new_base)) {
    // Due at once: the softirq runs it.
    if (wakeup) {
      spin_unlock(&new_base->cpu_base->lock);
      raise_softirq_irqoff(HRTIMER_SOFTIRQ);
      arch_local_irq_restore(flags);
      return ret;
    }
    __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
  }
  unlock_hrtimer_base(timer, flags);
  return ret;
}

int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u32 delta_ns, hrtimer_mode mode) {
  return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}

int hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode) {
  return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}

int hrtimer_try_to_cancel(hrtimer* timer) {
  u32 flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  int ret = -1;
  if (!hrtimer_callback_running(timer)) ret = remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE);
  unlock_hrtimer_base(timer, flags);
  return ret;
}

int hrtimer_cancel(hrtimer* timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    checkpoint();
  }
}

ktime_t hrtimer_get_remaining(const hrtimer* timer) {
  u32 flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  ktime_t rem = ktime_sub(hrtimer_get_expires(timer), base->get_time());
  unlock_hrtimer_base(timer, flags);
  return rem;
}

u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval) {
  ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
  if (ktime_tv64(delta) < 0) return 0;
  if (ktime_before(interval, timer->base->resolution)) interval = timer->base->resolution;
  u64 orun = 1;
  if (!ktime_before(delta, interval)) {
    s64 incr = ktime_to_ns(interval);
    orun = ktime_divns(delta, incr);
    u64 ns = static_cast<u64>(incr) * orun;
    timer->node.expires = ktime_add_ns(timer->node.expires, ns);
    timer->_softexpires = ktime_add_ns(timer->_softexpires, ns);
    if (ktime_after(hrtimer_get_expires(timer), now)) return orun;
    orun++;
  }
  timer->node.expires = ktime_add_safe(timer->node.expires, interval);
  timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
  return orun;
}

u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval) {
  return hrtimer_forward(timer, timer->base->get_time(), interval);
}

int hrtimer_get_res(int which_clock, timespec* tp) {
  *tp = ktime_to_timespec(this_cpu_base()->clock_base[hrtimer_clockid_to_base(which_clock)].resolution);
  return 0;
}

void hrtimer_interrupt(clock_event_device* dev) {
  hrtimer_cpu_base* cpu_base = this_cpu_base();
  BUG_ON(!cpu_base->hres_active);
  cpu_base->nr_events++;
  dev->next_event = KTIME_MAX;

  spin_lock(&cpu_base->lock);
  ktime_t now = ktime_get_update_offsets(&cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
                                         &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset);
  ktime_t entry_time = now;
  for (int passes = 1;; passes++) {
    ktime_t expires_next = hrtimer_interrupt_pass(cpu_base, now);
    cpu_base->expires_next = expires_next;
    spin_unlock(&cpu_base->lock);
    if (ktime_equal(expires_next, KTIME_MAX) || !tick_program_event(expires_next, 0)) {
      cpu_base->hang_detected = 0;
      return;
    }
    // The next event passed while the timers ran: look again, three
    // passes in all.
    spin_lock(&cpu_base->lock);
    now = ktime_get_update_offsets(&cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
                                   &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset);
    cpu_base->nr_retries++;
    if (passes >= 3) break;
  }
  // Give the system room: program the device at most 100 ms ahead.
  cpu_base->nr_hangs++;
  cpu_base->hang_detected = 1;
  spin_unlock(&cpu_base->lock);
  ktime_t delta = ktime_sub(now, entry_time);
  if (ktime_after(delta, cpu_base->max_hang_time)) cpu_base->max_hang_time = delta;
  ktime_t expires_next;
  if (ktime_to_ns(delta) > 100 * NSEC_PER_MSEC) expires_next = ktime_add_ns(now, 100 * NSEC_PER_MSEC);
  else expires_next = ktime_add(now, delta);
  tick_program_event(expires_next, 1);
  static bool reported;
  if (!reported) {
    reported = true;
    printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(ktime_to_ns(delta)));
  }
}

void hrtimer_peek_ahead_timers() {
  u32 flags = arch_local_irq_save();
  if (hrtimer_hres_active()) {
    tick_device* td = tick_get_device(smp_processor_id());
    if (td && td->evtdev) hrtimer_interrupt(td->evtdev);
  }
  arch_local_irq_restore(flags);
}

void hrtimer_run_pending() {
  if (hrtimer_hres_active()) return;
  if (tick_check_oneshot_change(!hrtimer_hres_enabled)) hrtimer_switch_to_hres();
}

void hrtimer_run_queues() {
  hrtimer_cpu_base* cpu_base = this_cpu_base();
  if (hres_active(cpu_base)) return;
  bool gettime = true;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    if (!timerqueue_getnext(&base->active)) continue;
    if (gettime) {
      hrtimer_get_softirq_time(cpu_base);
      gettime = false;
    }
    spin_lock(&cpu_base->lock);
    timerqueue_node* node;
    while ((node = timerqueue_getnext(&base->active))) {
      hrtimer* timer = container_of(node, hrtimer, node);
      if (!ktime_before(hrtimer_get_expires(timer), base->softirq_time)) break;
      __run_hrtimer(timer);
    }
    spin_unlock(&cpu_base->lock);
  }
}

// The wall clock jumped: every CPU refreshes its offsets and reprograms,
// and timer descriptors armed to be cancelled by a clock change learn of it.
void clock_was_set() {
  on_each_cpu(retrigger_next_event, nullptr, 1);
  timerfd_clock_was_set();
}

void clock_was_set_delayed() {
  this_cpu_base()->clock_was_set = 1;
  __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

void hrtimers_resume() {
  static bool warned;
  if (!arch_irqs_disabled() && !warned) {
    warned = true;
    printk(KERN_INFO "hrtimers_resume() called with IRQs enabled!");
    warn_slowpath_null("kernel/hrtimer", 0);
  }
  retrigger_next_event(nullptr);
}

int hrtimer_cpu_notify(u32 action, int cpu) {
  constexpr u32 CPU_UP_PREPARE = 3, CPU_UP_PREPARE_FROZEN = 0x13;
  if (action == CPU_UP_PREPARE || action == CPU_UP_PREPARE_FROZEN) init_hrtimers_cpu(cpu);
  return 1;
}

namespace {

int hrtimer_cpu_callback(notifier_block*, u32 action, void* hcpu) {
  return hrtimer_cpu_notify(action, static_cast<int>(reinterpret_cast<uintptr_t>(hcpu)));
}

notifier_block hrtimers_nb = {hrtimer_cpu_callback, nullptr, 0};

}  // namespace

// The boot CPU's clock bases now; later CPUs get theirs when they are
// prepared.
void hrtimers_init() {
  hrtimer_cpu_notify(3, smp_processor_id());
  // Tests start the bases again; the block joins the chain only once.
  static bool registered;
  if (!registered) register_cpu_notifier(&hrtimers_nb);
  registered = true;
  open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

}  // namespace zelvo
