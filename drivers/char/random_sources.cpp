// Entropy sources: the timing of input events, interrupts gathered per CPU
// into a small fast pool, and device-specific bytes mixed without credit.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/racy.h>
#include <zelvo/random.h>
#include <zelvo/smp.h>

#include "random_internal.h"
#include "random_sources.h"

namespace zelvo {

namespace {

// Above this estimate only every 4096th timing sample per CPU is used.
constexpr int TRICKLE_THRESH = (INPUT_POOL_BITS * 7) / 8;

int trickle_count[NR_CPUS];
timer_rand_state input_timer_state;
u8 last_input_value;

s32 abs32(s32 v) { return v < 0 ? -v : v; }

int fls32(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace

irq_fast_pool irq_randomness[NR_CPUS];

void add_timer_randomness(timer_rand_state* state, u32 num) {
  if (entropy_count(&input_pool) > TRICKLE_THRESH && (trickle_count[smp_processor_id()]++ & 0xfff)) return;
  struct {
    u32 jiffies;
    u32 cycles;  // no cycle counter on this processor
    u32 num;
  } sample = {jiffies, 0, num};
  mix_pool_bytes(&input_pool, &sample, sizeof sample);
  if (state->no_credit) return;
  s32 delta = static_cast<s32>(sample.jiffies - state->prev_jiffies);
  state->prev_jiffies = sample.jiffies;
  s32 delta2 = delta - state->prev_delta;
  state->prev_delta = delta;
  s32 delta3 = delta2 - state->prev_delta2;
  state->prev_delta2 = delta2;
  delta = abs32(delta);
  delta2 = abs32(delta2);
  delta3 = abs32(delta3);
  if (delta > delta2) delta = delta2;
  if (delta > delta3) delta = delta3;
  int bits = fls32(static_cast<u32>(delta) >> 1);
  credit_entropy_bits(&input_pool, bits < 11 ? bits : 11);
}

void add_input_randomness(u32 type, u32 code, u32 value) {
  if (static_cast<u8>(value) == last_input_value) return;
  last_input_value = static_cast<u8>(value);
  DEBUG_ENT("input event\n");
  add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void fast_mix(irq_fast_pool* f, const void* in, int nbytes) {
  const auto* bytes = static_cast<const s8*>(in);
  for (int n = 0; n < nbytes; ++n) {
    u32 r = f->rotation & 31;
    u32 b = static_cast<u32>(static_cast<s32>(bytes[n]));
    u32 w = (r ? (b << r) | (b >> (32 - r)) : b) ^ f->words[f->byte_count & 3] ^ f->words[(f->byte_count + 1) & 3];
    f->words[f->byte_count & 3] = (w >> 3) ^ twist_table[w & 7];
    f->rotation = static_cast<u8>(f->rotation + ((f->byte_count & 3) ? 7 : 14));
    ++f->byte_count;
  }
}

void add_interrupt_randomness(int irq, int irq_flags) {
  irq_fast_pool* fast = &irq_randomness[smp_processor_id()];
  u32 now = jiffies;
  u32 input[4];
  input[0] = now;  // cycle counter (none) XOR jiffies
  input[1] = static_cast<u32>(irq);
  input[2] = 0;
  input[3] = 0;
  if (pt_regs* regs = get_irq_regs()) input[2] = regs->cp0_epc;
  fast_mix(fast, input, sizeof input);
  if ((fast->byte_count & 1023) && static_cast<s32>(now - fast->last_spill) <= 1000) return;
  fast->last_spill = now;
  entropy_pool* r = racy_read(nonblocking_pool.initialized) ? &input_pool : &nonblocking_pool;
  // Under the pool's lock: the other CPU may be mixing into it or
  // extracting from it at the same moment.
  mix_pool_bytes(r, fast->words, sizeof fast->words);
  // Timer interrupts come in step with the clock: two in a row tell little.
  if (irq_flags & static_cast<int>(IRQF_TIMER)) {
    if (fast->last_was_timer) return;
    fast->last_was_timer = 1;
  } else {
    fast->last_was_timer = 0;
  }
  credit_entropy_bits(r, 1);
}

void add_device_randomness(const void* buf, u32 size) {
  u32 time = jiffies;
  mix_pool_bytes(&input_pool, buf, static_cast<int>(size));
  mix_pool_bytes(&input_pool, &time, sizeof time);
  mix_pool_bytes(&nonblocking_pool, buf, static_cast<int>(size));
  mix_pool_bytes(&nonblocking_pool, &time, sizeof time);
}

}  // namespace zelvo
