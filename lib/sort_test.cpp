// Heap sort, list sort and binary search against simple references.
#include <zelvo/bsearch.h>
#include <zelvo/ktest.h>
#include <zelvo/list_sort.h>
#include <zelvo/sort.h>

namespace zelvo {
namespace {

u32 next_random(u32& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

int cmp_u32(const void* a, const void* b) {
  u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
  return x < y ? -1 : x > y;
}

// Counts swaps made through a caller's swap function.
int swaps;
void counting_swap(void* a, void* b, int size) {
  ++swaps;
  generic_swap(a, b, size);
}

// The reference: insertion sort.
void insertion_sort(u32* a, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && a[j - 1] > a[j]; --j) swap(a[j - 1], a[j]);
}

KTEST(sort, random_arrays_match_reference) {
  u32 state = 12345;
  u32 a[300], ref[300];
  const int lengths[] = {0, 1, 2, 3, 7, 64, 255, 300};
  for (int n : lengths) {
    for (int i = 0; i < n; ++i) ref[i] = a[i] = next_random(state) % (n / 2 + 1);  // with duplicates
    insertion_sort(ref, n);
    sort(a, n, sizeof(u32), cmp_u32, nullptr);
    bool same = true;
    for (int i = 0; i < n; ++i) same = same && a[i] == ref[i];
    KEXPECT(same);
  }
}

struct record {
  u16 key;
  u8 tag;
};
static_assert(sizeof(record) == 4);

struct wide {
  u32 key;
  u8 payload[9];
};

KTEST(sort, element_sizes_and_custom_swap) {
  wide w[50];
  u32 state = 99;
  for (auto& e : w) {
    e.key = next_random(state);
    for (auto& b : e.payload) b = static_cast<u8>(e.key);
  }
  swaps = 0;
  sort(w, 50, sizeof(wide), cmp_u32, counting_swap);
  KEXPECT(swaps > 0);
  bool ordered = true, intact = true;
  for (int i = 0; i < 50; ++i) {
    if (i) ordered = ordered && w[i - 1].key <= w[i].key;
    for (auto b : w[i].payload) intact = intact && b == static_cast<u8>(w[i].key);
  }
  KEXPECT(ordered);
  KEXPECT(intact);

  swaps = 0;
  u32 one = 5;
  sort(&one, 1, 4, cmp_u32, counting_swap);
  sort(nullptr, 0, 4, cmp_u32, counting_swap);
  KEXPECT_EQ(swaps, 0);
}

struct item {
  list_head link;
  int key;
  int order;  // position in the input
};

int cmp_items(void* priv, list_head* a, list_head* b) {
  ++*static_cast<int*>(priv);
  auto* x = reinterpret_cast<item*>(a);
  auto* y = reinterpret_cast<item*>(b);
  return x->key - y->key;
}

KTEST(list_sort, sorted_stable_and_relinked) {
  item items[257];
  u32 state = 777;
  const int lengths[] = {0, 1, 2, 5, 64, 257};
  for (int n : lengths) {
    list_head head;
    INIT_LIST_HEAD(&head);
    for (int i = 0; i < n; ++i) {
      items[i].key = static_cast<int>(next_random(state) % 8);
      items[i].order = i;
      list_add_tail(&items[i].link, &head);
    }
    int calls = 0;
    list_sort(&calls, &head, cmp_items);

    int count = 0;
    bool ordered = true, stable = true, linked = true;
    for (list_head* p = head.next; p != &head; p = p->next, ++count) {
      linked = linked && p->next->prev == p;
      if (p->prev == &head) continue;
      auto* prev = reinterpret_cast<item*>(p->prev);
      auto* cur = reinterpret_cast<item*>(p);
      ordered = ordered && prev->key <= cur->key;
      if (prev->key == cur->key) stable = stable && prev->order < cur->order;
    }
    KEXPECT_EQ(count, n);
    KEXPECT(ordered);
    KEXPECT(stable);
    KEXPECT(linked);
    KEXPECT(head.prev->next == &head);
  }
}

int cmp_key(const void* key, const void* element) { return cmp_u32(key, element); }

KTEST(bsearch, finds_present_keys_only) {
  u32 a[] = {2, 4, 4, 4, 9, 15, 0xfffffff0u};
  for (u32 i = 0; i < array_size(a); ++i) {
    auto* found = static_cast<u32*>(bsearch(&a[i], a, array_size(a), sizeof(u32), cmp_key));
    KASSERT(found != nullptr);
    KEXPECT_EQ(*found, a[i]);
  }
  u32 four = 4;
  KEXPECT(bsearch(&four, a, array_size(a), sizeof(u32), cmp_key) == &a[3]);  // the first one the halving hits
  const u32 absent[] = {0u, 3u, 10u, 0xffffffffu};
  for (u32 missing : absent)
    KEXPECT(bsearch(&missing, a, array_size(a), sizeof(u32), cmp_key) == nullptr);
  KEXPECT(bsearch(&four, nullptr, 0, sizeof(u32), cmp_key) == nullptr);
}

}  // namespace
}  // namespace zelvo
