// Shrinking the slab caches for vm.drop_caches.
#include <zelvo/gfp.h>
#include <zelvo/shrinker.h>

#include "drop_caches_internal.h"

namespace zelvo {

void drop_slab() {
  unsigned long freed;
  do {
    shrink_control shrink = {.gfp_mask = GFP_KERNEL, .nr_to_scan = 0};
    freed = shrink_slab(&shrink, 1000, 1000);
  } while (freed > 10);
}

}  // namespace zelvo
