// Ring buffers of fixed-size elements with a power-of-two capacity: `in` and
// `out` are free-running counters and an element's index is its counter
// masked. One producer and one consumer may work at once without a lock.
//
// The record operations (element size 1) store variable-length records,
// each behind a 1- or 2-byte length header (recsize), and refuse records
// longer than the header can say (255 or 65535 bytes).
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/scatterlist.h>
#include <zelvo/types.h>

namespace zelvo {

struct kfifo {
  u32 in;    // elements ever put in
  u32 out;   // elements ever taken out
  u32 mask;  // capacity - 1
  u32 esize;
  void* data;
};

inline u32 kfifo_len(const kfifo* fifo) { return fifo->in - fifo->out; }
inline u32 kfifo_unused(const kfifo* fifo) { return fifo->mask + 1 - (fifo->in - fifo->out); }

int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(kfifo* fifo);
// Uses a caller buffer, which must lie in simulated RAM for the DMA lists.
int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len);

// Entries describing the free (in) or used (out) part, for a device to move
// data by DMA; the caller then adds the count moved to `in` or `out`.
unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
// The next record's length, and dropping it; the FIFO must not be empty.
unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize);
void __kfifo_skip_r(kfifo* fifo, size_t recsize);

unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize);

}  // namespace zelvo
