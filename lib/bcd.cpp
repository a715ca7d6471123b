#include <zelvo/bcd.h>

namespace zelvo {

unsigned _bcd2bin(unsigned v) { return (v & 0x0f) + ((v & 0xff) >> 4) * 10; }

u8 _bin2bcd(unsigned v) { return static_cast<u8>(((v / 10) << 4) + v % 10); }

}  // namespace zelvo
