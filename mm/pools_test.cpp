// Memory pools and DMA pools.
#include <asm/ktest_processor_state.h>
#include <zelvo/device.h>
#include <zelvo/dmapool.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mempool.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../drivers/base/ktest_base.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/err.h>
#include <zelvo/kthread.h>
#include <zelvo/timer.h>

namespace zelvo {
namespace {

int alloc_calls, free_calls;
bool allocator_fails;
void* counting_alloc(gfp_t gfp, void* data) {
  ++alloc_calls;
  return allocator_fails ? nullptr : mempool_kmalloc(gfp, data);
}
void counting_free(void* element, void* data) {
  ++free_calls;
  mempool_kfree(element, data);
}

// A waiting allocation from an empty pool, in a thread of its own.
struct waiter {
  mempool_t* pool;
  void* got;
  bool done;
};

int wait_for_element(void* arg) {
  auto* w = static_cast<waiter*>(arg);
  w->got = mempool_alloc(w->pool, GFP_KERNEL);
  __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
  return 0;
}

KTEST(mempool, a_waiting_allocation_gets_the_next_element_freed) {
  ktest::tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();  // the sleep's time-out
  static mempool_t* pool;
  pool = mempool_create(1, counting_alloc, counting_free, reinterpret_cast<void*>(size_t{48}));
  KASSERT(pool != nullptr);
  allocator_fails = true;
  KASSERT(ktest::run_in_thread([] {
    void* held = mempool_alloc(pool, GFP_KERNEL);  // the reserve's only element
    (void)KEXPECT(held != nullptr);
    static waiter w;
    w = {pool, nullptr, false};
    task_struct* t = kthread_run(wait_for_element, &w, "zt_mempool");
    (void)KEXPECT(!IS_ERR(t));
    // It sleeps until an element comes back, instead of failing.
    (void)KEXPECT(ktest::driver_wait([t] { return t->state == TASK_UNINTERRUPTIBLE; }));
    (void)KEXPECT(!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE));
    mempool_free(held, pool);
    (void)KEXPECT(ktest::driver_wait([] { return __atomic_load_n(&w.done, __ATOMIC_ACQUIRE); }));
    (void)KEXPECT(w.got == held);
    mempool_free(w.got, pool);
  }));
  allocator_fails = false;
  mempool_destroy(pool);
}

KTEST(mempool, reserve_serves_when_the_allocator_fails) {
  alloc_calls = free_calls = 0;
  allocator_fails = false;
  mempool_t* pool = mempool_create(2, counting_alloc, counting_free, reinterpret_cast<void*>(size_t{48}));
  KASSERT(pool != nullptr);
  KEXPECT_EQ(pool->curr_nr, 2);
  allocator_fails = true;
  void* a = mempool_alloc(pool, GFP_ATOMIC);
  void* b = mempool_alloc(pool, GFP_ATOMIC);
  KEXPECT(a != nullptr && b != nullptr);
  alloc_calls = 0;
  KEXPECT(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
  KEXPECT_EQ(alloc_calls, 1);  // nothing more to allow
  alloc_calls = 0;
  KEXPECT(mempool_alloc(pool, __GFP_IO) == nullptr);
  KEXPECT_EQ(alloc_calls, 2);  // a first round without I/O, then with it
  mempool_free(a, pool);
  KEXPECT_EQ(pool->curr_nr, 1);
  allocator_fails = false;
  void* c = mempool_alloc(pool, GFP_KERNEL);  // the allocator works again
  mempool_free(b, pool);
  free_calls = 0;
  mempool_free(c, pool);  // the reserve is full: straight to free
  KEXPECT_EQ(free_calls, 1);
  KEXPECT_EQ(mempool_resize(pool, 5, GFP_KERNEL), 0);
  KEXPECT_EQ(pool->curr_nr, 5);
  free_calls = 0;
  KEXPECT_EQ(mempool_resize(pool, 1, GFP_KERNEL), 0);
  KEXPECT_EQ(free_calls, 4);
  mempool_destroy(pool);
}

KTEST(dma_pool, geometry_and_blocks) {
  ktest::dma_caches_up();  // pool pages are written back and taken uncached
  KEXPECT(dma_pool_create("bad", nullptr, 64, 3, 0) == nullptr);
  KEXPECT(dma_pool_create("bad", nullptr, 64, 8, 100) == nullptr);
  struct {
    size_t size, boundary;
    int blocks_per_page;
    u32 allocation;
  } cases[] = {{64, 0, 63, 4096}, {64, 1024, 60, 4096}, {5000, 0, 1, 5000}, {1, 0, 1023, 4096}};
  for (auto& c : cases) {
    dma_pool* pool = dma_pool_create("test", nullptr, c.size, 0, c.boundary);
    KASSERT(pool != nullptr);
    KEXPECT_EQ(pool->allocation, c.allocation);
    static void* blocks[1100];
    static dma_addr_t handles[1100];
    int n = 0;
    dma_addr_t first_dma = 0;
    // Take blocks until a second page is needed.
    for (;;) {
      blocks[n] = dma_pool_alloc(pool, GFP_KERNEL, &handles[n]);
      KASSERT(blocks[n] != nullptr);
      if (n == 0) first_dma = handles[0];
      if (handles[n] - first_dma >= pool->allocation) break;
      KEXPECT_EQ(to_kaddr(blocks[n]) - to_kaddr(blocks[0]), handles[n] - first_dma);
      ++n;
    }
    KEXPECT_EQ(n, c.blocks_per_page);
    for (int i = 0; i <= n; ++i) dma_pool_free(pool, blocks[i], handles[i]);
    dma_pool_destroy(pool);
  }
}

KTEST(dma_pool, bad_free_is_reported_and_ignored) {
  ktest::dma_caches_up();  // pool pages are written back and taken uncached
  dma_pool* pool = dma_pool_create("desc", nullptr, 32, 0, 0);
  KASSERT(pool != nullptr);
  dma_addr_t dma;
  void* block = dma_pool_alloc(pool, GFP_KERNEL, &dma);
  KASSERT(block != nullptr);
  u64 mark = ktest::log_mark();
  dma_pool_free(pool, block, dma + 0x100000);
  KEXPECT(strstr(ktest::log_since(mark), "dma_pool_free desc, ") != nullptr);
  dma_pool_free(pool, block, dma);
  dma_pool_destroy(pool);
}

KTEST(dma_pool, device_pools_are_listed_and_managed) {
  ktest::dma_caches_up();  // pool pages are written back and taken uncached
  ktest::driver_model_up();
  static device dev;
  dev = device{};
  dev.init_name = "pooldev";
  dev.release = [](device*) {};
  KASSERT_EQ(device_register(&dev), 0);
  dma_pool* pool = dmam_pool_create("desc32", &dev, 32, 0, 0);
  KASSERT(pool != nullptr);
  dma_addr_t dma[3];
  void* blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &dma[i]);
  device_attribute* attr = device_find_attribute(&dev, "pools");
  KASSERT(attr != nullptr);
  KEXPECT_EQ(attr->attr.mode, 0444);
  static char page[4096];
  long len = attr->show(&dev, attr, page);
  const char expected[] = "poolinfo - 0.1\ndesc32              3  128   32  1\n";
  KEXPECT_EQ(len, static_cast<long>(sizeof(expected) - 1));
  KEXPECT_STREQ(page, expected);
  for (int i = 0; i < 3; ++i) dma_pool_free(pool, blocks[i], dma[i]);
  // Destroying by hand drops the managed record and, with the last pool,
  // the file.
  dmam_pool_destroy(pool);
  KEXPECT(device_find_attribute(&dev, "pools") == nullptr);
  KEXPECT_EQ(devres_release_all(&dev), 0);
  // A managed pool left alone goes when the driver detaches.
  KASSERT(dmam_pool_create("a", &dev, 64, 0, 0) != nullptr);
  KASSERT(dmam_pool_create("b", &dev, 64, 0, 0) != nullptr);
  KEXPECT_EQ(devres_release_all(&dev), 2);
  KEXPECT(list_empty(&dev.dma_pools));
  KEXPECT(device_find_attribute(&dev, "pools") == nullptr);
  device_unregister(&dev);
}

}  // namespace
}  // namespace zelvo
