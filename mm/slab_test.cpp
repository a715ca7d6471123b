// Object caches and the kmalloc classes.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(slab, kmalloc_classes_geometry) {
  struct {
    size_t size;
    u32 buffer_size;
    u32 objs;
    u32 order;
    bool off_slab;
  } cases[] = {
      {32, 128, 30, 0, false},   {100, 128, 30, 0, false},  {192, 256, 15, 0, false},
      {512, 512, 8, 0, true},    {1024, 1024, 4, 0, true},  {4096, 4096, 1, 0, true},
      {8192, 8192, 1, 1, true},  {4194304, 4194304, 1, 10, true},
  };
  for (auto& c : cases) {
    kmem_cache* k = static_cast<kmem_cache*>(nullptr);
    for (auto& cs : malloc_sizes)
      if (cs.cs_size >= c.size) {
        k = cs.cs_cachep;
        break;
      }
    KASSERT(k != nullptr);
    KEXPECT_EQ(k->buffer_size, c.buffer_size);
    KEXPECT_EQ(k->objs_per_slab, c.objs);
    KEXPECT_EQ(k->gfp_order, c.order);
    KEXPECT_EQ((k->flags & CFLGS_OFF_SLAB) != 0, c.off_slab);
  }
  KEXPECT_EQ(malloc_sizes[4].cs_cachep->colour, 1u);
  KEXPECT_EQ(malloc_sizes[4].cs_cachep->colour_off, 128u);
}

KTEST(slab, kmalloc_edges) {
  KEXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  kzfree(ZERO_SIZE_PTR);
  KEXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
  KEXPECT(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL) == nullptr);
  void* big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  KEXPECT(big != nullptr);
  kfree(big);
  void* p = kmalloc(40, GFP_KERNEL);
  KASSERT(p != nullptr);
  KEXPECT_EQ(ksize(p), 64u);
  memset(p, 'x', 40);
  void* q = krealloc(p, 60, GFP_KERNEL);
  KEXPECT_EQ(q, p);  // fits in the class already
  q = krealloc(p, 200, GFP_KERNEL);
  KASSERT(q != nullptr);
  KEXPECT_EQ(static_cast<char*>(q)[39], 'x');
  KEXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
}

KTEST(slab, alignment_rules) {
  KEXPECT_EQ(calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 10), 16u);
  KEXPECT_EQ(calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 100), 32u);
  KEXPECT_EQ(calculate_alignment(0, 0, 100), 8u);
  KEXPECT_EQ(calculate_alignment(0, 64, 100), 64u);
}

int ctor_calls;
void count_ctor(void* obj) {
  ++ctor_calls;
  memset(obj, 0xAB, 24);
}

KTEST(slab, private_cache_life_cycle) {
  ctor_calls = 0;
  kmem_cache* c = kmem_cache_create("test_objects", 20, 0, 0, count_ctor);
  KASSERT(c != nullptr);
  KEXPECT_EQ(c->buffer_size, 24u);
  void* objs[200];
  for (auto& o : objs) {
    o = kmem_cache_alloc(c, GFP_KERNEL);
    KASSERT(o != nullptr);
  }
  KEXPECT(ctor_calls >= 200);
  KEXPECT_EQ(static_cast<u8*>(objs[0])[0], 0xAB);
  // Zeroing clears the object size only, not the slot's padding.
  void* z = kmem_cache_zalloc(c, GFP_KERNEL);
  KASSERT(z != nullptr);
  KEXPECT_EQ(static_cast<u8*>(z)[19], 0);
  kmem_cache_free(c, z);
  for (int i = 0; i < 200; ++i)
    for (int j = i + 1; j < 200; ++j)
      if (objs[i] == objs[j]) KEXPECT(false);
  KEXPECT_EQ(kmem_cache_shrink(c), 1);
  for (auto& o : objs) kmem_cache_free(c, o);
  KEXPECT_EQ(kmem_cache_shrink(c), 0);
  kmem_cache_destroy(c);
}

KTEST(slab, impossible_cache_fails) {
  KEXPECT(kmem_cache_create("too_big", (4u << 20) + 1, 0, 0, nullptr) == nullptr);
}

KTEST(slab, quiet_array_refills_at_most_sixteen) {
  kmem_cache* c = kmem_cache_create("refill_test", 64, 0, 0, nullptr);
  KASSERT(c != nullptr);
  array_cache* ac = c->cpu_arrays[smp_processor_id()];
  KEXPECT_EQ(c->batchcount, 60u);
  void* o = kmem_cache_alloc(c, GFP_KERNEL);  // untouched array: 16 moved
  KEXPECT_EQ(ac->avail, 15u);
  kmem_cache_free(c, o);
  kmem_cache_shrink(c);
  kmem_cache_destroy(c);
}

KTEST(slab, slabinfo_lists_and_retunes) {
  static char buf[8192];
  int len = slabinfo_show(buf, sizeof(buf));
  KEXPECT(len > 0);
  KEXPECT(strstr(buf, "slabinfo - version: 2.1\n") == buf);
  KEXPECT(strstr(buf, "\nsize-64 ") != nullptr);
  const char req[] = "size-64 0 1 0";
  KEXPECT_EQ(slabinfo_write(req, sizeof(req) - 1), static_cast<int>(sizeof(req) - 1));
  KEXPECT_EQ(slabinfo_write("nosuchcache 8 4 0", 17), -22);
  KEXPECT_EQ(slabinfo_write("size-64", 7), -22);
  const char tune[] = "size-2048 12 6 0";
  KEXPECT_EQ(slabinfo_write(tune, sizeof(tune) - 1), static_cast<int>(sizeof(tune) - 1));
  KEXPECT_EQ(malloc_sizes[8].cs_cachep->limit, 12u);
  const char back[] = "size-2048 24 12 8";
  KEXPECT_EQ(slabinfo_write(back, sizeof(back) - 1), static_cast<int>(sizeof(back) - 1));
}

}  // namespace
}  // namespace zelvo

#include "slab.h"

namespace zelvo {
namespace {

KTEST(slab, second_cpu_arrays_come_and_go) {
  KASSERT(slab_cpu_up_prepare(1));
  KEXPECT(malloc_sizes[1].cs_cachep->cpu_arrays[1] != nullptr);
  KEXPECT_EQ(malloc_sizes[1].cs_cachep->cpu_arrays[1]->limit, 120u);
  slab_cpu_up_canceled(1);
  KEXPECT(malloc_sizes[1].cs_cachep->cpu_arrays[1] == nullptr);
}

KTEST(slab, reaping_trims_an_untouched_array) {
  kmem_cache* c = kmem_cache_create("reap_test", 100, 0, 0, nullptr);
  KASSERT(c != nullptr);
  void* objs[40];
  for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  for (auto& o : objs) kmem_cache_free(c, o);
  array_cache* ac = c->cpu_arrays[smp_processor_id()];
  u32 before = ac->avail;
  cache_reap();  // touched: only the mark goes
  KEXPECT_EQ(ac->avail, before);
  cache_reap();  // a fifth of the limit goes back
  KEXPECT_EQ(ac->avail, before - (ac->limit + 4) / 5);
  kmem_cache_shrink(c);
  kmem_cache_destroy(c);
}

}  // namespace
}  // namespace zelvo
