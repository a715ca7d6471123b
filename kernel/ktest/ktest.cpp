// The kernel test framework: the registry, failure reports, and the entry
// through which the host runner starts the tests on the initial task's stack.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/config.h>
#include <zelvo/jiffies.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

#include "../sched/sched.h"

#include <asm/hosted_entry.h>
#include <asm/thread_info.h>
#include <zelvo/seam.h>

namespace zelvo::ktest {

namespace {

test_case* head;
test_case** tail = &head;
test_case* current;

// How far CPU cpu's timer wheel has processed beyond the current jiffy.
s32 wheel_lead(int cpu) {
  const tvec_base* base = tvec_base_of(cpu);
  // A CPU without a wheel of its own uses the boot CPU's.
  if (!base->tv1[0].next || (cpu && base == tvec_base_of(0))) return 0;
  s32 lead = static_cast<s32>(base->timer_jiffies - jiffies) - 1;
  return lead > 0 ? lead : 0;
}

// What a suite must leave as it found it, compared when its last test ends
// so that a leak is named at its source rather than where it bites.
struct held_state {
  u32 preempt;
  s32 lead[NR_CPUS];

  static held_state now() {
    held_state s{preempt_count(), {}};
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) s.lead[cpu] = wheel_lead(cpu);
    return s;
  }
};

// Kept out of run_from's frame, which stands below every test's frames.
[[gnu::noinline]] void check_left_behind(const char* suite, const held_state& before) {
  char what[160];
  auto report = [&](const char* text) {
    snprintf(what, sizeof(what), "suite %s left behind: %s", suite, text);
    zs_ktest_failure(__FILE__, __LINE__, what);
  };
  held_state after = held_state::now();
  char text[96];
  if (after.preempt != before.preempt) {
    snprintf(text, sizeof(text), "preempt count %#x, was %#x", after.preempt, before.preempt);
    report(text);
  }
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    // Jiffies set back behind a wheel that has processed them: nothing
    // queued since runs until the clock catches up again.
    if (after.lead[cpu] > before.lead[cpu]) {
      snprintf(text, sizeof(text), "jiffies %u set back %d behind CPU %d's timer wheel", static_cast<u32>(jiffies), after.lead[cpu],
               cpu);
      report(text);
    }
  }
}

// The word just above the test stack's thread_info: frames that reach it
// overwrite the record next (the board's stacks are 8 KB).
u32* test_stack_end() { return reinterpret_cast<u32*>(&init_thread_union->info + 1); }

void mark_test_stack_end() { *test_stack_end() = THREAD_STACK_END_MAGIC; }

void check_test_stack_end() {
  if (*test_stack_end() != THREAD_STACK_END_MAGIC)
    zs_ktest_failure(__FILE__, __LINE__, "the test overflowed its kernel stack");
}

// The test task goes back to what start-up leaves between tests: the CPU's
// current task, but not queued on the fair class. A test whose task slept
// (waiting for a kernel thread's creation, say) was queued when woken; the
// run-queue clock stands still in tests, so its virtual runtime never grew
// past that of any task created later, and the tests after it that run
// their threads by calling schedule() found their threads never ran.
void unqueue_test_task() {
  if (!scheduler_running) return;
  task_struct* me = get_current();
  rq* r = cpu_rq(smp_processor_id());
  if (r->curr != me) return;
  u32 flags = _raw_spin_lock_irqsave(&r->lock);
  if (me->on_rq && me->sched_class == &fair_sched_class) {
    deactivate_task(r, me, 0);
    me->on_rq = 0;
  }
  _raw_spin_unlock_irqrestore(&r->lock, flags);
}

// The next selected test after t, or null.
test_case* next_selected(test_case* t) {
  for (t = t->next; t; t = t->next)
    if (zs_ktest_selected(t->suite, t->name)) return t;
  return nullptr;
}

[[noreturn]] void run_from(test_case* first) {
  test_case* t = first;
  if (t && !zs_ktest_selected(t->suite, t->name)) t = next_selected(t);
  // A test that ends early skips the check of its suite.
  held_state suite_start = held_state::now();
  while (t) {
    current = t;
    zs_ktest_begin(t->suite, t->name);
    mark_test_stack_end();
    t->fn();
    check_test_stack_end();
    unqueue_test_task();
    test_case* next = next_selected(t);
    // The suite's last test answers for what the suite leaves behind.
    if (!next || !strings_equal(next->suite, t->suite)) {
      check_left_behind(t->suite, suite_start);
      suite_start = held_state::now();
    }
    zs_ktest_end();
    t = next;
  }
  report_leaks();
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
    record_leak_baseline();
  }
  if (u32 seed = zs_ktest_shuffle_seed()) {
    if (!shuffle_tests(&head, seed)) stop_run(__FILE__, __LINE__, "too many tests to shuffle");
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

void stop_run(const char* file, int line, const char* what) {
  zs_ktest_failure(file, line, what);
  zs_ktest_end();
  zs_ktest_done();
}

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
