// The random generator's pools: mixing and extraction against values from a
// separate model of the arithmetic, the entropy estimate's bounds and
// hand-over between pools, and the kernel-side outputs.
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

#include "random_internal.h"
#include "random_sources.h"

namespace zelvo {
namespace {

// A pool of the same shape as a real one, with words of its own.
struct scratch_pool {
  u32 words[128] = {};
  entropy_pool pool;
  explicit scratch_pool(const entropy_pool& like) : pool{.shape = like.shape, .words = words, .name = "scratch", .pull = nullptr, .limit = 1} {}
};

// The expected values were computed by an independent model of the mixing
// and extraction steps (a few lines of another language), not by this code.
KTEST(random, mixing_and_extraction_match_the_model) {
  scratch_pool in(input_pool);
  u8 data[89];
  for (int i = 0; i < 86; ++i) data[i] = static_cast<u8>(3 * i);
  data[86] = 0x80, data[87] = 0xff, data[88] = 0x7f;  // sign-extended bytes
  mix_pool_bytes(&in.pool, data, sizeof data);
  KEXPECT_EQ(in.pool.mix_index, 39u);
  KEXPECT_EQ(in.pool.mix_rotation, 623u);
  struct {
    int index;
    u32 word;
  } words[] = {{39, 0x8b16e17b}, {40, 0x578be956}, {64, 0xe9c0db71}, {100, 0xb898ef67}, {126, 0x30}, {127, 0}};
  for (const auto& w : words) KEXPECT_EQ(in.words[w.index], w.word);

  scratch_pool out(nonblocking_pool);
  const char text[] = "zelvo output pool fixture";
  mix_pool_bytes(&out.pool, text, sizeof text - 1);
  KEXPECT_EQ(out.pool.mix_index, 7u);
  KEXPECT_EQ(out.pool.mix_rotation, 175u);
  const u8 first[10] = {0x57, 0x54, 0x29, 0xd6, 0x3e, 0x25, 0x61, 0xf8, 0x58, 0xb3};
  const u8 second[10] = {0x0a, 0x23, 0x56, 0x57, 0xde, 0xab, 0x4a, 0xf0, 0x5c, 0x74};
  u8 got[10];
  extract_buf(&out.pool, got);
  KEXPECT_EQ(memcmp(got, first, 10), 0);
  extract_buf(&out.pool, got);
  KEXPECT_EQ(memcmp(got, second, 10), 0);
  KEXPECT_EQ(out.pool.mix_index, 31u);
  KEXPECT_EQ(out.words[0], 0xeb294e08u);
}

KTEST(random, credits_are_bounded_and_initialise_a_pool_past_128_bits) {
  scratch_pool s(input_pool);
  struct {
    s32 start;
    int credit;
    s32 expect;
  } cases[] = {{0, 5000, 4096}, {50, -100, 0}, {4000, 96, 4096}, {10, 0, 10}, {10, -10, 0}};
  for (const auto& c : cases) {
    s.pool.entropy_bits = c.start;
    credit_entropy_bits(&s.pool, c.credit);
    KEXPECT_EQ(s.pool.entropy_bits, c.expect);
  }
  struct {
    int credits[2];
    bool initialised;
  } totals[] = {{{100, 40}, true}, {{128, 0}, false}, {{100, -50}, false}, {{129, 0}, true}};
  for (const auto& t : totals) {
    scratch_pool p(nonblocking_pool);
    for (int c : t.credits) credit_entropy_bits(&p.pool, c);
    KEXPECT_EQ(p.pool.initialized, t.initialised);
  }
}

KTEST(random, output_pools_reseed_only_what_the_input_estimate_allows) {
  struct {
    s32 input_bits;
    size_t asked;
    ssize_t got;
  } cases[] = {
      {80, 512, 10},  // 10 bytes move over, and come out
      {56, 512, 0},   // below the 8-byte minimum of a reseed: nothing moves
      {4096, 5, 5},
  };
  u8 buf[512];
  for (const auto& c : cases) {
    input_pool.entropy_bits = c.input_bits;
    blocking_pool.entropy_bits = 0;
    KEXPECT_EQ(extract_entropy(&blocking_pool, buf, c.asked, 0, 0), c.got);
    if (c.got == 10) {
      KEXPECT_EQ(input_pool.entropy_bits, 0);
      KEXPECT_EQ(blocking_pool.entropy_bits, 0);
    }
    if (!c.got) KEXPECT_EQ(input_pool.entropy_bits, 56);
  }
  // The kernel's own bytes come whatever the estimate, leaving it at 0.
  input_pool.entropy_bits = 0;
  nonblocking_pool.entropy_bits = 24;
  memset(buf, 0xee, sizeof buf);
  get_random_bytes(buf, 43);
  KEXPECT_EQ(buf[43], 0xee);
  int zeros = 0;
  for (int i = 0; i < 43; ++i) zeros += !buf[i];
  KEXPECT(zeros < 8);
  KEXPECT_EQ(nonblocking_pool.entropy_bits, 0);
}

KTEST(random, uuids_and_integers) {
  for (int i = 0; i < 16; ++i) {
    u8 u[16];
    generate_random_uuid(u);
    KEXPECT_EQ(u[6] >> 4, 4);
    KEXPECT_EQ(u[8] >> 6, 2);
  }
  KEXPECT_EQ(randomize_range(0x10000, 0x20000, 0x10000), 0u);
  for (int i = 0; i < 16; ++i) {
    u32 a = randomize_range(0x400000, 0x800000, 0x1000);
    KEXPECT_EQ(a & 4095, 0u);
    KEXPECT(a >= 0x400000 && a < 0x800000);
  }
  KEXPECT(get_random_int() != get_random_int());
}

KTEST(random, interrupt_spills_change_target_and_timer_runs_credit_once) {
  irq_fast_pool& fast = irq_randomness[0];
  fast = {};
  fast.last_spill = jiffies;  // no spill for time alone
  nonblocking_pool.initialized = false;
  nonblocking_pool.credited_total = 0;
  nonblocking_pool.entropy_bits = 0;
  input_pool.entropy_bits = 0;
  // 63 interrupts only mix; the 64th spills into the non-blocking pool.
  for (int i = 0; i < 63; ++i) add_interrupt_randomness(5, 0);
  KEXPECT_EQ(nonblocking_pool.entropy_bits, 0);
  add_interrupt_randomness(5, 0);
  KEXPECT_EQ(nonblocking_pool.entropy_bits, 1);
  // Two timer spills in a row: the second credits nothing.
  for (int spill = 0; spill < 2; ++spill)
    for (int i = 0; i < 64; ++i) add_interrupt_randomness(7, IRQF_TIMER);
  KEXPECT_EQ(nonblocking_pool.entropy_bits, 2);
  // Once the non-blocking pool is initialised, spills feed the input pool.
  credit_entropy_bits(&nonblocking_pool, 200);
  s32 before = nonblocking_pool.entropy_bits;
  for (int i = 0; i < 64; ++i) add_interrupt_randomness(5, 0);
  KEXPECT_EQ(nonblocking_pool.entropy_bits, before);
  KEXPECT_EQ(input_pool.entropy_bits, 1);
}

KTEST(random, input_events_repeating_a_value_add_nothing) {
  input_pool.entropy_bits = 0;
  // Every delivered input event goes through here: start from a known last
  // value, not from whatever an earlier test's device sent.
  add_input_randomness(1, 30, 0x7f);
  u32 index = input_pool.mix_index;
  add_input_randomness(1, 30, 0x101);
  u32 after_first = input_pool.mix_index;
  KEXPECT(after_first != index);
  add_input_randomness(1, 30, 0x001);  // the same low 8 bits
  KEXPECT_EQ(input_pool.mix_index, after_first);
  add_input_randomness(1, 30, 0x002);
  KEXPECT(input_pool.mix_index != after_first);
}

}  // namespace
}  // namespace zelvo
