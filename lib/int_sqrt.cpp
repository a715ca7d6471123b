// Integer square root, one result bit per round, without multiplication.
#include <zelvo/int_sqrt.h>

namespace zelvo {

u32 int_sqrt(u32 x) {
  if (x <= 1) return x;

  u32 m = 1u << 30;  // the largest power of four not above x
  while (m > x) m >>= 2;

  u32 y = 0;
  while (m != 0) {
    u32 b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

}  // namespace zelvo
