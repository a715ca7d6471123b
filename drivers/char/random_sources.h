// The state of the entropy sources, for their tests.
#pragma once

#include <zelvo/config.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int INPUT_POOL_BITS = 128 * 32;

// The timing history of one event source.
struct timer_rand_state {
  u32 prev_jiffies;
  s32 prev_delta;
  s32 prev_delta2;
  bool no_credit;
};

// Each CPU's interrupt samples, spilled into a pool now and then.
struct irq_fast_pool {
  u32 words[4];
  u32 last_spill;
  u16 byte_count;
  u8 rotation;
  u8 last_was_timer;
};

extern irq_fast_pool irq_randomness[NR_CPUS];

// Mixes a timing sample into the input pool and credits what its deltas
// are worth.
void add_timer_randomness(timer_rand_state* state, u32 num);
void fast_mix(irq_fast_pool* f, const void* in, int nbytes);

}  // namespace zelvo
