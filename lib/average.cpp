#include <zelvo/average.h>
#include <zelvo/bug.h>

namespace zelvo {

namespace {

bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// floor(log2(n)); 0 for 0.
u32 ilog2(unsigned long n) {
  u32 log = 0;
  while (n >>= 1) ++log;
  return log;
}

// v << s in 32 bits, where a shift of 32 or more leaves nothing.
u32 shift_left(u32 v, u32 s) { return s < 32 ? v << s : 0; }
u32 shift_right(u32 v, u32 s) { return s < 32 ? v >> s : 0; }

}  // namespace

void ewma_init(ewma* avg, unsigned long factor, unsigned long weight) {
  WARN_ON(!is_power_of_2(weight) || !is_power_of_2(factor));
  avg->weight = ilog2(weight);
  avg->factor = ilog2(factor);
  avg->internal = 0;
}

ewma* ewma_add(ewma* avg, u32 val) {
  u32 a = avg->internal;
  u32 scaled = shift_left(val, avg->factor);
  avg->internal = a ? shift_right(shift_left(a, avg->weight) - a + scaled, avg->weight) : scaled;
  return avg;
}

}  // namespace zelvo
