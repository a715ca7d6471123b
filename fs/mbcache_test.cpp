// The metadata block cache: entries found by block and walked by key per
// device, refused twice, forgotten per device, and an entry unhashed while
// in use freed by its last holder.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mbcache.h>

namespace zelvo {
namespace {

// Two devices: only their addresses matter to the cache.
char dev_a_tag, dev_b_tag;
block_device* const dev_a = reinterpret_cast<block_device*>(&dev_a_tag);
block_device* const dev_b = reinterpret_cast<block_device*>(&dev_b_tag);

struct test_cache {
  mb_cache* c = mb_cache_create("test", 2);  // few buckets: chains of several entries
  ~test_cache() { mb_cache_destroy(c); }
  int add(block_device* dev, u64 block, u32 key) {
    mb_cache_entry* e = mb_cache_entry_alloc(c, GFP_KERNEL);
    if (!e) return -ENOMEM;
    int err = mb_cache_entry_insert(e, dev, block, key);
    if (err) mb_cache_entry_free(e);
    else mb_cache_entry_release(e);
    return err;
  }
  // The blocks of the key on the device, in walk order, as a bit set of
  // blocks below 32.
  u32 walk(block_device* dev, u32 key) {
    u32 seen = 0;
    for (mb_cache_entry* e = mb_cache_entry_find_first(c, dev, key); e; e = mb_cache_entry_find_next(e, dev, key)) {
      if (IS_ERR(e)) return ~0u;
      seen |= 1u << e->e_block;
    }
    return seen;
  }
};

KTEST(mbcache, entries_are_found_by_block_and_by_key_per_device) {
  test_cache t;
  KASSERT(t.c != nullptr);
  static const struct {
    block_device* dev;
    u64 block;
    u32 key;
    int result;
  } adds[] = {{dev_a, 1, 7, 0},      {dev_a, 2, 7, 0}, {dev_b, 1, 7, 0}, {dev_a, 3, 9, 0},
              {dev_a, 1, 9, -EBUSY}, {dev_a, 5, 7, 0}, {dev_b, 6, 9, 0}};
  for (const auto& a : adds) KEXPECT_EQ(t.add(a.dev, a.block, a.key), a.result);
  KEXPECT_EQ(t.walk(dev_a, 7), (1u << 1) | (1u << 2) | (1u << 5));
  KEXPECT_EQ(t.walk(dev_b, 7), 1u << 1);
  KEXPECT_EQ(t.walk(dev_a, 9), 1u << 3);
  KEXPECT_EQ(t.walk(dev_b, 8), 0u);

  mb_cache_entry* e = mb_cache_entry_get(t.c, dev_a, 1);
  KASSERT(e != nullptr);
  KEXPECT_EQ(e->e_key, 7u);
  KEXPECT_EQ(e->e_used, -1);
  mb_cache_entry_release(e);
  KEXPECT(mb_cache_entry_get(t.c, dev_a, 4) == nullptr);

  // Freed: gone by block and by key.
  e = mb_cache_entry_get(t.c, dev_a, 2);
  KASSERT(e != nullptr);
  mb_cache_entry_free(e);
  KEXPECT(mb_cache_entry_get(t.c, dev_a, 2) == nullptr);
  KEXPECT_EQ(t.walk(dev_a, 7), (1u << 1) | (1u << 5));

  // One device forgotten, the other kept.
  mb_cache_shrink(t.c, dev_a);
  KEXPECT_EQ(t.walk(dev_a, 7), 0u);
  KEXPECT_EQ(t.walk(dev_b, 7), 1u << 1);
  KEXPECT_EQ(t.c->c_entry_count, 2u);
  KEXPECT_EQ(t.add(dev_a, 1, 7), 0);
}

// An entry dropped from the tables while a walk holds it ends the walk
// with a request to restart, and lives until that holder lets it go.
KTEST(mbcache, an_entry_dropped_while_held_restarts_the_walk) {
  test_cache t;
  KASSERT(t.c != nullptr);
  KEXPECT_EQ(t.add(dev_a, 1, 7), 0);
  KEXPECT_EQ(t.add(dev_a, 2, 7), 0);
  mb_cache_entry* e = mb_cache_entry_find_first(t.c, dev_a, 7);
  KASSERT(e != nullptr && !IS_ERR(e));
  KEXPECT_EQ(e->e_used, 1);
  mb_cache_shrink(t.c, dev_a);
  KEXPECT_EQ(e->e_refcnt, 1u);
  mb_cache_entry* next = mb_cache_entry_find_next(e, dev_a, 7);
  KEXPECT_EQ(PTR_ERR(next), -EAGAIN);
  KEXPECT_EQ(t.walk(dev_a, 7), 0u);
}

}  // namespace
}  // namespace zelvo
