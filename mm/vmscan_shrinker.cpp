// The shrinkers: caches outside the LRU lists give back objects in
// proportion to the page scanning reclaim did.
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/shrinker.h>
#include <zelvo/vmstat.h>

namespace zelvo {

namespace {

list_head shrinker_list = {&shrinker_list, &shrinker_list};
rw_semaphore shrinker_rwsem;  // zero-filled: ready

int do_shrinker_shrink(shrinker* s, shrink_control* sc, unsigned long nr_to_scan) {
  sc->nr_to_scan = nr_to_scan;
  return s->shrink(s, sc);
}

// The objects this call should scan of one shrinker, deferred work
// included, bounded so that deferred work alone never empties a cache.
long shrinker_total(shrinker* s, long nr, unsigned long nr_pages_scanned, unsigned long lru_pages, long max_pass) {
  u64 delta = (4 * static_cast<u32>(nr_pages_scanned)) / static_cast<u32>(s->seeks);
  delta *= static_cast<u64>(max_pass);
  delta /= static_cast<u64>(lru_pages) + 1;
  long total_scan = nr + static_cast<long>(delta);
  if (total_scan < 0) {
    printk(KERN_ERR "shrink_slab: %p negative objects to delete nr=%ld\n", reinterpret_cast<void*>(s->shrink),
           total_scan);
    total_scan = max_pass;
  }
  if (static_cast<long>(delta) < max_pass / 4 && total_scan > max_pass / 2) total_scan = max_pass / 2;
  if (total_scan > max_pass * 2) total_scan = max_pass * 2;
  return total_scan;
}

}  // namespace

void register_shrinker(shrinker* s) {
  __atomic_store_n(&s->nr_in_batch, 0, __ATOMIC_RELAXED);
  down_write(&shrinker_rwsem);
  list_add_tail(&s->list, &shrinker_list);
  up_write(&shrinker_rwsem);
}

void unregister_shrinker(shrinker* s) {
  down_write(&shrinker_rwsem);
  list_del(&s->list);
  up_write(&shrinker_rwsem);
}

unsigned long shrink_slab(shrink_control* sc, unsigned long nr_pages_scanned, unsigned long lru_pages) {
  if (nr_pages_scanned == 0) nr_pages_scanned = 32;
  // A register or unregister in progress: assume progress next time.
  if (!down_read_trylock(&shrinker_rwsem)) {
    cond_resched();
    return 1;
  }
  unsigned long ret = 0;
  for (list_head* pos = shrinker_list.next; pos != &shrinker_list; pos = pos->next) {
    shrinker* s = list_entry(pos, shrinker, list);
    long batch_size = s->batch ? s->batch : SHRINK_BATCH;
    long max_pass = do_shrinker_shrink(s, sc, 0);
    if (max_pass <= 0) continue;
    long nr = __atomic_exchange_n(&s->nr_in_batch, 0, __ATOMIC_ACQ_REL);
    long total_scan = shrinker_total(s, nr, nr_pages_scanned, lru_pages, max_pass);
    while (total_scan >= batch_size) {
      int nr_before = do_shrinker_shrink(s, sc, 0);
      int shrink_ret = do_shrinker_shrink(s, sc, static_cast<unsigned long>(batch_size));
      if (shrink_ret == -1) break;
      if (shrink_ret < nr_before) ret += static_cast<unsigned long>(nr_before - shrink_ret);
      count_vm_events(SLABS_SCANNED, static_cast<u32>(batch_size));
      total_scan -= batch_size;
      cond_resched();
    }
    // What is left carries over to the next call.
    if (total_scan > 0) __atomic_add_fetch(&s->nr_in_batch, total_scan, __ATOMIC_ACQ_REL);
  }
  up_read(&shrinker_rwsem);
  cond_resched();
  return ret;
}

}  // namespace zelvo
