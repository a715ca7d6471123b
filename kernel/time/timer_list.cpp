// /proc/timer_list: a versioned text report of every online CPU's
// high-resolution timer bases and queued timers, its tick-scheduling record
// and its tick device. Without a file the same report goes to the log.
#include <stdarg.h>
#include <zelvo/clockchips.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kallsyms.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/spinlock.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

using ull = unsigned long long;
using sll = long long;

__attribute__((format(printf, 2, 3))) void SEQ_printf(seq_file* m, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (m)
    seq_vprintf(m, fmt, args);
  else
    vprintk(fmt, args);
  va_end(args);
}

ull ns(ktime_t t) { return static_cast<ull>(ktime_to_ns(t)); }

void print_name_offset(seq_file* m, const void* sym) {
  char symname[KSYM_NAME_LEN];
  if (lookup_symbol_name(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sym)), symname) < 0)
    SEQ_printf(m, "<%pK>", sym);
  else
    SEQ_printf(m, "%s", symname);
}

template <typename F>
const void* code_address(F* fn) {
  return reinterpret_cast<const void*>(fn);
}

void print_timer(seq_file* m, hrtimer* taddr, const hrtimer* timer, int idx, u64 now) {
  SEQ_printf(m, " #%d: ", idx);
  print_name_offset(m, taddr);
  SEQ_printf(m, ", ");
  print_name_offset(m, code_address(timer->function));
  SEQ_printf(m, ", S:%02x", timer->state);
  SEQ_printf(m, "\n");
  SEQ_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n", ns(hrtimer_get_softexpires(timer)),
             ns(hrtimer_get_expires(timer)), static_cast<sll>(ns(hrtimer_get_softexpires(timer)) - now),
             static_cast<sll>(ns(hrtimer_get_expires(timer)) - now));
}

// Prints the queue one timer at a time from a copy, so the base's lock is
// held only for the walk to the next one.
void print_active_timers(seq_file* m, hrtimer_clock_base* base, u64 now) {
  for (int next = 0;; ++next) {
    u32 flags = spin_lock_irqsave(&base->cpu_base->lock);
    timerqueue_node* curr = timerqueue_getnext(&base->active);
    for (int i = 0; curr && i < next; ++i) curr = timerqueue_iterate_next(curr);
    if (!curr) {
      spin_unlock_irqrestore(&base->cpu_base->lock, flags);
      return;
    }
    hrtimer* timer = container_of(curr, hrtimer, node);
    hrtimer tmp = *timer;
    spin_unlock_irqrestore(&base->cpu_base->lock, flags);
    print_timer(m, timer, &tmp, next, now);
  }
}

void print_base(seq_file* m, hrtimer_clock_base* base, u64 now) {
  SEQ_printf(m, "  .base:       %pK\n", static_cast<void*>(base));
  SEQ_printf(m, "  .index:      %d\n", base->index);
  SEQ_printf(m, "  .resolution: %llu nsecs\n", ns(base->resolution));
  SEQ_printf(m, "  .get_time:   ");
  print_name_offset(m, code_address(base->get_time));
  SEQ_printf(m, "\n");
  SEQ_printf(m, "  .offset:     %llu nsecs\n", ns(base->offset));
  SEQ_printf(m, "active timers:\n");
  print_active_timers(m, base, now);
}

void print_ktime(seq_file* m, const char* name, ktime_t t) { SEQ_printf(m, "  .%-15s: %llu nsecs\n", name, ns(t)); }
void print_count(seq_file* m, const char* name, ull v) { SEQ_printf(m, "  .%-15s: %llu\n", name, v); }
// Signed fields are sign-extended before printing unsigned.
ull sext(s32 v) { return static_cast<ull>(static_cast<sll>(v)); }

void print_cpu(seq_file* m, int cpu, u64 now) {
  hrtimer_cpu_base* cpu_base = hrtimer_cpu_base_of(cpu);
  SEQ_printf(m, "cpu: %d\n", cpu);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; ++i) {
    SEQ_printf(m, " clock %d:\n", i);
    print_base(m, &cpu_base->clock_base[i], now);
  }
  print_ktime(m, "expires_next", cpu_base->expires_next);
  print_count(m, "hres_active", sext(cpu_base->hres_active));
  print_count(m, "nr_events", cpu_base->nr_events);
  print_count(m, "nr_retries", cpu_base->nr_retries);
  print_count(m, "nr_hangs", cpu_base->nr_hangs);
  print_ktime(m, "max_hang_time", cpu_base->max_hang_time);

  tick_sched* ts = tick_get_tick_sched(cpu);
  print_count(m, "nohz_mode", ts->nohz_mode);
  print_ktime(m, "last_tick", ts->last_tick);
  print_count(m, "tick_stopped", sext(ts->tick_stopped));
  print_count(m, "idle_jiffies", ts->idle_jiffies);
  print_count(m, "idle_calls", ts->idle_calls);
  print_count(m, "idle_sleeps", ts->idle_sleeps);
  print_ktime(m, "idle_entrytime", ts->idle_entrytime);
  print_ktime(m, "idle_waketime", ts->idle_waketime);
  print_ktime(m, "idle_exittime", ts->idle_exittime);
  print_ktime(m, "idle_sleeptime", ts->idle_sleeptime);
  print_ktime(m, "iowait_sleeptime", ts->iowait_sleeptime);
  print_count(m, "last_jiffies", ts->last_jiffies);
  print_count(m, "next_jiffies", ts->next_jiffies);
  print_ktime(m, "idle_expires", ts->idle_expires);
  SEQ_printf(m, "jiffies: %llu\n", static_cast<ull>(static_cast<u32>(jiffies)));
}

void print_tickdevice(seq_file* m, tick_device* td, int cpu) {
  clock_event_device* dev = td->evtdev;
  SEQ_printf(m, "Tick Device: mode:     %d\n", static_cast<int>(td->mode));
  SEQ_printf(m, "Per CPU device: %d\n", cpu);
  SEQ_printf(m, "Clock Event Device: ");
  if (!dev) {
    SEQ_printf(m, "<NULL>\n");
    return;
  }
  SEQ_printf(m, "%s\n", dev->name);
  SEQ_printf(m, " max_delta_ns:   %llu\n", static_cast<ull>(dev->max_delta_ns));
  SEQ_printf(m, " min_delta_ns:   %llu\n", static_cast<ull>(dev->min_delta_ns));
  SEQ_printf(m, " mult:           %u\n", dev->mult);
  SEQ_printf(m, " shift:          %u\n", dev->shift);
  SEQ_printf(m, " mode:           %d\n", static_cast<int>(dev->mode));
  SEQ_printf(m, " next_event:     %lld nsecs\n", static_cast<sll>(ktime_to_ns(dev->next_event)));
  SEQ_printf(m, " set_next_event: ");
  print_name_offset(m, code_address(dev->set_next_event));
  SEQ_printf(m, "\n");
  SEQ_printf(m, " set_mode:       ");
  print_name_offset(m, code_address(dev->set_mode));
  SEQ_printf(m, "\n");
  SEQ_printf(m, " event_handler:  ");
  print_name_offset(m, code_address(dev->event_handler));
  SEQ_printf(m, "\n");
  SEQ_printf(m, " retries:        %lu\n", static_cast<unsigned long>(dev->retries));
}

int timer_list_open(inode*, file* filp) { return single_open(filp, timer_list_show, nullptr); }

const file_operations timer_list_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = timer_list_open, .release = single_release};

}  // namespace

int timer_list_show(seq_file* m, void*) {
  u64 now = ns(ktime_get());
  SEQ_printf(m, "Timer List Version: v0.7\n");
  SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
  SEQ_printf(m, "now at %lld nsecs\n", static_cast<sll>(now));
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_online(cpu)) continue;
    SEQ_printf(m, "\n");
    print_cpu(m, cpu, now);
  }
  SEQ_printf(m, "\n");
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_online(cpu)) continue;
    SEQ_printf(m, "\n");
    print_tickdevice(m, tick_get_device(cpu), cpu);
  }
  SEQ_printf(m, "\n");
  return 0;
}

void sysrq_timer_list_show() { timer_list_show(nullptr, nullptr); }

int init_timer_list_procfs() {
  return proc_create("timer_list", 0444, nullptr, &timer_list_fops) ? 0 : -ENOMEM;
}
device_initcall(init_timer_list_procfs);

}  // namespace zelvo
