// The record FIFO: each record is a 1- or 2-byte length header (low byte
// first, each byte at the next ring position) and the record's bytes.
#include <zelvo/kfifo.h>

#include "kfifo_internal.h"

namespace zelvo {

namespace {

u8& ring_byte(kfifo* fifo, u32 counter) { return static_cast<u8*>(fifo->data)[counter & fifo->mask]; }

u32 record_max(size_t recsize) { return (1u << (recsize * 8)) - 1; }

// The length of the record at `out`, from its header. A header that claims
// more than the FIFO holds (records read with the wrong header size) is cut
// to what is there, so that no copy runs past the ring.
u32 peek_header(kfifo* fifo, size_t recsize) {
  u32 n = ring_byte(fifo, fifo->out);
  if (recsize == 2) n |= static_cast<u32>(ring_byte(fifo, fifo->out + 1)) << 8;
  u32 held = kfifo_len(fifo) - static_cast<u32>(recsize);
  return n <= held ? n : held;
}

// Writes the header of a record at `in`.
void poke_header(kfifo* fifo, u32 n, size_t recsize) {
  ring_byte(fifo, fifo->in) = static_cast<u8>(n);
  if (recsize == 2) ring_byte(fifo, fifo->in + 1) = static_cast<u8>(n >> 8);
}

// Copies up to len bytes of the next record; returns its header length.
u32 copy_out_record(kfifo* fifo, void* buf, u32* len, size_t recsize) {
  u32 n = peek_header(fifo, recsize);
  if (*len > n) *len = n;
  kfifo_copy_out(fifo, buf, *len, fifo->out + static_cast<u32>(recsize));
  return n;
}

}  // namespace

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  u32 max = record_max(recsize);
  return len > max ? max : len;
}

unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize) { return peek_header(fifo, recsize); }

// A record longer than its header can say is refused rather than stored
// behind a truncated length, which would garble every later record.
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize) {
  if (len > record_max(recsize) || len + recsize > kfifo_unused(fifo)) return 0;
  poke_header(fifo, len, recsize);
  kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<u32>(recsize));
  fifo->in += len + static_cast<u32>(recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  copy_out_record(fifo, buf, &len, recsize);
  return len;
}

unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  u32 n = copy_out_record(fifo, buf, &len, recsize);
  fifo->out += n + static_cast<u32>(recsize);  // the whole record, even if buf was short
  return len;
}

void __kfifo_skip_r(kfifo* fifo, size_t recsize) {
  u32 n = peek_header(fifo, recsize);
  fifo->out += n + static_cast<u32>(recsize);
}

unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_unused(fifo)) return 0;
  return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<u32>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  poke_header(fifo, len, recsize);
  fifo->in += len + static_cast<u32>(recsize);
}

unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_len(fifo)) return 0;
  return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<u32>(recsize));
}

void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize) { __kfifo_skip_r(fifo, recsize); }

}  // namespace zelvo
