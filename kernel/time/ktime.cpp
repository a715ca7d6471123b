// Arithmetic on ktime values that does not fit inline: saturation and
// nanosecond counts of 64 bits.
#include <zelvo/ktime.h>
#include <zelvo/math64.h>

namespace zelvo {

namespace {
// Splits a nanosecond count into {seconds, nanoseconds}; the seconds are
// the quotient's low word.
ktime_t split_ns(u64 nsec, u64* quotient) {
  if (nsec < static_cast<u64>(NSEC_PER_SEC)) {
    *quotient = 0;
    return ktime_set(0, static_cast<s32>(nsec));
  }
  u64 q = nsec;
  u32 rem = __div64_32(&q, static_cast<u32>(NSEC_PER_SEC));
  *quotient = q;
  return ktime_set(static_cast<s32>(static_cast<u32>(q)), static_cast<s32>(rem));
}
}  // namespace

ktime_t ns_to_ktime(s64 ns) {
  s32 rem;
  s64 sec = div_s64_rem(ns, static_cast<s32>(NSEC_PER_SEC), &rem);
  if (rem < 0) {
    --sec;
    rem += static_cast<s32>(NSEC_PER_SEC);
  }
  return ktime_set(static_cast<s32>(sec), rem);
}

ktime_t ktime_add_safe(ktime_t a, ktime_t b) {
  ktime_t res = ktime_add(a, b);
  if (ktime_tv64(res) < 0 || ktime_tv64(res) < ktime_tv64(a) || ktime_tv64(res) < ktime_tv64(b))
    res = ktime_set(KTIME_SEC_MAX, 0);
  return res;
}

ktime_t ktime_add_ns(ktime_t kt, u64 nsec) {
  u64 q;
  ktime_t tmp = split_ns(nsec, &q);
  if (q > static_cast<u64>(KTIME_SEC_MAX)) return KTIME_MAX;
  return ktime_add(kt, tmp);
}

ktime_t ktime_sub_ns(ktime_t kt, u64 nsec) {
  u64 q;
  return ktime_sub(kt, split_ns(nsec, &q));
}

u64 ktime_divns(ktime_t kt, s64 div) {
  u64 dclc = static_cast<u64>(ktime_to_ns(kt));
  // Shift both until the divisor fits the 32-bit division.
  while (static_cast<u64>(div) >> 32) {
    div >>= 1;
    dclc >>= 1;
  }
  __div64_32(&dclc, static_cast<u32>(div));
  return dclc;
}

}  // namespace zelvo
