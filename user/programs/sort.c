/* Sorting: quicksort and insertion sort of the same pseudo-random array
 * must agree; prints a checksum of the sorted result. */
#include "rt.h"

#define N 3000

static int a[N], b[N];

static void quicksort(int* v, int lo, int hi) {
  while (lo < hi) {
    int p = v[(lo + hi) / 2], i = lo, j = hi;
    while (i <= j) {
      while (v[i] < p) ++i;
      while (v[j] > p) --j;
      if (i <= j) {
        int t = v[i];
        v[i++] = v[j];
        v[j--] = t;
      }
    }
    if (j - lo < hi - i) {
      quicksort(v, lo, j);
      lo = i;
    } else {
      quicksort(v, i, hi);
      hi = j;
    }
  }
}

static void insertion(int* v, int n) {
  for (int i = 1; i < n; ++i) {
    int x = v[i], j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

int main(void) {
  unsigned s = 99;
  for (int i = 0; i < N; ++i) {
    s = s * 1664525u + 1013904223u;
    a[i] = b[i] = (int)(s >> 8) - (1 << 23);
  }
  quicksort(a, 0, N - 1);
  insertion(b, N);
  unsigned sum = 0;
  int same = 1;
  for (int i = 0; i < N; ++i) {
    sum = sum * 17 + (unsigned)a[i];
    same &= a[i] == b[i];
    if (i && a[i - 1] > a[i]) same = 0;
  }
  rt_puts("sorted ");
  rt_putu(same);
  rt_puts(" ");
  rt_putx(sum);
  rt_puts(" ");
  rt_puti(a[0]);
  rt_puts(" ");
  rt_puti(a[N - 1]);
  rt_nl();
  return 0;
}
