// Kernel halves of the benchmarks borrow the kernel tests' helpers, which
// report failed checks through these: here a failure is printed under the
// benchmark's name (bench_report_name, defined by the includer) and fails
// the step it is in. Included by one source of each benchmark.
#pragma once

#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

extern const char bench_report_name[];

namespace ktest {
bool bench_step_failed;

void fail(const char* file, int line, const char* what) {
  printk(KERN_ERR "%s: %s:%d: %s\n", bench_report_name, file, line, what);
  bench_step_failed = true;
}
void fail_numbers(const char* file, int line, const char* a_text, const char* b_text, u64 a, u64 b, bool) {
  printk(KERN_ERR "%s: %s:%d: %s == %s: %llu, %llu\n", bench_report_name, file, line, a_text, b_text,
         static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  bench_step_failed = true;
}
void fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a, const char* b) {
  printk(KERN_ERR "%s: %s:%d: %s == %s: \"%s\", \"%s\"\n", bench_report_name, file, line, a_text, b_text, a, b);
  bench_step_failed = true;
}
bool strings_equal(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}
// A kernel thread that outlives its caller's wait leaves nothing sound to
// measure: the benchmark stops there.
void stop_run(const char* file, int line, const char* what) {
  printk(KERN_ERR "%s: %s:%d: %s\n", bench_report_name, file, line, what);
  __builtin_trap();
}
}  // namespace ktest

}  // namespace zelvo
