// Ring copies shared by the FIFO sources.
#pragma once

#include <zelvo/kfifo.h>

namespace zelvo {

// Where len elements at counter off lie in the ring, in bytes: the first
// piece runs from `off` for `first` bytes, the rest wraps to the start.
struct kfifo_span {
  u32 off, first, len;
};

inline kfifo_span kfifo_span_of(const kfifo* fifo, u32 len, u32 off) {
  u32 size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  return kfifo_span{off, len < size - off ? len : size - off, len};
}

// len elements to or from the ring at counter off, each followed by a
// write barrier.
void kfifo_copy_in(kfifo* fifo, const void* src, u32 len, u32 off);
void kfifo_copy_out(kfifo* fifo, void* dst, u32 len, u32 off);

// Entries for len elements of the ring from counter off.
unsigned int kfifo_setup_sgl(kfifo* fifo, scatterlist* sgl, int nents, u32 len, u32 off);

}  // namespace zelvo
