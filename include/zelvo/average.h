// Exponentially weighted moving average. Each sample weighs 1/weight; the
// first one is taken whole. The average is kept scaled by factor: read it as
// internal >> factor. Protected by its owner.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct ewma {
  u32 internal;  // the scaled average, 0 while no sample was added
  u32 factor;    // log2 of the scaling factor
  u32 weight;    // log2 of the weight
};

// factor and weight must be non-zero powers of two; others raise a warning
// and are taken at the floor of their base-2 logarithm.
void ewma_init(ewma* avg, unsigned long factor, unsigned long weight);
ewma* ewma_add(ewma* avg, u32 val);

inline u32 ewma_read(const ewma* avg) { return avg->factor < 32 ? avg->internal >> avg->factor : 0; }

}  // namespace zelvo
