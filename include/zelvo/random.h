// Random numbers: the entropy pool's bytes, and a fast pseudo-random
// generator for spread rather than secrecy.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Fills count bytes from the non-blocking entropy pool; never waits.
void get_random_bytes(void* buf, int nbytes);

// One stream of the combined three-component Tausworthe generator (taus88).
// A component works only while its word is above its bound: 1 for s1, 7 for
// s2, 15 for s3.
struct prandom_state {
  u32 s1, s2, s3;
};

// Advances the state one step and returns s1 ^ s2 ^ s3 of the new state.
u32 prandom_u32_state(prandom_state* state);
// Fills len bytes from successive outputs, least significant byte first.
void prandom_bytes_state(prandom_state* state, void* buf, int len);

// The calling CPU's shared stream.
u32 prandom_u32();
void prandom_bytes(void* buf, int len);

// Stirs an entropy word into s1 of every possible CPU's state.
void prandom_seed(u32 entropy);
// Start-up calls: a weak seeding from the CPU number and the tick count at
// the core level, a reseeding from the entropy pool at the late level.
int prandom_init();
int prandom_reseed();

}  // namespace zelvo
