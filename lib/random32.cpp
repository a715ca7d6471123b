// The pseudo-random generator: L'Ecuyer's maximally equidistributed
// combined Tausworthe generator (taus88), one state per CPU for the shared
// stream, caller-owned states for private ones.
#include <zelvo/cpumask.h>
#include <zelvo/jiffies.h>
#include <zelvo/random.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

// The shared streams, one per CPU; all zero (every output 0) until seeded.
prandom_state net_rand_state[NR_CPUS];

// A seed word not above its component's bound would make the component
// decay to 0 for good, so it is moved above the bound.
u32 seed_rule(u32 x, u32 bound) { return x <= bound ? x + bound + 1 : x; }

void seed_state(prandom_state* st, u32 a, u32 b, u32 c) {
  st->s1 = seed_rule(a, 1);
  st->s2 = seed_rule(b, 7);
  st->s3 = seed_rule(c, 15);
}

u32 lcg(u32 x) { return x * 69069u; }

}  // namespace

u32 prandom_u32_state(prandom_state* state) {
  state->s1 = ((state->s1 & 0xFFFFFFFEu) << 12) ^ (((state->s1 << 13) ^ state->s1) >> 19);
  state->s2 = ((state->s2 & 0xFFFFFFF8u) << 4) ^ (((state->s2 << 2) ^ state->s2) >> 25);
  state->s3 = ((state->s3 & 0xFFFFFFF0u) << 17) ^ (((state->s3 << 3) ^ state->s3) >> 11);
  return state->s1 ^ state->s2 ^ state->s3;
}

void prandom_bytes_state(prandom_state* state, void* buf, int len) {
  u8* p = static_cast<u8*>(buf);
  for (; len >= 4; len -= 4) {
    u32 r = prandom_u32_state(state);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<u8>(r >> (8 * i));
  }
  if (len > 0) {
    u32 r = prandom_u32_state(state);
    for (int i = 0; i < len; ++i) *p++ = static_cast<u8>(r >> (8 * i));
  }
}

u32 prandom_u32() { return prandom_u32_state(&net_rand_state[smp_processor_id()]); }

void prandom_bytes(void* buf, int len) { prandom_bytes_state(&net_rand_state[smp_processor_id()], buf, len); }

void prandom_seed(u32 entropy) {
  int cpu;
  for_each_possible_cpu(cpu) {
    prandom_state* st = &net_rand_state[cpu];
    st->s1 = seed_rule(st->s1 ^ entropy, 1);
  }
}

int prandom_init() {
  int cpu;
  for_each_possible_cpu(cpu) {
    prandom_state* st = &net_rand_state[cpu];
    u32 s1 = seed_rule(lcg(static_cast<u32>(cpu) + jiffies), 1);
    u32 s2 = seed_rule(lcg(s1), 7);
    u32 s3 = seed_rule(lcg(s2), 15);
    seed_state(st, s1, s2, s3);
    // Warm up: the first outputs still show the simple seeding.
    for (int i = 0; i < 6; ++i) prandom_u32_state(st);
  }
  return 0;
}

int prandom_reseed() {
  int cpu;
  for_each_possible_cpu(cpu) {
    prandom_state* st = &net_rand_state[cpu];
    u32 seeds[3];
    get_random_bytes(seeds, sizeof(seeds));
    seed_state(st, seeds[0], seeds[1], seeds[2]);
    prandom_u32_state(st);
  }
  return 0;
}

}  // namespace zelvo
