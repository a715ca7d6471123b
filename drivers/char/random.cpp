// The random generator's core: three pools of words stirred by a twisted
// feedback shift over fixed taps, an estimate of the entropy each holds,
// output hashed out of a pool with SHA-1 and folded to 10 bytes per pass,
// and the output pools reseeded from the input pool. Kernel callers get
// bytes from the non-blocking pool, UUIDs, and hashed integers for address
// randomisation.
#include <stdarg.h>

#include <asm/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/cryptohash.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/signal_types.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/utsname.h>
#include <asm/uaccess.h>

#include "random_internal.h"

namespace zelvo {

namespace {

constexpr int INPUT_POOL_WORDS = 128;
constexpr int OUTPUT_POOL_WORDS = 32;
constexpr int EXTRACT_SIZE = 10;
constexpr int MAX_RESEED_BYTES = 128;

const poolinfo poolinfo_table[] = {
    {INPUT_POOL_WORDS, {103, 76, 51, 25, 1}},
    {OUTPUT_POOL_WORDS, {26, 20, 14, 7, 1}},
};

u32 input_pool_data[INPUT_POOL_WORDS];
u32 blocking_pool_data[OUTPUT_POOL_WORDS];
u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

u32 rol32(u32 w, u32 shift) { return shift ? (w << shift) | (w >> (32 - shift)) : w; }

int pool_bits(const entropy_pool* r) { return r->shape->word_count * 32; }

// Swaps the estimate from orig to value; false when it changed meanwhile.
bool swap_bits(entropy_pool* r, s32 orig, s32 value) {
  auto* word = reinterpret_cast<volatile u32*>(&r->entropy_bits);
  return __cmpxchg_u32(word, static_cast<u32>(orig), static_cast<u32>(value)) == static_cast<u32>(orig);
}

void xfer_secondary_pool(entropy_pool* r, size_t nbytes) {
  if (!r->pull) return;
  s32 have = entropy_count(r);
  if (static_cast<u64>(have) >= static_cast<u64>(nbytes) * 8 || have >= pool_bits(r)) return;
  u32 tmp[MAX_RESEED_BYTES / 4];
  int rsvd = r->limit ? 0 : random_read_wakeup_thresh / 4;
  size_t want = nbytes > static_cast<size_t>(random_read_wakeup_thresh / 8) ? nbytes
                                                                            : random_read_wakeup_thresh / 8;
  int bytes = want > MAX_RESEED_BYTES ? MAX_RESEED_BYTES : static_cast<int>(want);
  DEBUG_ENT("going to reseed %s with %d bits (%zu of %d requested)\n", r->name, bytes * 8, nbytes * 8, have);
  bytes = static_cast<int>(extract_entropy(r->pull, tmp, static_cast<size_t>(bytes), random_read_wakeup_thresh / 8,
                                           rsvd));
  mix_pool_bytes(r, tmp, bytes);
  credit_entropy_bits(r, bytes * 8);
  memset(tmp, 0, sizeof tmp);
}

// Per-CPU state of get_random_int.
u32 get_random_int_hash[NR_CPUS][MD5_HASH_WORDS];
u32 random_int_secret[MD5_BLOCK_WORDS];

}  // namespace

const u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                            0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

int random_read_wakeup_thresh = 64;
int random_write_wakeup_thresh = 128;
waitqueue_head random_read_wait = {{}, {&random_read_wait.task_list, &random_read_wait.task_list}};
waitqueue_head random_write_wait = {{}, {&random_write_wait.task_list, &random_write_wait.task_list}};
fasync_struct* random_fasync_list;
bool random_debug;
module_param_named_full("random.debug", debug, random_debug, bool, 0644);

entropy_pool input_pool = {
    .shape = &poolinfo_table[0], .words = input_pool_data, .name = "input", .pull = nullptr, .limit = 1};
entropy_pool blocking_pool = {
    .shape = &poolinfo_table[1], .words = blocking_pool_data, .name = "blocking", .pull = &input_pool, .limit = 1};
entropy_pool nonblocking_pool = {.shape = &poolinfo_table[1],
                                 .words = nonblocking_pool_data,
                                 .name = "nonblocking",
                                 .pull = &input_pool,
                                 .limit = 0};

void random_debug_msg(const char* fmt, ...) {
  char msg[160];
  va_list args;
  va_start(args, fmt);
  vsnprintf(msg, sizeof msg, fmt, args);
  va_end(args);
  printk(KERN_DEBUG "random %04d %04d %04d: %s", input_pool.entropy_bits, blocking_pool.entropy_bits,
         nonblocking_pool.entropy_bits, msg);
}

void _mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32* out) {
  const u32 wordmask = static_cast<u32>(r->shape->word_count) - 1;
  const int* t = r->shape->taps;
  const auto* bytes = static_cast<const s8*>(in);
  u32* pool = r->words;
  u32 i = r->mix_index;
  u32 rot = r->mix_rotation;
  while (nbytes-- > 0) {
    u32 w = rol32(static_cast<u32>(static_cast<s32>(*bytes++)), rot & 31);
    i = (i - 1) & wordmask;
    w ^= pool[(i + t[0]) & wordmask] ^ pool[(i + t[1]) & wordmask] ^ pool[(i + t[2]) & wordmask] ^
         pool[(i + t[3]) & wordmask] ^ pool[(i + t[4]) & wordmask] ^ pool[i];
    pool[i] = (w >> 3) ^ twist_table[w & 7];
    rot += i ? 7 : 14;
  }
  r->mix_index = i;
  r->mix_rotation = rot;
  if (out)
    for (u32 j = 0; j < 16; ++j) out[j] = pool[(i - j) & wordmask];
}

void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes) {
  u32 flags = spin_lock_irqsave(&r->lock);
  _mix_pool_bytes(r, in, nbytes, nullptr);
  spin_unlock_irqrestore(&r->lock, flags);
}

void credit_entropy_bits(entropy_pool* r, int nbits) {
  if (!nbits) return;
  DEBUG_ENT("added %d entropy credits to %s\n", nbits, r->name);
  s32 orig, count;
  do {
    orig = entropy_count(r);
    count = orig + nbits;
    if (count < 0) {
      DEBUG_ENT("negative entropy/overflow\n");
      count = 0;
    } else if (count > pool_bits(r)) {
      count = pool_bits(r);
    }
  } while (!swap_bits(r, orig, count));
  // Both CPUs credit their interrupts here without the pool's lock: the
  // running total and the flag change atomically.
  if (!__atomic_load_n(&r->initialized, __ATOMIC_RELAXED) && nbits > 0) {
    if (__atomic_add_fetch(&r->credited_total, nbits, __ATOMIC_RELAXED) > 128)
      __atomic_store_n(&r->initialized, true, __ATOMIC_RELAXED);
  }
  if (r == &input_pool && count >= random_read_wakeup_thresh) {
    wake_up_interruptible(&random_read_wait);
    kill_fasync(&random_fasync_list, SIGIO, __SI_POLL | POLL_IN);
  }
}

size_t account(entropy_pool* r, size_t nbytes, int min, int reserved) {
  u32 flags = spin_lock_irqsave(&r->lock);
  BUG_ON(entropy_count(r) > pool_bits(r));
  DEBUG_ENT("trying to extract %zu bits from %s\n", nbytes * 8, r->name);
  s32 orig, count;
  bool debited = true;
  do {
    orig = count = entropy_count(r);
    s64 have = count / 8;
    if (have < min + reserved) {
      nbytes = 0;
      debited = false;
      break;
    }
    if (r->limit && static_cast<s64>(nbytes) + reserved >= have) nbytes = static_cast<size_t>(have - reserved);
    if (have >= static_cast<s64>(nbytes) + reserved) count -= static_cast<s32>(nbytes * 8);
    else count = 0;
  } while (!swap_bits(r, orig, count));
  if (debited && count < random_write_wakeup_thresh) {
    wake_up_interruptible(&random_write_wait);
    kill_fasync(&random_fasync_list, SIGIO, __SI_POLL | POLL_OUT);
  }
  DEBUG_ENT("debiting %zu entropy credits from %s%s\n", nbytes * 8, r->name, r->limit ? "" : " (unlimited)");
  spin_unlock_irqrestore(&r->lock, flags);
  return nbytes;
}

void extract_buf(entropy_pool* r, u8* out) {
  u32 hash[SHA_DIGEST_WORDS];
  u32 workspace[SHA_WORKSPACE_WORDS];
  u32 extract[16];
  sha_init(hash);
  u32 flags = spin_lock_irqsave(&r->lock);
  for (int i = 0; i < r->shape->word_count; i += 16)
    sha_transform(hash, reinterpret_cast<const char*>(&r->words[i]), workspace);
  // Feeding the hash back makes the next pass see a changed pool, so the
  // output cannot be run backwards from the pool's state.
  _mix_pool_bytes(r, hash, sizeof hash, extract);
  spin_unlock_irqrestore(&r->lock, flags);
  sha_transform(hash, reinterpret_cast<const char*>(extract), workspace);
  memset(extract, 0, sizeof extract);
  memset(workspace, 0, sizeof workspace);
  // Fold the hash in half so that the output does not reveal it whole.
  hash[0] ^= hash[3];
  hash[1] ^= hash[4];
  hash[2] ^= rol32(hash[2], 16);
  memcpy(out, hash, EXTRACT_SIZE);
  memset(hash, 0, sizeof hash);
}

ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserved) {
  u8 tmp[EXTRACT_SIZE];
  auto* out = static_cast<u8*>(buf);
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, min, reserved);
  ssize_t ret = 0;
  while (nbytes) {
    extract_buf(r, tmp);
    size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
    memcpy(out, tmp, i);
    nbytes -= i;
    out += i;
    ret += static_cast<ssize_t>(i);
  }
  memset(tmp, 0, sizeof tmp);
  return ret;
}

ssize_t extract_entropy_user(entropy_pool* r, u32 buf, size_t nbytes) {
  u8 tmp[EXTRACT_SIZE];
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, 0, 0);
  ssize_t ret = 0;
  while (nbytes) {
    if (need_resched()) {
      if (signal_pending(get_current())) {
        if (!ret) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    extract_buf(r, tmp);
    u32 i = nbytes < EXTRACT_SIZE ? static_cast<u32>(nbytes) : EXTRACT_SIZE;
    if (copy_to_user(buf, tmp, i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    buf += i;
    ret += i;
  }
  memset(tmp, 0, sizeof tmp);
  return ret;
}

void get_random_bytes(void* buf, int nbytes) {
  if (nbytes <= 0) return;
  extract_entropy(&nonblocking_pool, buf, static_cast<size_t>(nbytes), 0, 0);
}

void get_random_bytes_arch(void* buf, int nbytes) { get_random_bytes(buf, nbytes); }

void generate_random_uuid(u8 uuid_out[16]) {
  get_random_bytes(uuid_out, 16);
  uuid_out[6] = static_cast<u8>((uuid_out[6] & 0x0F) | 0x40);
  uuid_out[8] = static_cast<u8>((uuid_out[8] & 0x3F) | 0x80);
}

u32 get_random_int() {
  u32* hash = get_random_int_hash[smp_processor_id()];
  // The processor has no cycle counter to add.
  hash[0] += static_cast<u32>(get_current()->pid) + jiffies;
  md5_transform(hash, random_int_secret);
  return hash[0];
}

u32 randomize_range(u32 start, u32 end, u32 len) {
  if (end <= start + len) return 0;
  u32 range = end - len - start;
  return (start + get_random_int() % range + 4095) & ~4095u;
}

void init_std_data(entropy_pool* r) {
  r->entropy_bits = 0;
  r->credited_total = 0;
  r->last_data_init = 0;
  s64 now = ktime_tv64(ktime_get_real());
  mix_pool_bytes(r, &now, sizeof now);
  mix_pool_bytes(r, utsname(), sizeof(*utsname()));
}

int rand_initialize() {
  init_std_data(&input_pool);
  init_std_data(&blocking_pool);
  init_std_data(&nonblocking_pool);
  return 0;
}

namespace {

int random_int_secret_init() {
  get_random_bytes(random_int_secret, sizeof random_int_secret);
  return 0;
}

int rand_initcall() { return rand_initialize(); }
device_initcall(rand_initcall);
late_initcall(random_int_secret_init);

}  // namespace

}  // namespace zelvo
