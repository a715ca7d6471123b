#include <zelvo/cpumask.h>
#include <zelvo/flex_proportions.h>
#include <zelvo/ktest.h>
#include <zelvo/percpu.h>
#include <zelvo/percpu_counter.h>

namespace zelvo {
namespace {

// Both CPUs possible and online for the test's duration.
struct two_cpus {
  bool was_online[NR_CPUS], was_possible[NR_CPUS];
  two_cpus() {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
      was_online[cpu] = cpu_online(cpu);
      was_possible[cpu] = cpu_possible(cpu);
      set_cpu_possible(cpu, true);
      set_cpu_online(cpu, true);
    }
  }
  ~two_cpus() {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
      set_cpu_online(cpu, was_online[cpu]);
      set_cpu_possible(cpu, was_possible[cpu]);
    }
  }
};

KTEST(percpu_counter, deltas_fold_at_the_batch) {
  two_cpus cpus;
  percpu_counter c;
  KASSERT_EQ(percpu_counter_init(&c, 0), 0);
  s32* delta = this_cpu_ptr(c.counters);
  __percpu_counter_add(&c, 31, 32);
  KEXPECT_EQ(percpu_counter_read(&c), 0);
  KEXPECT_EQ(*delta, 31);
  __percpu_counter_add(&c, 1, 32);
  KEXPECT_EQ(percpu_counter_read(&c), 32);
  KEXPECT_EQ(*delta, 0);
  __percpu_counter_add(&c, -32, 32);
  KEXPECT_EQ(percpu_counter_read(&c), 0);
  KEXPECT_EQ(*delta, 0);

  __percpu_counter_add(&c, -5, 32);
  *per_cpu_ptr(c.counters, 1 - smp_processor_id()) = 7;
  KEXPECT_EQ(percpu_counter_sum(&c), 2);
  KEXPECT_EQ(percpu_counter_read_positive(&c), 0);
  percpu_counter_set(&c, -9);
  KEXPECT_EQ(percpu_counter_sum(&c), -9);
  KEXPECT_EQ(percpu_counter_read_positive(&c), 0);
  KEXPECT_EQ(*per_cpu_ptr(c.counters, 0) | *per_cpu_ptr(c.counters, 1), 0);

  percpu_counter_destroy(&c);
  KEXPECT(c.counters == nullptr);
  percpu_counter_destroy(&c);
}

KTEST(percpu_counter, compare_sums_only_near_the_value) {
  two_cpus cpus;
  percpu_counter c;
  KASSERT_EQ(percpu_counter_init(&c, 1000), 0);
  // The exact value is 800; only the shared count is 1000.
  *per_cpu_ptr(c.counters, 1) = -200;
  KEXPECT_EQ(percpu_counter_compare(&c, 900), 1);   // 100 away: shared count decides
  KEXPECT_EQ(percpu_counter_compare(&c, 950), -1);  // within 2 x 32: exact sum
  *per_cpu_ptr(c.counters, 1) = 0;
  KEXPECT_EQ(percpu_counter_compare(&c, 1000), 0);
  KEXPECT_EQ(percpu_counter_compare(&c, 1100), -1);
  percpu_counter_destroy(&c);
}

struct fprop_fixture {
  two_cpus cpus;
  fprop_global g;
  fprop_fixture() { fprop_global_init(&g); }
  ~fprop_fixture() { fprop_global_destroy(&g); }
};

KTEST(fprop, new_period_halves_the_events) {
  fprop_fixture f;
  KEXPECT(!fprop_new_period(&f.g, 1));  // only the initial 1
  KEXPECT_EQ(f.g.period, 0u);
  percpu_counter_add(&f.g.events, 8);
  KEXPECT(fprop_new_period(&f.g, 1));
  KEXPECT_EQ(percpu_counter_sum(&f.g.events), 4);
  KEXPECT_EQ(f.g.period, 1u);
  KEXPECT_EQ(f.g.sequence.sequence % 2, 0u);
  percpu_counter_add(&f.g.events, 100);
  KEXPECT(fprop_new_period(&f.g, 64));
  KEXPECT_EQ(percpu_counter_sum(&f.g.events), 0);
  KEXPECT_EQ(f.g.period, 65u);
}

KTEST(fprop, single_counter_catches_up_and_stays_a_fraction) {
  fprop_fixture f;
  fprop_local_single a, b;
  fprop_local_init_single(&a);
  fprop_local_init_single(&b);
  for (int i = 0; i < 1000; i++) __fprop_inc_single(&f.g, &a);
  u32 num, den;
  fprop_fraction_single(&f.g, &b, &num, &den);
  KEXPECT(num == 0 && den > 900);  // the global count lags by up to a batch
  fprop_fraction_single(&f.g, &a, &num, &den);
  KEXPECT(num == 1000 && den == 1000);  // never above one

  KEXPECT(fprop_new_period(&f.g, 3));
  fprop_fraction_single(&f.g, &a, &num, &den);
  KEXPECT_EQ(num, 125u);
  KEXPECT(den >= num);

  a.events = 5000;  // more than the global count: the fraction is one
  fprop_fraction_single(&f.g, &a, &num, &den);
  KEXPECT(num == 5000 && den == 5000);

  __fprop_inc_single(&f.g, &b);
  KEXPECT(fprop_new_period(&f.g, 40));
  fprop_fraction_single(&f.g, &a, &num, &den);
  KEXPECT_EQ(num, 0u);
  KEXPECT_EQ(den, 1u);
}

KTEST(fprop, percpu_counter_limited_to_a_share) {
  fprop_fixture f;
  fprop_local_percpu a, b;
  KASSERT_EQ(fprop_local_init_percpu(&a), 0);
  KASSERT_EQ(fprop_local_init_percpu(&b), 0);
  // a may take at most half of the events.
  for (int i = 0; i < 200; i++) {
    __fprop_inc_percpu_max(&f.g, &a, FPROP_FRAC_BASE / 2);
    __fprop_inc_percpu(&f.g, &b);
  }
  s64 a_events = percpu_counter_sum(&a.events), all = percpu_counter_sum(&f.g.events);
  KEXPECT(a_events * 2 <= all + 2 * 16);  // the shared counts lag by a batch
  KEXPECT(a_events > 0);
  for (int i = 0; i < 100; i++) __fprop_inc_percpu_max(&f.g, &a, FPROP_FRAC_BASE);
  KEXPECT_EQ(percpu_counter_sum(&a.events), a_events + 100);

  // Catching up over three periods divides by eight.
  percpu_counter_set(&a.events, 800);
  KEXPECT(fprop_new_period(&f.g, 3));
  u32 num, den;
  fprop_fraction_percpu(&f.g, &a, &num, &den);
  KEXPECT_EQ(num, 100u);
  fprop_local_destroy_percpu(&a);
  fprop_local_destroy_percpu(&b);
}

}  // namespace
}  // namespace zelvo
