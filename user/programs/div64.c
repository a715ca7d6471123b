/* 64-bit division and remainder, signed and unsigned, over a table of
 * operands with the interesting signs and magnitudes. */
#include "rt.h"

static const long long values[] = {
    0, 1, -1, 7, -7, 10, 1000000007, -1000000007, 0x7fffffffLL, -0x80000000LL, 0x100000000LL,
    0x123456789abcdefLL, -0x123456789abcdefLL, 0x7fffffffffffffffLL, -0x7fffffffffffffffLL - 1, 3000000000LL,
};

int main(void) {
  int n = sizeof values / sizeof values[0];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      long long a = values[i], b = values[j];
      if (b == 0 || (b == -1 && a == -0x7fffffffffffffffLL - 1)) continue;
      unsigned long long ua = (unsigned long long)a, ub = (unsigned long long)b;
      rt_puti(a / b);
      rt_puts(" ");
      rt_puti(a % b);
      rt_puts(" ");
      rt_putu(ua / ub);
      rt_puts(" ");
      rt_putu(ua % ub);
      rt_nl();
    }
  }
  return 0;
}
