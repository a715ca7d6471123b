// The random generator's pools and their operations, shared by the pool
// core, the device files and the entropy sources (and their tests).
#pragma once

#include <zelvo/fcntl.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct poolinfo {
  int word_count;
  int taps[5];
};

struct entropy_pool {
  const poolinfo* shape;
  u32* words;
  const char* name;
  entropy_pool* pull;  // the pool this one reseeds from
  int limit;           // 1: never hand out more than the estimate allows
  spinlock lock;
  u32 mix_index;
  u32 mix_rotation;
  s32 entropy_bits;
  s32 credited_total;
  bool initialized;
  u8 last_data_init;
  u8 last_data[10];
};

extern entropy_pool input_pool;
extern entropy_pool blocking_pool;
extern entropy_pool nonblocking_pool;

extern const u32 twist_table[8];

extern int random_read_wakeup_thresh;
extern int random_write_wakeup_thresh;
extern waitqueue_head random_read_wait;
extern waitqueue_head random_write_wait;
extern fasync_struct* random_fasync_list;
extern bool random_debug;

// Debug messages, prefixed with the three pools' counts.
void random_debug_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define DEBUG_ENT(fmt, ...)                                       \
  do {                                                            \
    if (::zelvo::random_debug) ::zelvo::random_debug_msg(fmt, ##__VA_ARGS__); \
  } while (0)

// Mixes bytes into the pool; out (16 words), when given, receives the words
// around the new mix position. The caller holds the lock or accepts a
// lockless mix.
// The pool's estimate, which any CPU changes by compare-and-swap: read in
// one atomic load.
inline s32 entropy_count(const entropy_pool* r) { return __atomic_load_n(&r->entropy_bits, __ATOMIC_RELAXED); }
void _mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32* out);
void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes);
void credit_entropy_bits(entropy_pool* r, int nbits);
// The bytes that may be extracted, debited from the estimate.
size_t account(entropy_pool* r, size_t nbytes, int min, int reserved);
void extract_buf(entropy_pool* r, u8* out);
ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserved);
ssize_t extract_entropy_user(entropy_pool* r, u32 buf, size_t nbytes);
int rand_initialize();
void init_std_data(entropy_pool* r);
// Registers /proc/sys/kernel/random; its header, null when that failed.
struct ctl_table_header;
ctl_table_header* random_sysctl_init();

}  // namespace zelvo
