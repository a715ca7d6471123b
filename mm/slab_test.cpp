// Object caches and the kmalloc classes.
#include <asm/uaccess.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "ktest_largest_block.h"
#include "slab.h"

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
  ktest::with_largest_block_free([] {
    void* big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
    KEXPECT(big != nullptr);
    kfree(big);
    // The class keeps its empty slab, the block itself: it goes back.
    kmem_cache_shrink(kmalloc_class(KMALLOC_MAX_SIZE));
  });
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
  arraycache* ac = c->cpu_arrays[smp_processor_id()];
  KEXPECT_EQ(c->batchcount, 60u);
  void* o = kmem_cache_alloc(c, GFP_KERNEL);  // untouched array: 16 moved
  KEXPECT_EQ(ac->avail, 15u);
  kmem_cache_free(c, o);
  kmem_cache_shrink(c);
  kmem_cache_destroy(c);
}

// A write of /proc/slabinfo from a kernel buffer.
ssize_t write_slabinfo(const char* text, size_t len) {
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  char buf[160];
  memcpy(buf, text, len);
  ssize_t res = slabinfo_write(__user_copy_kaddr(buf), len);
  set_fs(saved);
  return res;
}

KTEST(slab, slabinfo_lists_and_retunes) {
  // Room for a line of each of the many caches earlier tests have made.
  static char buf[128 * 1024];
  int len = slabinfo_show(buf, sizeof(buf));
  KEXPECT(len > 0 && len < static_cast<int>(sizeof(buf)) - 1);
  KEXPECT(strstr(buf, "slabinfo - version: 2.1\n") == buf);
  KEXPECT(strstr(buf, "\nsize-64 ") != nullptr);
  struct {
    const char* text;
    ssize_t result;  // 0: the length written
  } writes[] = {
      {"size-64 0 1 0", 0},          // invalid tunables: accepted, nothing changes
      {"size-64 8 16 0", 0},         // batch above limit: likewise
      {"nosuchcache 8 4 0", -EINVAL},
      {"size-64", -EINVAL},          // no blank
      {"size-64 8 4", -EINVAL},      // too few numbers
      {"size-2048 12 6 0", 0},
  };
  u32 limit_64 = malloc_sizes[1].cs_cachep->limit;
  const kmem_cache* c2048 = malloc_sizes[8].cs_cachep;
  char back[64];
  snprintf(back, sizeof(back), "size-2048 %u %u %u", c2048->limit, c2048->batchcount, c2048->shared);
  for (const auto& w : writes) {
    size_t len = strlen(w.text);
    KEXPECT_EQ(write_slabinfo(w.text, len), w.result ? w.result : static_cast<ssize_t>(len));
  }
  KEXPECT_EQ(malloc_sizes[1].cs_cachep->limit, limit_64);
  KEXPECT_EQ(malloc_sizes[8].cs_cachep->limit, 12u);
  // The tunables it had before, for later tests.
  KEXPECT_EQ(write_slabinfo(back, strlen(back)), static_cast<ssize_t>(strlen(back)));
  char long_text[130];
  memset(long_text, ' ', sizeof(long_text));
  KEXPECT_EQ(write_slabinfo(long_text, sizeof(long_text)), -EINVAL);
  u32 saved = get_fs();
  set_fs(USER_DS);
  KEXPECT_EQ(slabinfo_write(0x80001000u, 10), -EFAULT);  // beyond the user limit
  set_fs(saved);
}

}  // namespace
}  // namespace zelvo

#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sock.h>

#include "slab.h"

namespace zelvo {
namespace {

KTEST(slab, second_cpu_arrays_come_and_go) {
  KASSERT(cpuup_prepare(1));
  KEXPECT(malloc_sizes[1].cs_cachep->cpu_arrays[1] != nullptr);
  KEXPECT_EQ(malloc_sizes[1].cs_cachep->cpu_arrays[1]->limit, 120u);
  cpuup_canceled(1);
  KEXPECT(malloc_sizes[1].cs_cachep->cpu_arrays[1] == nullptr);
}

KTEST(slab, reaping_trims_an_untouched_array) {
  kmem_cache* c = kmem_cache_create("reap_test", 100, 0, 0, nullptr);
  KASSERT(c != nullptr);
  void* objs[40];
  for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  for (auto& o : objs) kmem_cache_free(c, o);
  arraycache* ac = c->cpu_arrays[smp_processor_id()];
  u32 before = ac->avail;
  cache_reap();  // touched: only the mark goes
  KEXPECT_EQ(ac->avail, before);
  cache_reap();  // a fifth of the limit goes back
  KEXPECT_EQ(ac->avail, before - (ac->limit + 4) / 5);
  kmem_cache_shrink(c);
  kmem_cache_destroy(c);
}

KTEST(slab, the_reaper_skips_a_pass_while_caches_are_being_changed) {
  kmem_cache* c = kmem_cache_create("reap_busy", 100, 0, 0, nullptr);
  KASSERT(c != nullptr);
  void* o = kmem_cache_alloc(c, GFP_KERNEL);
  kmem_cache_free(c, o);
  arraycache* ac = c->cpu_arrays[smp_processor_id()];
  u32 before = ac->avail;
  mutex_lock(&slab_mutex);
  cache_reap();
  cache_reap();
  mutex_unlock(&slab_mutex);
  KEXPECT_EQ(ac->avail, before);
  KEXPECT_EQ(ac->touched, 1u);
  kmem_cache_destroy(c);
}

KTEST(slab, rcu_caches_return_their_slabs_after_a_grace_period) {
  kmem_cache* c = kmem_cache_create("rcu_test", 1000, 0, SLAB_DESTROY_BY_RCU, nullptr);
  KASSERT(c != nullptr);
  void* o = kmem_cache_alloc(c, GFP_KERNEL);
  KASSERT(o != nullptr);
  kmem_cache_free(c, o);
  page* pg = virt_to_page(o);
  KEXPECT_EQ(kmem_cache_shrink(c), 0);
  // The slab is off the cache's lists, its pages not yet returned.
  slabinfo sinfo;
  get_slabinfo(c, &sinfo);
  KEXPECT_EQ(sinfo.num_slabs, 0ul);
  KEXPECT(PageSlab(pg));
  rcu_barrier();
  KEXPECT(!PageSlab(pg));
  kmem_cache_destroy(c);
}

KTEST(slab, reserve_objects_go_only_to_callers_allowed_the_reserve) {
  kmem_cache* c = kmem_cache_create("reserve_test", 64, 0, 0, nullptr);
  KASSERT(c != nullptr);
  memalloc_socks = 1;
  void* a = kmem_cache_alloc(c, GFP_KERNEL);
  KASSERT(a != nullptr);
  // As if the slab had been made from the emergency reserve.
  page* pg = virt_to_page(a);
  set_page_flag(pg, PG_active);
  pfmemalloc_active = true;
  kmem_cache_free(c, a);
  arraycache* ac = c->cpu_arrays[smp_processor_id()];
  KEXPECT_EQ(reinterpret_cast<uintptr_t>(ac->entry[ac->avail - 1]), reinterpret_cast<uintptr_t>(a) | 1);
  void* b = kmem_cache_alloc(c, GFP_KERNEL);
  KEXPECT(b != nullptr && b != a);  // an ordinary object took the marked one's place
  KEXPECT_EQ(reinterpret_cast<uintptr_t>(ac->entry[0]), reinterpret_cast<uintptr_t>(a) | 1);
  kmem_cache_free(c, b);
  memalloc_socks = 0;
  pfmemalloc_active = false;
  // Returning to the slabs drops the mark; the freed slab's pages lose it.
  KEXPECT_EQ(kmem_cache_shrink(c), 0);
  kmem_cache_destroy(c);
}

KTEST(slab, array_sizes_follow_object_size_and_possible_cpus) {
  struct {
    size_t size;
    u32 limit, batchcount, shared_two_cpus;
  } cases[] = {{200, 120, 60, 8}, {2000, 24, 12, 8}, {5000, 8, 4, 0}};
  bool second_possible = cpu_possible(1);
  for (int cpus = 1; cpus <= 2; ++cpus) {
    set_cpu_possible(1, cpus == 2);
    for (const auto& c : cases) {
      kmem_cache* cache = kmem_cache_create("tunables", c.size, 0, 0, nullptr);
      KASSERT(cache != nullptr);
      KEXPECT_EQ(cache->limit, c.limit);
      KEXPECT_EQ(cache->batchcount, c.batchcount);
      KEXPECT_EQ(cache->shared, cpus == 2 ? c.shared_two_cpus : 0u);
      kmem_cache_destroy(cache);
    }
  }
  set_cpu_possible(1, second_possible);
}

}  // namespace
}  // namespace zelvo
