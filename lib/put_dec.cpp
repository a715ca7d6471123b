// Decimal conversion without 64-bit division: reciprocal multiplications for
// values below 10^8, and for larger ones a split into 16-bit pieces whose
// base-10,000 digits are summed in 32-bit arithmetic.
#include <zelvo/kernel.h>

#include "vsprintf_internal.h"

namespace zelvo {

namespace printf_engine {

namespace {

char digit(u32 d) { return static_cast<char>('0' + d); }

// Exactly four digits of r < 10,000, least significant first.
char* put_dec_full4(char* buf, u32 r) {
  u32 q = (r * 0xccd) >> 15;
  buf[0] = digit(r - 10 * q);
  r = (q * 0xcd) >> 11;
  buf[1] = digit(q - 10 * r);
  q = (r * 0xcd) >> 11;
  buf[2] = digit(r - 10 * q);
  buf[3] = digit(q);
  return buf + 4;
}

}  // namespace

char* put_dec_trunc8(char* buf, u32 r) {
  while (r >= 10000) {
    u32 q = static_cast<u32>((r * u64{0x1999999a}) >> 32);
    *buf++ = digit(r - 10 * q);
    r = q;
  }
  u32 q = (r * 0x199a) >> 16;  // r <= 9999
  *buf++ = digit(r - 10 * q);
  if (!q) return buf;
  r = (q * 0xcd) >> 11;  // q <= 999
  *buf++ = digit(q - 10 * r);
  if (!r) return buf;
  q = (r * 0xcd) >> 11;  // r <= 99
  *buf++ = digit(r - 10 * q);
  if (!q) return buf;
  *buf++ = digit(q);
  return buf;
}

char* put_dec(char* buf, u64 n) {
  if (n < 100000000) return put_dec_trunc8(buf, static_cast<u32>(n));

  // 2^16 = 6,5536; 2^32 = 42,9496,7296; 2^48 = 281,4749,7671,0656 in
  // base-10,000 digits.
  u32 d0 = static_cast<u32>(n) & 0xffff;
  u32 d1 = static_cast<u32>(n >> 16) & 0xffff;
  u32 d2 = static_cast<u32>(n >> 32) & 0xffff;
  u32 d3 = static_cast<u32>(n >> 48);

  u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  buf = put_dec_full4(buf, q % 10000);
  q = q / 10000 + 7671 * d3 + 9496 * d2 + 6 * d1;
  buf = put_dec_full4(buf, q % 10000);
  q = q / 10000 + 4749 * d3 + 42 * d2;
  buf = put_dec_full4(buf, q % 10000);
  q = q / 10000 + 281 * d3;
  if (q) return put_dec_trunc8(buf, q);
  while (buf[-1] == '0') --buf;
  return buf;
}

}  // namespace printf_engine

int num_to_str(char* buf, int size, unsigned long long num) {
  char tmp[sizeof(num) * 3];
  int len;
  if (num <= 9) {
    tmp[0] = static_cast<char>('0' + num);
    len = 1;
  } else {
    len = static_cast<int>(printf_engine::put_dec(tmp, num) - tmp);
  }
  if (len > size) return 0;
  for (int i = 0; i < len; ++i) buf[i] = tmp[len - i - 1];
  return len;
}

}  // namespace zelvo
