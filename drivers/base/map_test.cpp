// Device-number maps: the narrowest range serves a number, the latest of
// equal ranges first, and a failed probe leaves room for a narrower retry.
#include <zelvo/fs.h>
#include <zelvo/kobj_map.h>
#include <zelvo/kobject.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

kobject obj_a, obj_b, obj_c;
int base_calls;
struct kobj_map* retry_map;

kobject* base_probe(dev_t, int*, void*) {
  ++base_calls;
  return nullptr;
}
kobject* give_data(dev_t, int*, void* data) { return static_cast<kobject*>(data); }
int refuse(dev_t, void*) { return -1; }

// Stands for a probe that loads a driver which registers its own range.
kobject* register_then_fail(dev_t dev, int*, void*) {
  ++base_calls;
  kobj_map(retry_map, dev, 1, nullptr, give_data, nullptr, &obj_c);
  return nullptr;
}

struct map_fixture {
  mutex lock;
  struct kobj_map* map;
  explicit map_fixture(kobj_probe_t base = base_probe) : map(kobj_map_init(base, &lock)) { base_calls = 0; }
  kobject* lookup(dev_t dev, int* index = nullptr) {
    int i = -1;
    kobject* k = kobj_lookup(map, dev, &i);
    if (index) *index = i;
    return k;
  }
};

KTEST(kobj_map, narrowest_range_serves_and_unmap_restores_the_default) {
  map_fixture m;
  KASSERT(m.map != nullptr);
  KEXPECT(m.lookup(0) == nullptr);
  KEXPECT_EQ(base_calls, 0);  // number 0 is covered by nothing
  KEXPECT_EQ(kobj_map(m.map, MKDEV(5, 10), 20, nullptr, give_data, nullptr, &obj_a), 0);
  KEXPECT_EQ(kobj_map(m.map, MKDEV(5, 12), 2, nullptr, give_data, nullptr, &obj_b), 0);
  int index;
  KEXPECT(m.lookup(MKDEV(5, 13), &index) == &obj_b);
  KEXPECT_EQ(index, 1);
  KEXPECT(m.lookup(MKDEV(5, 29), &index) == &obj_a);
  KEXPECT_EQ(index, 19);
  KEXPECT(m.lookup(MKDEV(5, 30)) == nullptr);
  KEXPECT(m.lookup(MKDEV(5 + 255, 12)) == nullptr);  // same chain, other major
  kobj_unmap(m.map, MKDEV(5, 12), 3);                // not an exact match
  KEXPECT(m.lookup(MKDEV(5, 13)) == &obj_b);
  kobj_unmap(m.map, MKDEV(5, 12), 2);
  KEXPECT(m.lookup(MKDEV(5, 13)) == &obj_a);
  kobj_unmap(m.map, MKDEV(5, 10), 20);
  base_calls = 0;
  KEXPECT(m.lookup(MKDEV(5, 13)) == nullptr);
  KEXPECT_EQ(base_calls, 1);  // the default probe served, then nothing narrower
}

KTEST(kobj_map, equal_ranges_latest_first_and_lock_failure_skips) {
  map_fixture m;
  kobj_map(m.map, MKDEV(7, 0), 4, nullptr, give_data, nullptr, &obj_a);
  kobj_map(m.map, MKDEV(7, 0), 4, nullptr, give_data, nullptr, &obj_b);
  KEXPECT(m.lookup(MKDEV(7, 1)) == &obj_b);
  kobj_map(m.map, MKDEV(7, 0), 4, nullptr, give_data, refuse, &obj_c);
  // The refused record counts as the best so far: equal ranges do not retry.
  KEXPECT(m.lookup(MKDEV(7, 1)) == nullptr);
}

KTEST(kobj_map, range_over_two_majors_is_in_both_chains_until_one_unmap) {
  map_fixture m;
  dev_t first = MKDEV(8, MINORMASK - 1);
  KEXPECT_EQ(kobj_map(m.map, first, 4, nullptr, give_data, nullptr, &obj_a), 0);
  int index;
  KEXPECT(m.lookup(first, &index) == &obj_a);
  KEXPECT_EQ(index, 0);
  KEXPECT(m.lookup(MKDEV(9, 1), &index) == &obj_a);
  KEXPECT_EQ(index, 3);
  KEXPECT(m.lookup(MKDEV(9, 2)) == nullptr);
  kobj_unmap(m.map, first, 4);
  KEXPECT(m.lookup(first) == nullptr);
  KEXPECT(m.lookup(MKDEV(9, 1)) == nullptr);
}

KTEST(kobj_map, probe_that_registers_a_narrower_range_succeeds_on_retry) {
  map_fixture m(register_then_fail);
  retry_map = m.map;
  KEXPECT(m.lookup(MKDEV(12, 3)) == &obj_c);
  KEXPECT_EQ(base_calls, 1);
  kobj_unmap(m.map, MKDEV(12, 3), 1);
}

}  // namespace
}  // namespace zelvo
