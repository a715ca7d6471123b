/* Deep and branching recursion: Fibonacci, Ackermann and the towers of
 * Hanoi. */
#include "rt.h"

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static unsigned ackermann(unsigned m, unsigned n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

static unsigned long long moves;

static void hanoi(int n, int from, int to, int via) {
  if (n == 0) return;
  hanoi(n - 1, from, via, to);
  moves += (unsigned)(from * 3 + to);
  hanoi(n - 1, via, to, from);
}

int main(void) {
  rt_puts("fib ");
  rt_putu(fib(24));
  rt_puts(" ack ");
  rt_putu(ackermann(2, 300));
  rt_putu(ackermann(3, 5));
  hanoi(16, 0, 2, 1);
  rt_puts(" hanoi ");
  rt_putu(moves);
  rt_nl();
  return 0;
}
