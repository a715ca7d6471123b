// The DMA segments of an URB's transfer buffer, one at a time: the single
// mapping, or each mapped entry of its scatter list.
#pragma once

#include <zelvo/scatterlist.h>
#include <zelvo/usb.h>

namespace zelvo {

struct segment_walk {
  urb* u;
  scatterlist* sg;
  int left;
  dma_addr_t dma;
  u32 len;
  bool next() {
    if (u->num_sgs) {
      if (left <= 0) return false;
      dma = sg->dma_address;
      len = sg->length;
      sg = sg_next(sg);
      --left;
      return true;
    }
    if (left <= 0) return false;
    left = 0;
    dma = u->transfer_dma;
    len = u->transfer_buffer_length;
    return true;
  }
};

}  // namespace zelvo
