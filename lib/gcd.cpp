// Euclid's algorithm.
#include <zelvo/gcd.h>

namespace zelvo {

u32 gcd(u32 a, u32 b) {
  if (a < b) {
    u32 t = a;
    a = b;
    b = t;
  }
  while (b != 0) {
    u32 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

u32 lcm(u32 a, u32 b) {
  if (a && b) return (a * b) / gcd(a, b);
  return b ? b : a;
}

}  // namespace zelvo
