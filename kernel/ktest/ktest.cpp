// The kernel test framework: the registry, failure reports, and the entry
// through which the host runner starts the tests on the initial task's stack.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/rcupdate.h>

#include <asm/hosted_entry.h>
#include <asm/thread_info.h>
#include <zelvo/seam.h>

namespace zelvo::ktest {

namespace {

test_case* head;
test_case** tail = &head;
test_case* current;

[[noreturn]] void run_from(test_case* first) {
  for (test_case* t = first; t; t = t->next) {
    if (!zs_ktest_selected(t->suite, t->name)) continue;
    current = t;
    zs_ktest_begin(t->suite, t->name);
    t->fn();
    zs_ktest_end();
  }
  zs_ktest_done();
}

void run_rest() { run_from(current->next); }

}  // namespace

// Tests run with memory management and RCU up, over simulated RAM above the
// image, unless they test start-up code that comes before them.
void run_all_tests() {
  if (!zs_ktest_early()) {
    setup_memory();
    rcu_init();
  }
  run_from(head);
}

void end_current_test() {
  zs_ktest_end();
  // The abandoned frames' redzones must not haunt the frames built anew.
  zs_unpoison(init_thread_union.kaddr(), THREAD_SIZE);
  mips_enter_init_stack(run_rest);
}

registrar::registrar(test_case* c) {
  *tail = c;
  tail = &c->next;
}

test_case* first_test() { return head; }

void fail(const char* file, int line, const char* what) { zs_ktest_failure(file, line, what); }

void fail_numbers(const char* file, int line, const char* a_text, const char* b_text, u64 a, u64 b, bool is_signed) {
  char msg[512];
  if (is_signed)
    snprintf(msg, sizeof(msg), "expected %s == %s, got %lld and %lld (0x%llx, 0x%llx)", a_text, b_text,
             static_cast<long long>(a), static_cast<long long>(b), static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
  else
    snprintf(msg, sizeof(msg), "expected %s == %s, got %llu and %llu (0x%llx, 0x%llx)", a_text, b_text,
             static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
             static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  zs_ktest_failure(file, line, msg);
}

void fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a, const char* b) {
  char msg[512];
  snprintf(msg, sizeof(msg), "expected %s == %s, got \"%s\" and \"%s\"", a_text, b_text, a, b);
  zs_ktest_failure(file, line, msg);
}

bool strings_equal(const char* a, const char* b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace zelvo::ktest

#ifndef ZELVO_TARGET
extern "C" void ktest_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::ktest::run_all_tests);
}
#endif
