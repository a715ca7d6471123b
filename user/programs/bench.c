/* The interpreter's benchmark workload: straight-line integer code (a
 * checksum over a buffer, mixing and table lookups) in a long loop. */
#include "rt.h"

static unsigned char data[4096];
static unsigned table[256];

int main(void) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  unsigned x = 1;
  for (unsigned i = 0; i < sizeof data; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = (unsigned char)(x >> 16);
  }
  unsigned crc = 0xffffffffu, mix = 0;
  for (int round = 0; round < 200; ++round) {
    for (unsigned i = 0; i < sizeof data; i += 4) {
      crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
      crc = table[(crc ^ data[i + 1]) & 0xff] ^ (crc >> 8);
      crc = table[(crc ^ data[i + 2]) & 0xff] ^ (crc >> 8);
      crc = table[(crc ^ data[i + 3]) & 0xff] ^ (crc >> 8);
      mix = (mix << 5) + (mix >> 3) + crc + i;
    }
  }
  rt_putx(crc ^ mix);
  rt_nl();
  return 0;
}
