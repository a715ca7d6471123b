// Population counts by parallel sums of bit groups.
#include <zelvo/bitmap.h>

namespace zelvo {

unsigned int __sw_hweight32(unsigned int w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  w += w >> 8;
  return (w + (w >> 16)) & 0xff;
}

unsigned int __sw_hweight16(unsigned int w) {
  w &= 0xffff;
  unsigned int r = w - ((w >> 1) & 0x5555);
  r = (r & 0x3333) + ((r >> 2) & 0x3333);
  r = (r + (r >> 4)) & 0x0f0f;
  return (r + (r >> 8)) & 0xff;
}

unsigned int __sw_hweight8(unsigned int w) {
  w &= 0xff;
  unsigned int r = w - ((w >> 1) & 0x55);
  r = (r & 0x33) + ((r >> 2) & 0x33);
  return (r + (r >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w) {
  return __sw_hweight32(static_cast<unsigned int>(w)) + __sw_hweight32(static_cast<unsigned int>(w >> 32));
}

}  // namespace zelvo
