#include <zelvo/bitmap.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

void* tag(int id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id) * 4 + 0x1000); }

struct idr_fixture {
  idr map;
  idr_fixture() {
    idr_init_cache();
    idr_init(&map);
  }
  ~idr_fixture() {
    idr_destroy(&map);
    rcu_barrier();
  }
};

// Checks a subtree: levels, prefixes, counts and full bits. Returns whether
// the whole subtree is full, or -1 on a violation.
int check_layer(const idr_layer* p, int level, s64 prefix) {
  if (p->layer != level || p->prefix != (prefix & ~s64{0x7fffffff} ? -1 : prefix)) return -1;
  int used = 0;
  for (int i = 0; i < IDR_SIZE; i++) {
    const idr_layer* child = p->ary[i];
    bool full_bit = test_bit(static_cast<u32>(i), p->bitmap);
    if (level == 0) {
      if (child && !full_bit) return -1;
      used += full_bit;
      continue;
    }
    if (!child) {
      if (full_bit) return -1;
      continue;
    }
    used++;
    int full = check_layer(child, level - 1, prefix + (s64{i} << (IDR_BITS * level)));
    if (full < 0 || full != full_bit) return -1;
  }
  if (used != p->count) return -1;
  return __bitmap_full(p->bitmap, IDR_SIZE);
}

bool idr_valid(const idr* map) {
  if (!map->top) return map->layers == 0;
  if (map->top->count == 0) return false;
  return check_layer(map->top, map->layers - 1, 0) >= 0;
}

KTEST(idr, allocates_lowest_free_and_reuses) {
  idr_fixture f;
  for (int i = 0; i < 3; i++) KEXPECT_EQ(idr_alloc(&f.map, tag(i), 0, 0, GFP_KERNEL), i);
  idr_remove(&f.map, 1);
  KEXPECT(idr_lookup(&f.map, 1) == nullptr);
  KEXPECT_EQ(idr_alloc(&f.map, tag(1), 0, 0, GFP_KERNEL), 1);
  KEXPECT(idr_lookup(&f.map, 2) == tag(2));

  KEXPECT_EQ(idr_alloc(&f.map, tag(5), 5, 6, GFP_KERNEL), 5);
  KEXPECT_EQ(idr_alloc(&f.map, tag(5), 5, 6, GFP_KERNEL), -ENOSPC);
  KEXPECT_EQ(idr_alloc(&f.map, tag(9), 9, 3, GFP_KERNEL), -ENOSPC);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(idr_alloc(&f.map, tag(0), -1, 0, GFP_KERNEL), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "WARNING") != nullptr);
  KEXPECT(idr_valid(&f.map));
}

KTEST(idr, grows_and_shrinks_levels) {
  idr_fixture f;
  KEXPECT_EQ(idr_alloc(&f.map, tag(300), 300, 0, GFP_KERNEL), 300);
  KEXPECT_EQ(f.map.layers, 2);
  for (int i = 0; i < 256; i++) KEXPECT_EQ(idr_alloc(&f.map, tag(i), 0, 0, GFP_KERNEL), i);
  KEXPECT(test_bit(0, f.map.top->bitmap));  // leaf 0 is full
  KEXPECT_EQ(idr_alloc(&f.map, tag(256), 0, 0, GFP_KERNEL), 256);
  idr_remove(&f.map, 17);
  KEXPECT(!test_bit(0, f.map.top->bitmap));
  KEXPECT(idr_valid(&f.map));

  idr_remove(&f.map, 256);
  idr_remove(&f.map, 300);
  KEXPECT_EQ(f.map.layers, 1);
  KEXPECT(idr_lookup(&f.map, 255) == tag(255));
  KEXPECT(idr_valid(&f.map));

  for (int i = 0; i < 256; i++) idr_remove(&f.map, i);  // 17 is gone: a warning
  KEXPECT(f.map.top == nullptr);
  KEXPECT_EQ(f.map.layers, 0);

  // Growing above a full leaf marks it full in the new top.
  for (int i = 0; i < 256; i++) idr_alloc(&f.map, tag(i), 0, 0, GFP_KERNEL);
  KEXPECT_EQ(idr_alloc(&f.map, tag(256), 256, 0, GFP_KERNEL), 256);
  KEXPECT(test_bit(0, f.map.top->bitmap));
  KEXPECT(idr_valid(&f.map));
  __idr_remove_all(&f.map);
  KEXPECT(f.map.top == nullptr && f.map.hint == nullptr);

  KEXPECT_EQ(idr_alloc(&f.map, tag(0x7fffffff), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
  KEXPECT_EQ(f.map.layers, 4);
  KEXPECT_EQ(idr_alloc(&f.map, tag(0), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
  KEXPECT(idr_replace(&f.map, tag(1), 0x7fffffff) == tag(0x7fffffff));
  KEXPECT(idr_lookup(&f.map, 0x7fffffff) == tag(1));
  KEXPECT(idr_valid(&f.map));
}

KTEST(idr, null_pointers_replace_and_errors) {
  idr_fixture f;
  KEXPECT_EQ(idr_alloc(&f.map, nullptr, 0, 0, GFP_KERNEL), 0);
  KEXPECT_EQ(idr_alloc(&f.map, tag(1), 0, 0, GFP_KERNEL), 1);
  KEXPECT(idr_lookup(&f.map, 0) == nullptr);
  int visited = 0;
  KEXPECT_EQ(idr_for_each(&f.map, [](int id, void* p, void* data) {
    *static_cast<int*>(data) += id + 1;
    return p == tag(id) ? 0 : -1;
  }, &visited), 0);
  KEXPECT_EQ(visited, 2);  // only id 1

  KEXPECT_EQ(PTR_ERR(idr_replace(&f.map, tag(7), 7)), -ENOENT);
  KEXPECT_EQ(PTR_ERR(idr_replace(&f.map, tag(7), 70000)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(idr_replace(&f.map, tag(7), -1)), -EINVAL);
  KEXPECT(idr_lookup(&f.map, 7) == nullptr);

  u64 mark = ktest::log_mark();
  idr_remove(&f.map, 0);  // allocated with a null pointer: silent
  KEXPECT_STREQ(ktest::log_since(mark), "");
  idr_remove(&f.map, 0);
  idr_remove(&f.map, 5000);  // beyond the tree: must not hit id 5000 % 256
  KEXPECT(strstr(ktest::log_since(mark), "idr_remove called for id=0 which is not allocated.\n") != nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "idr_remove called for id=5000 which is not allocated.\n") != nullptr);
  KEXPECT(idr_lookup(&f.map, 1) == tag(1));
}

KTEST(idr, removed_layers_outlive_readers_until_the_grace_period) {
  idr_fixture f;
  KEXPECT_EQ(idr_alloc(&f.map, tag(0), 0, 0, GFP_KERNEL), 0);
  KEXPECT_EQ(idr_alloc(&f.map, tag(300), 300, 0, GFP_KERNEL), 300);
  // A reader standing on the leaf of 300 when it is removed.
  idr_layer* leaf = rcu_dereference(f.map.top->ary[1]);
  idr_layer* old_top = f.map.top;
  idr_remove(&f.map, 300);
  KEXPECT(f.map.top != old_top);  // shrunk to the leaf of 0
  KEXPECT_EQ(f.map.layers, 1);
  // Still readable (the sanitizer build poisons freed objects): the leaf
  // says the slot is empty, the old top still leads to the live leaf.
  KEXPECT(leaf->ary[300 & IDR_MASK] == nullptr);
  KEXPECT(old_top->ary[0] == f.map.top);
  KEXPECT(idr_lookup(&f.map, 0) == tag(0));
  rcu_barrier();
  KEXPECT(idr_lookup(&f.map, 0) == tag(0));
}

KTEST(idr, get_next_from_unaligned_start) {
  idr_fixture f;
  const int ids[] = {3, 70000, 70001, 1 << 20};
  for (int id : ids) KEXPECT_EQ(idr_alloc(&f.map, tag(id), id, 0, GFP_KERNEL), id);
  const int starts[] = {0, 4, 70001, 70002, (1 << 20) + 1, -5};
  const int expect[] = {3, 70000, 70001, 1 << 20, -1, 3};
  for (int i = 0; i < 6; i++) {
    int id = starts[i];
    void* p = idr_get_next(&f.map, &id);
    if (expect[i] < 0) {
      KEXPECT(p == nullptr);
    } else {
      KEXPECT_EQ(id, expect[i]);
      KEXPECT(p == tag(expect[i]));
    }
  }
}

KTEST(idr, preload_and_two_step_allocation) {
  idr_fixture f;
  // The two-step interface takes layers only from the map's reserve.
  int id = -1;
  KEXPECT_EQ(__idr_get_new_above(&f.map, tag(40), 40, &id), -EAGAIN);
  KEXPECT_EQ(__idr_pre_get(&f.map, GFP_KERNEL), 1);
  KEXPECT_EQ(f.map.id_free_cnt, MAX_IDR_FREE);
  KEXPECT_EQ(__idr_get_new_above(&f.map, tag(40), 40, &id), 0);
  KEXPECT_EQ(id, 40);
  KEXPECT_EQ(__idr_get_new_above(&f.map, tag(1000), 1000, &id), 0);
  KEXPECT_EQ(id, 1000);
  KEXPECT_EQ(f.map.id_free_cnt, MAX_IDR_FREE - 3);

  idr_preload(GFP_KERNEL);
  KEXPECT_EQ(idr_alloc(&f.map, tag(1 << 24), 1 << 24, 0, GFP_ATOMIC), 1 << 24);
  KEXPECT(idr_lookup(&f.map, 1 << 24) == tag(1 << 24));
  KEXPECT(idr_lookup(&f.map, 40) == tag(40));
  KEXPECT(idr_valid(&f.map));
}

// Random allocations and removals over three ranges of ids, one of them
// across the 2^24 boundary (four levels), checked against an array of the
// ids in use: results, lookups, the walk and the tree's own invariants.
KTEST(idr, random_changes_match_a_model) {
  struct range {
    int base, size;
  };
  static const range ranges[] = {{0, 1024}, {65000, 1000}, {(1 << 24) - 1000, 2000}};
  constexpr int N = 4024;
  static bool used[N];
  memset(used, 0, sizeof(used));
  idr_fixture f;
  ktest::test_random rng{2024};
  int in_use = 0;
  for (int step = 0; step < 30000; step++) {
    u32 r = rng.next(3);
    int first = 0;
    for (u32 i = 0; i < r; i++) first += ranges[i].size;
    const range& rg = ranges[r];
    int off = static_cast<int>(rng.next(static_cast<u32>(rg.size)));
    if (rng.next(5) < 3) {
      int lowest = -ENOSPC;
      for (int k = off; k < rg.size; k++)
        if (!used[first + k]) {
          lowest = rg.base + k;
          break;
        }
      int got = idr_alloc(&f.map, tag(rg.base + off), rg.base + off, rg.base + rg.size, GFP_KERNEL);
      if (!KEXPECT_EQ(got, lowest)) return;
      if (got >= 0) {
        idr_replace(&f.map, tag(got), got);
        used[first + got - rg.base] = true;
        in_use++;
      }
    } else if (used[first + off]) {
      idr_remove(&f.map, rg.base + off);
      used[first + off] = false;
      in_use--;
    }
    if (step % 512 == 0) {
      if (!KEXPECT(idr_valid(&f.map))) return;
      rcu_barrier();
    }
  }
  KEXPECT(idr_valid(&f.map));
  int seen = 0;
  for (int i = 0, first = 0; i < 3; first += ranges[i++].size)
    for (int k = 0; k < ranges[i].size; k++) {
      void* want = used[first + k] ? tag(ranges[i].base + k) : nullptr;
      if (!KEXPECT(idr_lookup(&f.map, ranges[i].base + k) == want)) return;
    }
  idr_for_each(&f.map, [](int, void*, void* data) { return ++*static_cast<int*>(data), 0; }, &seen);
  KEXPECT_EQ(seen, in_use);
}

}  // namespace
}  // namespace zelvo
