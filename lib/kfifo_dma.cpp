// Scatter-gather entries describing part of a FIFO's ring, so that a device
// can move data into or out of it; physically contiguous pages share one entry.
#include <zelvo/kfifo.h>

#include "kfifo_internal.h"

namespace zelvo {

namespace {

// Describes len bytes at buf with the entries from *sgl on, at most nents of
// them; leaves *sgl at the entry after the last one filled.
unsigned int setup_sgl_buf(scatterlist** sgl, int nents, u8* buf, u32 len) {
  if (nents <= 0 || !len || !*sgl) return 0;
  int n = 0;
  page* first = virt_to_page(buf);
  u32 first_off = offset_in_page(buf);
  u32 entry_start = 0;  // byte of the range where the current entry starts
  u32 last_pfn = page_to_pfn(first);
  u32 pos = PAGE_SIZE - first_off;  // start of the next page within the range
  for (; pos < len; pos += PAGE_SIZE) {
    page* next = virt_to_page(buf + pos);
    if (page_to_pfn(next) != last_pfn + 1) {
      sg_set_page(*sgl, first, pos - entry_start, first_off);
      *sgl = sg_next(*sgl);
      if (++n == nents || !*sgl) return static_cast<unsigned int>(n);
      first = next;
      first_off = 0;
      entry_start = pos;
    }
    last_pfn = page_to_pfn(next);
  }
  sg_set_page(*sgl, first, len - entry_start, first_off);
  *sgl = sg_next(*sgl);
  return static_cast<unsigned int>(n + 1);
}

}  // namespace

unsigned int kfifo_setup_sgl(kfifo* fifo, scatterlist* sgl, int nents, u32 len, u32 off) {
  kfifo_span span = kfifo_span_of(fifo, len, off);
  u8* data = static_cast<u8*>(fifo->data);
  unsigned int n = setup_sgl_buf(&sgl, nents, data + span.off, span.first);
  n += setup_sgl_buf(&sgl, nents - static_cast<int>(n), data, span.len - span.first);
  return n;
}

unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len) {
  u32 l = kfifo_unused(fifo);
  return kfifo_setup_sgl(fifo, sgl, nents, len < l ? len : l, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len) {
  u32 l = kfifo_len(fifo);
  return kfifo_setup_sgl(fifo, sgl, nents, len < l ? len : l, fifo->out);
}

}  // namespace zelvo
