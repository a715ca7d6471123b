// The order of a shuffled run: suites in an order drawn from the seed, and
// the tests of each suite too, but for suites whose tests build on one
// another by design (KTEST_IN_ORDER). The same seed gives the same order in
// both builds, so a failing order replays from the seed the runner printed.
#include <zelvo/ktest.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo::ktest {

namespace {

in_order_suite* in_order_head;

// Every registered test, reordered here; the registry holds about 4,500.
constexpr u32 kMaxTests = 8192;
test_case* order[kMaxTests];

// FNV-1a of a name, mixed with the seed: a key that depends on the name
// only, not on where the test was registered.
u32 key_of(const char* name, u32 seed) {
  u32 h = 2166136261u ^ seed;
  for (; *name; ++name) h = (h ^ static_cast<u8>(*name)) * 16777619u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

bool in_order(const char* suite) {
  for (in_order_suite* s = in_order_head; s; s = s->next)
    if (strings_equal(s->suite, suite)) return true;
  return false;
}

struct sort_key {
  u32 suite;
  u32 test;
};

sort_key sort_key_of(const test_case* t, u32 index, u32 seed) {
  return {key_of(t->suite, seed), in_order(t->suite) ? index : key_of(t->name, seed ^ 0x9e3779b9u)};
}

// a before b: by the suite's key (ties between suites broken by name, so
// that a suite's tests stay together), then by the test's key.
bool before(const test_case* a, sort_key ka, const test_case* b, sort_key kb) {
  if (ka.suite != kb.suite) return ka.suite < kb.suite;
  if (int by_name = strcmp(a->suite, b->suite)) return by_name < 0;
  return ka.test < kb.test;
}

sort_key keys[kMaxTests];

}  // namespace

in_order_registrar::in_order_registrar(in_order_suite* s) {
  s->next = in_order_head;
  in_order_head = s;
}

bool shuffle_tests(test_case** head, u32 seed) {
  u32 n = 0;
  for (test_case* t = *head; t; t = t->next) {
    if (n == kMaxTests) return false;
    keys[n] = sort_key_of(t, n, seed);
    order[n++] = t;
  }
  // Insertion sort by binary search and a block move: the keys are random,
  // and n is a few thousand.
  for (u32 i = 1; i < n; ++i) {
    test_case* t = order[i];
    sort_key k = keys[i];
    u32 lo = 0, hi = i;
    while (lo < hi) {
      u32 mid = (lo + hi) / 2;
      if (before(t, k, order[mid], keys[mid])) hi = mid;
      else lo = mid + 1;
    }
    for (u32 j = i; j > lo; --j) {
      order[j] = order[j - 1];
      keys[j] = keys[j - 1];
    }
    order[lo] = t;
    keys[lo] = k;
  }
  test_case** link = head;
  for (u32 i = 0; i < n; ++i) {
    *link = order[i];
    link = &order[i]->next;
  }
  *link = nullptr;
  return true;
}

}  // namespace zelvo::ktest
