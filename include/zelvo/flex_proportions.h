// Flexible proportions: which share of a stream of events belongs to each of
// many local counters, with every count halved at each new period so that
// old events fade. Local counters catch up with the periods lazily, when
// next touched.
#pragma once

#include <zelvo/percpu_counter.h>
#include <zelvo/seqlock.h>

namespace zelvo {

// Limits on a fraction are in units of 1/1024.
inline constexpr int FPROP_FRAC_SHIFT = 10;
inline constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

struct fprop_global {
  percpu_counter events;  // all events; never 0, so that a denominator exists
  u32 period;
  seqcount_t sequence;  // odd while a period is being declared
};

int fprop_global_init(fprop_global* p);
void fprop_global_destroy(fprop_global* p);
// Declares periods new periods; false when there was nothing to age. Callers
// never run two declarations at once.
bool fprop_new_period(fprop_global* p, int periods);

// A local counter updated in place.
struct fprop_local_single {
  u32 events;
  u32 period;  // the global period this counter has caught up with
  spinlock lock;
};

int fprop_local_init_single(fprop_local_single* pl);
void fprop_local_destroy_single(fprop_local_single* pl);
void __fprop_inc_single(fprop_global* p, fprop_local_single* pl);
void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, u32* numerator, u32* denominator);

// A local counter updated per CPU.
struct fprop_local_percpu {
  percpu_counter events;
  u32 period;
  spinlock lock;
};

int fprop_local_init_percpu(fprop_local_percpu* pl);
void fprop_local_destroy_percpu(fprop_local_percpu* pl);
void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, u32* numerator, u32* denominator);
// Counts the event only while the item's share is at most max_frac / 1024.
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac);

}  // namespace zelvo
