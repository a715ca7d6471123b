// Random numbers: the entropy pool's bytes, and a fast pseudo-random
// generator for spread rather than secrecy.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct file_operations;

// Fills count bytes from the non-blocking entropy pool; never waits.
void get_random_bytes(void* buf, int nbytes);
// The same: the processor has no random source of its own.
void get_random_bytes_arch(void* buf, int nbytes);
// A version-4 UUID from the non-blocking pool.
void generate_random_uuid(u8 uuid_out[16]);
// Hashed integers for address randomisation; a page-aligned address in
// [start, end - len), or 0 when the range is too small.
u32 get_random_int();
u32 randomize_range(u32 start, u32 end, u32 len);

// Entropy sources: device-specific bytes (no credit), input events, and
// every interrupt (irq_flags with 0x200 for the timer).
void add_device_randomness(const void* buf, u32 size);
void add_input_randomness(u32 type, u32 code, u32 value);
void add_interrupt_randomness(int irq, int irq_flags);

// The operations of /dev/random and /dev/urandom.
extern const file_operations random_fops;
extern const file_operations urandom_fops;

// ioctls of both devices.
inline constexpr u32 RNDGETENTCNT = 0x40045200;
inline constexpr u32 RNDADDTOENTCNT = 0x80045201;
inline constexpr u32 RNDADDENTROPY = 0x80085203;
inline constexpr u32 RNDZAPENTCNT = 0x20005204;
inline constexpr u32 RNDCLEARPOOL = 0x20005206;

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
