// Ring copies shared by the FIFO sources.
#pragma once

#include <zelvo/kfifo.h>

namespace zelvo {

// len elements to or from the ring at counter off, each followed by a
// write barrier.
void kfifo_copy_in(kfifo* fifo, const void* src, u32 len, u32 off);
void kfifo_copy_out(kfifo* fifo, void* dst, u32 len, u32 off);

// Entries for len elements of the ring from counter off.
unsigned int kfifo_setup_sgl(kfifo* fifo, scatterlist* sgl, int nents, u32 len, u32 off);

}  // namespace zelvo
