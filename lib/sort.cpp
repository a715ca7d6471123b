// Heap sort: in place, no allocation, constant stack. Positions are byte
// offsets; the children of the element at offset r are at 2r + size and
// 2r + 2 * size.
#include <zelvo/sort.h>

namespace zelvo {

void u32_swap(void* a, void* b, int) {
  u32* x = static_cast<u32*>(a);
  u32* y = static_cast<u32*>(b);
  u32 t = *x;
  *x = *y;
  *y = t;
}

void generic_swap(void* a, void* b, int size) {
  u8* x = static_cast<u8*>(a);
  u8* y = static_cast<u8*>(b);
  for (; size > 0; --size, ++x, ++y) {
    u8 t = *x;
    *x = *y;
    *y = t;
  }
}

namespace {

struct heap {
  u8* base;
  size_t size;
  sort_cmp_func cmp;
  sort_swap_func swap;

  // Moves the element at offset r down within the first limit bytes until
  // neither child is greater.
  void sift_down(size_t r, size_t limit) const {
    while (r * 2 + size < limit) {
      size_t c = r * 2 + size;
      if (c + size < limit && cmp(base + c, base + c + size) < 0) c += size;
      if (cmp(base + r, base + c) >= 0) return;
      swap(base + r, base + c, static_cast<int>(size));
      r = c;
    }
  }
};

}  // namespace

void sort(void* base, size_t num, size_t size, sort_cmp_func cmp, sort_swap_func swap) {
  if (!swap) swap = size == 4 ? u32_swap : generic_swap;
  if (num < 2 || size == 0) return;

  const heap h{static_cast<u8*>(base), size, cmp, swap};
  size_t bytes = num * size;

  for (size_t i = num / 2; i > 0; --i) h.sift_down((i - 1) * size, bytes);

  for (size_t i = bytes - size; i > 0; i -= size) {
    swap(h.base, h.base + i, static_cast<int>(size));
    h.sift_down(0, i);
  }
}

}  // namespace zelvo
