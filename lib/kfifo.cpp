// The ring of a FIFO: sizing, and copies in and out of it in at most two
// pieces (up to the end of the buffer, then from its start).
#include <zelvo/errno.h>
#include <zelvo/kfifo.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "kfifo_internal.h"

namespace zelvo {

namespace {

// Powers of two from 2 to 2^31; 0 for anything else.
u32 usable_capacity(u64 n) { return n >= 2 && n <= 0x80000000u ? static_cast<u32>(n) : 0; }

u64 roundup_pow_of_two(u32 n) { return n <= 1 ? n : u64{1} << (32 - __builtin_clz(n - 1)); }

u32 rounddown_pow_of_two(u32 n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// Each side's data copy is ordered before its counter update, so the other
// side never sees a counter ahead of the data (SYNC on the board).
inline void write_barrier() { __atomic_thread_fence(__ATOMIC_RELEASE); }

}  // namespace

int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask) {
  fifo->in = fifo->out = 0;
  fifo->esize = static_cast<u32>(esize);
  fifo->data = nullptr;
  fifo->mask = 0;
  u32 n = usable_capacity(roundup_pow_of_two(size));
  if (!n || !esize) return -EINVAL;
  u64 bytes = u64{n} * esize;
  if (bytes > static_cast<size_t>(-1)) return -ENOMEM;
  fifo->data = kmalloc(static_cast<size_t>(bytes), gfp_mask);
  if (!fifo->data) return -ENOMEM;
  fifo->mask = n - 1;
  return 0;
}

void __kfifo_free(kfifo* fifo) {
  kfree(fifo->data);
  *fifo = {};
}

int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize) {
  fifo->in = fifo->out = 0;
  fifo->esize = static_cast<u32>(esize);
  fifo->data = buffer;
  fifo->mask = 0;
  if (!esize) return -EINVAL;
  // Never more elements than the buffer holds.
  u32 n = usable_capacity(rounddown_pow_of_two(static_cast<u32>(size / esize)));
  if (!n) return -EINVAL;
  fifo->mask = n - 1;
  return 0;
}

void kfifo_copy_in(kfifo* fifo, const void* src, u32 len, u32 off) {
  kfifo_span span = kfifo_span_of(fifo, len, off);
  u8* data = static_cast<u8*>(fifo->data);
  memcpy(data + span.off, src, span.first);
  memcpy(data, static_cast<const u8*>(src) + span.first, span.len - span.first);
  write_barrier();
}

void kfifo_copy_out(kfifo* fifo, void* dst, u32 len, u32 off) {
  kfifo_span span = kfifo_span_of(fifo, len, off);
  const u8* data = static_cast<const u8*>(fifo->data);
  memcpy(dst, data + span.off, span.first);
  memcpy(static_cast<u8*>(dst) + span.first, data, span.len - span.first);
  write_barrier();
}

unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len) {
  u32 l = kfifo_unused(fifo);
  if (len > l) len = l;
  kfifo_copy_in(fifo, buf, len, fifo->in);
  fifo->in += len;
  return len;
}

unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len) {
  u32 l = kfifo_len(fifo);
  if (len > l) len = l;
  kfifo_copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  fifo->out += len;
  return len;
}

}  // namespace zelvo
