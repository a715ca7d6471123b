// The kernel's test framework: tests are kernel-world code beside what they
// test, run on a kernel stack on the simulated board by the host runner.
//
//   KTEST(strings, strlcpy_truncates) {
//     char buf[4];
//     KEXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
//     KEXPECT_STREQ(buf, "abc");
//   }
#pragma once

#include <zelvo/types.h>
#include <zelvo/utility.h>

namespace zelvo::ktest {

struct test_case {
  const char* suite;
  const char* name;
  void (*fn)();
  test_case* next;
};

// Adds a test to the list the runner walks (in registration order).
struct registrar {
  explicit registrar(test_case* c);
};

test_case* first_test();

// A suite whose tests build on one another by design: a shuffled run keeps
// its tests in registration order (the suite itself still moves).
struct in_order_suite {
  const char* suite;
  in_order_suite* next;
};
struct in_order_registrar {
  explicit in_order_registrar(in_order_suite* s);
};

// Reorders the list at *head for a shuffled run with this seed; false if
// it holds more tests than the shuffle can order (then left as it is).
bool shuffle_tests(test_case** head, u32 seed);

// Brings the memory manager up over test RAM before the first test.
void setup_memory();

// Runs the selected tests from the initial task's stack and ends the run.
[[noreturn]] void run_all_tests();

// The leak accounting of a run (leaks.cpp): what the kernel holds, counted
// before the first test; and after the last, what grew, printed by name
// (and failing the run when the runner asks for that).
void record_leak_baseline();
void report_leaks();

// Ends the running test from code that cannot return to it (a panic, a
// stopped CPU) and goes on with the next test on a fresh stack.
[[noreturn]] void end_current_test();

// Fails the running test and ends the whole run at once, for a fault
// after which no later test could be trusted.
[[noreturn]] void stop_run(const char* file, int line, const char* what);

void fail(const char* file, int line, const char* what);
void fail_numbers(const char* file, int line, const char* a_text, const char* b_text, u64 a, u64 b, bool is_signed);
void fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a, const char* b);
bool strings_equal(const char* a, const char* b);

// A small deterministic generator for randomised tests: the same seed gives
// the same sequence on every run and in both builds.
struct test_random {
  u32 seed;

  // A number in [0, n).
  u32 next(u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  }
};

template <typename T> constexpr bool is_signed_value() {
  if constexpr (__is_enum(T) || __is_pointer(T)) return false;
  else return T(-1) < T(0);
}

template <typename T> u64 as_u64(const T& v) {
  if constexpr (__is_pointer(T)) return reinterpret_cast<uintptr_t>(v);
  else if constexpr (__is_same(T, decltype(nullptr))) return 0;
  else return static_cast<u64>(v);
}

template <typename A, typename B>
bool expect_eq(const A& a, const B& b, const char* a_text, const char* b_text, const char* file, int line) {
  if (a == b) return true;
  fail_numbers(file, line, a_text, b_text, as_u64(a), as_u64(b), is_signed_value<A>());
  return false;
}

}  // namespace zelvo::ktest

#define KTEST_CONCAT2(a, b) a##b
#define KTEST_CONCAT(a, b) KTEST_CONCAT2(a, b)

#define KTEST(suite, name)                                                                       \
  static void ktest_fn_##suite##_##name();                                                       \
  static ::zelvo::ktest::test_case ktest_case_##suite##_##name{#suite, #name,                    \
                                                               ktest_fn_##suite##_##name, nullptr}; \
  static ::zelvo::ktest::registrar ktest_reg_##suite##_##name{&ktest_case_##suite##_##name};     \
  static void ktest_fn_##suite##_##name()

// Marks a suite whose tests must run in registration order (see
// in_order_suite); say in a comment beside it why they depend on each other.
#define KTEST_IN_ORDER(suite)                                                            \
  static ::zelvo::ktest::in_order_suite ktest_in_order_##suite{#suite, nullptr};         \
  static ::zelvo::ktest::in_order_registrar ktest_in_order_reg_##suite{&ktest_in_order_##suite}

#define KEXPECT(cond) \
  ((cond) ? true : (::zelvo::ktest::fail(__FILE__, __LINE__, "expected: " #cond), false))

#define KEXPECT_EQ(a, b) ::zelvo::ktest::expect_eq((a), (b), #a, #b, __FILE__, __LINE__)

#define KEXPECT_STREQ(a, b)                                                                        \
  (::zelvo::ktest::strings_equal((a), (b))                                                         \
       ? true                                                                                      \
       : (::zelvo::ktest::fail_strings(__FILE__, __LINE__, #a, #b, (a), (b)), false))

// The ASSERT forms end the test at a failure.
#define KASSERT(cond) \
  do {                \
    if (!KEXPECT(cond)) return; \
  } while (0)
#define KASSERT_EQ(a, b) \
  do {                   \
    if (!KEXPECT_EQ(a, b)) return; \
  } while (0)
