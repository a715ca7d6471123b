// The allocation core shared by the idr and the ida.
#pragma once

#include <zelvo/idr.h>
#include <zelvo/slab.h>

namespace zelvo {

extern kmem_cache* idr_layer_cache;

// The largest id a tree of the given number of levels covers.
inline int idr_max(int layers) {
  int bits = layers * IDR_BITS < MAX_IDR_SHIFT ? layers * IDR_BITS : MAX_IDR_SHIFT;
  return static_cast<int>((1u << bits) - 1);
}

// Finds the lowest free leaf slot at or above start, growing the tree and
// adding layers as needed (from the map's own reserve when layer_idr is set);
// pa receives the path, leaf first. The id, or -ENOMEM / -ENOSPC.
int idr_get_empty_slot(idr* idp, int start, idr_layer** pa, gfp_t gfp_mask, idr* layer_idr);
// Marks the leaf slot of id full, and each ancestor whose subtree filled.
void idr_mark_full(idr_layer** pa, int id);
// A spare layer of the map, or null.
idr_layer* idr_get_from_free_list(idr* idp);

}  // namespace zelvo
