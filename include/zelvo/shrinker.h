// Memory-pressure callbacks of caches outside the LRU lists: page reclaim
// asks each registered shrinker to free objects in proportion to the pages
// it scanned.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct shrink_control {
  gfp_t gfp_mask;            // of the allocation under pressure
  unsigned long nr_to_scan;  // set by shrink_slab before each call
};

// Owned by the cache that registers it.
struct shrinker {
  // With nr_to_scan 0: the number of freeable objects. Otherwise frees up to
  // nr_to_scan objects and returns the number left, or -1 if it cannot work
  // now.
  int (*shrink)(shrinker* s, shrink_control* sc);
  int seeks;   // cost of recreating an object: pressure is divided by it
  long batch;  // objects per call; 0 means SHRINK_BATCH
  list_head list;
  long nr_in_batch;  // scan work deferred from earlier calls (atomic)
};

inline constexpr int DEFAULT_SEEKS = 2;
inline constexpr long SHRINK_BATCH = 128;

// Both may sleep.
void register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);

// Asks every shrinker to free objects for nr_pages_scanned pages scanned
// out of lru_pages; the number of objects freed, or 1 when the list is
// being changed.
unsigned long shrink_slab(shrink_control* sc, unsigned long nr_pages_scanned, unsigned long lru_pages);

}  // namespace zelvo
