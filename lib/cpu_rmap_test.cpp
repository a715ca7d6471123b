#include <zelvo/cpu_rmap.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

cpumask mask_of(int cpu) {
  cpumask m{};
  if (cpu >= 0) m.bits[0] = 1u << cpu;
  return m;
}

// Both CPUs possible and online for the test's duration; the maps are put
// back afterwards.
struct two_online {
  cpumask possible = *cpu_possible_mask, online = *cpu_online_mask;
  int saved_ids = nr_cpu_ids;
  two_online() {
    for (int cpu = 0; cpu < 2; ++cpu) {
      set_cpu_possible(cpu, true);
      set_cpu_online(cpu, true);
    }
    nr_cpu_ids = 2;
  }
  ~two_online() {
    for (int cpu = 0; cpu < 2; ++cpu) {
      set_cpu_possible(cpu, cpumask_test_cpu(cpu, &possible));
      set_cpu_online(cpu, cpumask_test_cpu(cpu, &online));
    }
    nr_cpu_ids = saved_ids;
  }
};

void expect_near(cpu_rmap* m, int cpu, u16 index, u16 dist, int line) {
  if (m->near[cpu].index != index || m->near[cpu].dist != dist) {
    ktest::fail_numbers(__FILE__, line, "index/dist", "expected", u64{m->near[cpu].index} << 16 | m->near[cpu].dist,
                        u64{index} << 16 | dist, false);
  }
}
#define EXPECT_NEAR(m, cpu, index, dist) expect_near(m, cpu, index, dist, __LINE__)

KTEST(cpu_rmap, alloc_spreads_cpus_over_the_slots) {
  two_online online;
  cpu_rmap* m = alloc_cpu_rmap(3, GFP_KERNEL);
  KASSERT(m != nullptr);
  EXPECT_NEAR(m, 0, 0, CPU_RMAP_DIST_INF);
  EXPECT_NEAR(m, 1, 1, CPU_RMAP_DIST_INF);
  KEXPECT_EQ(m->size, 3u);
  KEXPECT_EQ(m->used, 0u);
  int a = 0, b = 0;
  KEXPECT_EQ(cpu_rmap_add(m, &a), 0);
  KEXPECT_EQ(cpu_rmap_add(m, &b), 1);
  KEXPECT(m->obj[1] == &b);
  KEXPECT_EQ(cpu_rmap_put(m), 1);

  KEXPECT(alloc_cpu_rmap(0x10000, GFP_KERNEL) == nullptr);
}

KTEST(cpu_rmap, update_moves_cpus_to_the_nearest_object) {
  two_online online;
  cpu_rmap* m = alloc_cpu_rmap(2, GFP_KERNEL);
  KASSERT(m != nullptr);

  cpumask cpu1 = mask_of(1);
  KEXPECT_EQ(cpu_rmap_update(m, 1, &cpu1), 0);
  EXPECT_NEAR(m, 1, 1, 0);
  EXPECT_NEAR(m, 0, 1, 3);  // only through "any online CPU"

  cpumask cpu0 = mask_of(0);
  cpu_rmap_update(m, 0, &cpu0);
  EXPECT_NEAR(m, 0, 0, 0);
  EXPECT_NEAR(m, 1, 1, 0);

  // Object 1 loses its CPUs: CPU 1 falls back to object 0.
  cpumask none = mask_of(-1);
  cpu_rmap_update(m, 1, &none);
  EXPECT_NEAR(m, 1, 0, 3);
  EXPECT_NEAR(m, 0, 0, 0);
  cpu_rmap_put(m);
}

KTEST(cpu_rmap, interrupts_hold_the_map_until_freed) {
  two_online online;
  cpu_rmap* m = alloc_cpu_rmap(3, GFP_KERNEL);
  KASSERT(m != nullptr);
  KASSERT_EQ(irq_cpu_rmap_add(m, 40), 0);
  KASSERT_EQ(irq_cpu_rmap_add(m, 41), 0);
  KEXPECT_EQ(atomic_read(&m->refcount.refcount), 3);

  // A line without a descriptor: refused, and its slot is not left behind.
  KEXPECT_EQ(irq_cpu_rmap_add(m, NR_IRQS), -EINVAL);
  KEXPECT_EQ(m->used, 2u);
  KEXPECT_EQ(atomic_read(&m->refcount.refcount), 3);

  // An affinity change of line 41 reaches its slot.
  irq_affinity_notifier* n = irq_affinity_notifier_of(41);
  KASSERT(n != nullptr);
  cpumask cpu0 = mask_of(0);
  n->notify(n, &cpu0);
  EXPECT_NEAR(m, 0, 1, 0);
  EXPECT_NEAR(m, 1, 1, 3);

  kref_get(&m->refcount);  // keep the map to look at it after the teardown
  free_irq_cpu_rmap(m);
  KEXPECT(irq_affinity_notifier_of(40) == nullptr);
  KEXPECT(irq_affinity_notifier_of(41) == nullptr);
  KEXPECT_EQ(atomic_read(&m->refcount.refcount), 1);
  KEXPECT_EQ(cpu_rmap_put(m), 1);

  free_irq_cpu_rmap(nullptr);
}

}  // namespace
}  // namespace zelvo
