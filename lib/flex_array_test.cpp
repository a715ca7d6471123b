// Flexible arrays and lock-less lists.
#include <zelvo/errno.h>
#include <zelvo/flex_array.h>
#include <zelvo/ktest.h>
#include <zelvo/llist.h>

namespace zelvo {
namespace {

bool bytes_are(const void* p, u8 value, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

KTEST(flex_array, capacity_limits) {
  struct {
    int size;
    unsigned int total;
    bool ok;
  } cases[] = {
      {4, 1020 * 1024, true}, {4, 1020 * 1024 + 1, false}, {4096, 1020, true}, {4096, 1021, false},
      {0, 0, true},           {0, 1, false},               {4097, 0, true},    {4097, 1, false},
      {-4, 1, false},
  };
  for (auto& c : cases) {
    flex_array* fa = flex_array_alloc(c.size, c.total, GFP_KERNEL);
    KEXPECT_EQ(fa != nullptr, c.ok);
    if (fa) flex_array_free(fa);
  }
}

KTEST(flex_array, base_storage) {
  // 1020 elements of 4 bytes fill the base exactly; no part is ever needed.
  flex_array* fa = flex_array_alloc(4, 1020, GFP_KERNEL);
  KASSERT(fa != nullptr);
  u32* e = static_cast<u32*>(flex_array_get(fa, 1019));
  KASSERT(e != nullptr);
  KEXPECT(bytes_are(e, FLEX_ARRAY_FREE, 4));
  u32 v = 0x12345678;
  KEXPECT_EQ(flex_array_put(fa, 1019, &v, GFP_KERNEL), 0);
  KEXPECT_EQ(*e, v);
  KEXPECT_EQ(flex_array_put(fa, 1020, &v, GFP_KERNEL), -ENOSPC);
  KEXPECT(flex_array_get(fa, 1020) == nullptr);
  KEXPECT_EQ(flex_array_clear(fa, 1019), 0);
  KEXPECT(bytes_are(e, FLEX_ARRAY_FREE, 4));
  KEXPECT_EQ(flex_array_shrink(fa), 0);
  flex_array_free(fa);

  fa = flex_array_alloc(4, 1020, GFP_KERNEL | __GFP_ZERO);
  KASSERT(fa != nullptr);
  KEXPECT(bytes_are(flex_array_get(fa, 7), 0, 4));
  flex_array_free(fa);
}

KTEST(flex_array, parts_appear_on_write_and_go_on_shrink) {
  // 1021 elements of 4 bytes need parts of 1024 elements each.
  flex_array* fa = flex_array_alloc(4, 3000, GFP_KERNEL);
  KASSERT(fa != nullptr);
  KEXPECT(flex_array_get(fa, 1500) == nullptr);
  KEXPECT_EQ(flex_array_clear(fa, 1500), -EINVAL);
  u32 v = 42;
  KEXPECT_EQ(flex_array_put(fa, 1500, &v, GFP_KERNEL), 0);
  KEXPECT_EQ(*static_cast<u32*>(flex_array_get(fa, 1500)), 42u);
  KEXPECT(bytes_are(flex_array_get(fa, 1024), FLEX_ARRAY_FREE, 4));  // same part, never written
  KEXPECT(flex_array_get(fa, 1023) == nullptr);                     // part 0 absent

  KEXPECT_EQ(flex_array_prealloc(fa, 0, 1024, GFP_KERNEL), 0);
  KEXPECT(flex_array_get(fa, 1023) != nullptr);
  KEXPECT(flex_array_get(fa, 2048) == nullptr);
  KEXPECT_EQ(flex_array_prealloc(fa, 2999, 2, GFP_KERNEL), -ENOSPC);
  KEXPECT_EQ(flex_array_prealloc(fa, 3000, 0, GFP_KERNEL), -ENOSPC);
  KEXPECT_EQ(flex_array_prealloc(fa, 5, 0xffffffffu, GFP_KERNEL), -ENOSPC);

  KEXPECT_EQ(flex_array_shrink(fa), 1);  // part 0: all free
  KEXPECT(flex_array_get(fa, 1023) == nullptr);
  KEXPECT_EQ(flex_array_clear(fa, 1500), 0);
  KEXPECT_EQ(flex_array_shrink(fa), 1);
  KEXPECT(flex_array_get(fa, 1500) == nullptr);

  // Pointers stored in elements.
  flex_array* ptrs = flex_array_alloc(sizeof(void*), 10, GFP_KERNEL);
  KASSERT(ptrs != nullptr);
  void* p = fa;
  KEXPECT_EQ(flex_array_put(ptrs, 3, &p, GFP_KERNEL), 0);
  KEXPECT(flex_array_get_ptr(ptrs, 3) == fa);
  KEXPECT(flex_array_get_ptr(ptrs, 10) == nullptr);
  flex_array_free(ptrs);

  flex_array_free_parts(fa);
  KEXPECT(flex_array_get(fa, 2000) == nullptr);
  flex_array_free(fa);
}

KTEST(flex_array, element_size_4096_one_per_part) {
  flex_array* fa = flex_array_alloc(4096, 1020, GFP_KERNEL | __GFP_ZERO);
  KASSERT(fa != nullptr);
  static u8 page_of_ones[4096];
  for (u8& b : page_of_ones) b = 1;
  KEXPECT_EQ(flex_array_put(fa, 1019, page_of_ones, GFP_KERNEL | __GFP_ZERO), 0);
  KEXPECT(bytes_are(flex_array_get(fa, 1019), 1, 4096));
  KEXPECT(flex_array_get(fa, 1018) == nullptr);
  KEXPECT_EQ(flex_array_clear(fa, 1019), 0);
  KEXPECT_EQ(flex_array_shrink(fa), 1);
  flex_array_free(fa);
}

KTEST(llist, push_and_pop) {
  llist_head head{nullptr};
  llist_node a, b, c;
  KEXPECT(llist_del_first(&head) == nullptr);
  KEXPECT(llist_add_batch(&a, &a, &head));  // was empty
  b.next = &c;
  KEXPECT(!llist_add_batch(&b, &c, &head));  // b, c pushed in front of a
  KEXPECT(llist_del_first(&head) == &b);
  KEXPECT(llist_del_first(&head) == &c);
  KEXPECT(llist_del_first(&head) == &a);
  KEXPECT(llist_del_first(&head) == nullptr);
}

}  // namespace
}  // namespace zelvo
