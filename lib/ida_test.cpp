#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct ida_fixture {
  ida map;
  ida_fixture() {
    idr_init_cache();
    ida_init(&map);
  }
  ~ida_fixture() {
    ida_destroy(&map);
    rcu_barrier();
  }
};

KTEST(ida, chunks_of_992_numbers) {
  ida_fixture f;
  int id = -1;
  KEXPECT_EQ(ida_get_new_above(&f.map, 991, &id), -EAGAIN);  // nothing reserved yet
  KEXPECT_EQ(ida_pre_get(&f.map, GFP_KERNEL), 1);
  KEXPECT_EQ(ida_get_new_above(&f.map, 991, &id), 0);
  KEXPECT_EQ(id, 991);
  KEXPECT_EQ(ida_get_new_above(&f.map, 991, &id), -EAGAIN);  // chunk 1 needs the spare bitmap
  KEXPECT_EQ(ida_pre_get(&f.map, GFP_KERNEL), 1);
  KEXPECT_EQ(ida_get_new_above(&f.map, 991, &id), 0);
  KEXPECT_EQ(id, 992);
  KEXPECT_EQ(f.map.idr.id_free_cnt, MAX_IDR_FREE - 1);  // refilled, then one given back

  u64 mark = ktest::log_mark();
  ida_remove(&f.map, 5);         // chunk 0 has a bitmap, bit clear
  ida_remove(&f.map, 992 * 40);  // no bitmap for that chunk
  ida_remove(&f.map, -3);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "ida_remove called for id=5 which is not allocated.\n") != nullptr);
  KEXPECT(strstr(log, "ida_remove called for id=39680 which is not allocated.\n") != nullptr);
  KEXPECT(strstr(log, "ida_remove called for id=-3 which is not allocated.\n") != nullptr);

  ida_remove(&f.map, 991);
  ida_remove(&f.map, 992);
  KEXPECT(f.map.idr.top == nullptr);
  KEXPECT(f.map.free_bitmap != nullptr);
}

KTEST(ida, simple_get_limits) {
  ida_fixture f;
  KEXPECT_EQ(ida_simple_get(&f.map, 0, 1, GFP_KERNEL), 0);
  KEXPECT_EQ(ida_simple_get(&f.map, 0, 1, GFP_KERNEL), -ENOSPC);
  KEXPECT_EQ(ida_simple_get(&f.map, 0, 0, GFP_KERNEL), 1);
  KEXPECT_EQ(ida_simple_get(&f.map, 3, 3, GFP_KERNEL), -ENOSPC);
  KEXPECT_EQ(ida_simple_get(&f.map, 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
  KEXPECT_EQ(ida_simple_get(&f.map, 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
  KEXPECT_EQ(ida_simple_get(&f.map, 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
  ida_simple_remove(&f.map, 0);
  KEXPECT_EQ(ida_simple_get(&f.map, 0, 0, GFP_KERNEL), 0);
}

// Random gets and removals over two ranges that span several chunks,
// checked against an array of the numbers in use.
KTEST(ida, random_changes_match_a_model) {
  struct range {
    int base, size;
  };
  static const range ranges[] = {{0, 3000}, {(1 << 24) - 1500, 3000}};
  constexpr int N = 6000;
  static bool used[N];
  memset(used, 0, sizeof(used));
  ida_fixture f;
  ktest::test_random rng{99};
  for (int step = 0; step < 30000; step++) {
    u32 r = rng.next(2);
    int first = r ? ranges[0].size : 0;
    const range& rg = ranges[r];
    int off = static_cast<int>(rng.next(static_cast<u32>(rg.size)));
    if (rng.next(5) < 3) {
      int lowest = -ENOSPC;
      for (int k = off; k < rg.size; k++)
        if (!used[first + k]) {
          lowest = rg.base + k;
          break;
        }
      int got = ida_simple_get(&f.map, rg.base + off, rg.base + rg.size, GFP_KERNEL);
      if (!KEXPECT_EQ(got, lowest)) return;
      if (got >= 0) used[first + got - rg.base] = true;
    } else if (used[first + off]) {
      ida_simple_remove(&f.map, rg.base + off);
      used[first + off] = false;
    }
    if (step % 1024 == 0) rcu_barrier();
  }
  // Every number in use is taken, every other one free: a get from each
  // free number returns it.
  for (int i = 0, first = 0; i < 2; first += ranges[i++].size)
    for (int k = 0; k < ranges[i].size; k += 7) {
      int id = ranges[i].base + k;
      int got = ida_simple_get(&f.map, id, id + 1, GFP_KERNEL);
      if (!KEXPECT_EQ(got, used[first + k] ? -ENOSPC : id)) return;
      if (got >= 0) ida_simple_remove(&f.map, id);
    }
}

}  // namespace
}  // namespace zelvo
