// Flexible proportions. A new period halves the global count of events once
// per period declared; each local counter applies the same halvings the
// next time it is touched, so an idle item costs nothing per period.
#include <zelvo/cpumask.h>
#include <zelvo/flex_proportions.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

// Shifts of 32 or more leave nothing of a 32-bit count.
inline constexpr u32 FPROP_MAX_SHIFT = 32;

// The batch of a per-CPU local counter: it grows with the CPU count.
s32 local_batch() { return 8 * (1 + 31 - __builtin_clz(static_cast<u32>(nr_cpu_ids))); }

void catch_up_single(fprop_global* p, fprop_local_single* pl) {
  u32 period = p->period;
  if (pl->period == period) return;
  u32 flags = spin_lock_irqsave(&pl->lock);
  if (pl->period < period) {
    u32 behind = period - pl->period;
    pl->events = behind >= FPROP_MAX_SHIFT ? 0 : pl->events >> behind;
    pl->period = period;
  }
  spin_unlock_irqrestore(&pl->lock, flags);
}

void catch_up_percpu(fprop_global* p, fprop_local_percpu* pl) {
  u32 period = p->period;
  if (pl->period == period) return;
  u32 flags = spin_lock_irqsave(&pl->lock);
  if (pl->period < period) {
    u32 behind = period - pl->period;
    if (behind >= FPROP_MAX_SHIFT) {
      percpu_counter_set(&pl->events, 0);
    } else {
      s64 value = percpu_counter_read(&pl->events);
      // A small shared count may be mostly in the deltas: use the exact sum.
      if (value < nr_cpu_ids * local_batch()) value = __percpu_counter_sum(&pl->events);
      __percpu_counter_add(&pl->events, (value >> behind) - value, local_batch());
    }
    pl->period = period;
  }
  spin_unlock_irqrestore(&pl->lock, flags);
}

// Reads num (from read_local) and the global events under the sequence, and
// keeps the fraction at or below one.
template <typename ReadLocal>
void fraction(fprop_global* p, u32* numerator, u32* denominator, ReadLocal read_local) {
  u64 num, den;
  u32 seq;
  do {
    seq = read_seqcount_begin(&p->sequence);
    num = read_local();
    s64 events = percpu_counter_read(&p->events);
    den = events > 0 ? static_cast<u64>(events) : 0;
  } while (read_seqcount_retry(&p->sequence, seq));
  if (den <= num) den = num ? num : 1;
  *numerator = static_cast<u32>(num);
  *denominator = static_cast<u32>(den);
}

}  // namespace

int fprop_global_init(fprop_global* p) {
  p->period = 0;
  seqcount_init(&p->sequence);
  return percpu_counter_init(&p->events, 1);
}

void fprop_global_destroy(fprop_global* p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(fprop_global* p, int periods) {
  u32 flags = arch_local_irq_save();
  s64 events = __percpu_counter_sum(&p->events);
  if (events <= 1) {
    arch_local_irq_restore(flags);
    return false;
  }
  write_seqcount_begin(&p->sequence);
  // A negative count is taken as a huge one: everything ages away.
  u32 shift = static_cast<u32>(periods);
  if (shift < 64) events -= events >> shift;
  // An addition rather than a set keeps the events counted meanwhile.
  __percpu_counter_add(&p->events, -events, percpu_counter_batch);
  p->period += shift;
  write_seqcount_end(&p->sequence);
  arch_local_irq_restore(flags);
  return true;
}

int fprop_local_init_single(fprop_local_single* pl) {
  pl->events = 0;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_single(fprop_local_single*) {}

void __fprop_inc_single(fprop_global* p, fprop_local_single* pl) {
  catch_up_single(p, pl);
  pl->events++;
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, u32* numerator, u32* denominator) {
  fraction(p, numerator, denominator, [p, pl]() -> u64 {
    catch_up_single(p, pl);
    return pl->events;
  });
}

int fprop_local_init_percpu(fprop_local_percpu* pl) {
  int error = percpu_counter_init(&pl->events, 0);
  if (error) return error;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu* pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl) {
  catch_up_percpu(p, pl);
  __percpu_counter_add(&pl->events, 1, local_batch());
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, u32* numerator, u32* denominator) {
  fraction(p, numerator, denominator, [p, pl]() -> u64 {
    catch_up_percpu(p, pl);
    s64 events = percpu_counter_read(&pl->events);
    return events > 0 ? static_cast<u64>(events) : 0;
  });
}

void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac) {
  if (static_cast<u32>(max_frac) < FPROP_FRAC_BASE) {
    u32 numerator, denominator;
    fprop_fraction_percpu(p, pl, &numerator, &denominator);
    if (numerator > ((u64{denominator} * static_cast<u32>(max_frac)) >> FPROP_FRAC_SHIFT)) return;
  } else {
    catch_up_percpu(p, pl);
  }
  __percpu_counter_add(&pl->events, 1, local_batch());
  percpu_counter_add(&p->events, 1);
}

}  // namespace zelvo
