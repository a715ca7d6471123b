/* 32-bit integer arithmetic: products, quotients, shifts and comparisons
 * over a stream of pseudo-random operands. */
#include "rt.h"

static unsigned state = 12345;

static unsigned next(void) {
  state = state * 1103515245u + 12345u;
  return state ^ (state >> 15);
}

int main(void) {
  unsigned sum = 0;
  unsigned ssum = 0;
  for (int i = 0; i < 2000; ++i) {
    unsigned a = next(), b = next() | 1;
    int sa = (int)a, sb = (int)b;
    if (sb == -1) sb = 3;
    sum += a * b + a / b + a % b + (a >> (b & 31)) + (a << (b & 15));
    ssum += (unsigned)(sa / sb) + (unsigned)(sa % sb) + (unsigned)(sa >> (b & 31)) + (unsigned)(sa < sb) + (a < b);
    long long wide = (long long)sa * sb;
    unsigned long long uwide = (unsigned long long)a * b;
    sum ^= (unsigned)(wide >> 32) + (unsigned)(uwide >> 32);
  }
  rt_puts("sum ");
  rt_putx(sum);
  rt_puts(" ssum ");
  rt_puti((int)ssum);
  rt_nl();
  return 0;
}
