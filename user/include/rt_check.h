/* Verdicts of the table-driven test programs: a failed check prints one
 * "FAIL" line and is counted, and a program's exit status is the count. */
#pragma once

#include <rt.h>

static int rt_failures;

/* A result against the value it should have. */
static inline void rt_expect_eq(const char* what, long got, long want) {
  if (got == want) return;
  rt_puts("FAIL ");
  rt_puts(what);
  rt_puts(": got ");
  rt_puti(got);
  rt_puts(" want ");
  rt_puti(want);
  rt_nl();
  rt_failures++;
}

/* A condition, with the value that explains a failure. */
static inline void rt_expect(int ok, const char* what, long long value) {
  if (ok) return;
  rt_failures++;
  rt_puts("FAIL ");
  rt_puts(what);
  rt_puts(" ");
  rt_puti(value);
  rt_nl();
}

static inline int rt_streq(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* A call of up to three arguments. */
static inline long rt_sys3(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
