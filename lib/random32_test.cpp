// The pseudo-random generator and UUIDs.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/random.h>
#include <zelvo/uuid.h>

namespace zelvo {
namespace {

KTEST(prandom, taus88_sequence) {
  prandom_state st{12345, 12345, 12345};
  const u32 expected[] = {0x63608376, 0x38505a63, 0x1be5d6d9, 0x908880aa, 0x3b57b975};
  for (u32 e : expected) KEXPECT_EQ(prandom_u32_state(&st), e);
  KEXPECT_EQ(st.s1, 0x380c026du);
  KEXPECT_EQ(st.s2, 0x03800078u);
  KEXPECT_EQ(st.s3, 0x00dbbb60u);
}

KTEST(prandom, component_at_or_below_bound_dies) {
  prandom_state st{1, 7, 15};
  KEXPECT_EQ(prandom_u32_state(&st), 0u);
  KEXPECT_EQ(prandom_u32_state(&st), 0u);
}

KTEST(prandom, bytes_are_outputs_least_significant_first) {
  prandom_state a{12345, 12345, 12345}, b = a;
  u8 buf[6] = {0, 0, 0, 0, 0, 0xee};
  prandom_bytes_state(&a, buf, 5);
  u32 first = prandom_u32_state(&b), second = prandom_u32_state(&b);
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(buf[i], static_cast<u8>(first >> (8 * i)));
  KEXPECT_EQ(buf[4], static_cast<u8>(second));
  KEXPECT_EQ(buf[5], 0xee);
  KEXPECT_EQ(a.s1, b.s1);  // exactly two outputs drawn

  prandom_bytes_state(&a, buf, 0);
  prandom_bytes_state(&a, buf, -1);
  KEXPECT_EQ(a.s1, b.s1);
  KEXPECT_EQ(buf[0], static_cast<u8>(first));
}

// The shared stream after the weak seeding, and the seed rule at work: a
// seed word of 0 becomes 2, both from the seeding and from the stirring.
KTEST(prandom, seeding_and_stirring) {
  u32 saved = jiffies;
  jiffies = 1000;
  prandom_init();
  KEXPECT_EQ(prandom_u32(), 0xbbddd8abu);  // CPU 0 seeded from LCG(0 + 1000)

  prandom_init();
  prandom_seed(0x573bf4c0);  // CPU 0's s1 after the warm-up: s1 ^ entropy = 0
  KEXPECT_EQ(prandom_u32(), 0x0491fd9fu);

  jiffies = 0;  // LCG(0) = 0 is moved to 2
  prandom_init();
  KEXPECT_EQ(prandom_u32(), 0x3a09aef2u);
  jiffies = saved;
}

KTEST(uuid, version_and_variant_bits) {
  for (int i = 0; i < 8; ++i) {
    uuid_le le;
    uuid_be be;
    uuid_le_gen(&le);
    uuid_be_gen(&be);
    KEXPECT_EQ(le.b[7] >> 4, 4);
    KEXPECT_EQ(le.b[8] >> 6, 2);
    KEXPECT_EQ(be.b[6] >> 4, 4);
    KEXPECT_EQ(be.b[8] >> 6, 2);
  }
}

}  // namespace
}  // namespace zelvo
