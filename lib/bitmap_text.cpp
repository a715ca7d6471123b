// Text forms of bitmaps: hexadecimal words and lists of ranges.
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>

#include "bitmap_internal.h"

namespace zelvo {

using namespace bitmap_detail;

namespace {

// Appends characters to a buffer of size bytes, cutting the text short when
// it does not fit and keeping it terminated (size 0: nothing is written).
struct text_out {
  char* buf;
  unsigned int size;
  unsigned int len = 0;

  void put(char c) {
    if (len + 1 >= size) return;
    buf[len++] = c;
    buf[len] = '\0';
  }
  void hex(u32 value, int digits) {
    for (int d = digits - 1; d >= 0; --d) put("0123456789abcdef"[(value >> (4 * d)) & 0xf]);
  }
  void decimal(u32 value) {
    char tmp[10];
    int n = 0;
    do tmp[n++] = static_cast<char>('0' + value % 10);
    while (value /= 10);
    while (n) put(tmp[--n]);
  }
};

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of the text, or NUL once length is used up.
struct text_in {
  const char* p;
  unsigned int left;
  int c = 0, old_c = 0;
  int digits = 0;  // digits read anywhere in the text so far

  bool more() const { return left != 0; }
  void next() {
    old_c = c;
    c = static_cast<u8>(*p++);
    --left;
  }
  // White space may lead or trail, but must not separate digits.
  bool space_between_digits() const { return digits && c && is_space(old_c); }
};

}  // namespace

int bitmap_scnprintf(char* buf, unsigned int buflen, const u32* maskp, int nmaskbits) {
  if (nmaskbits <= 0) return 0;
  text_out out{buf, buflen};
  if (buflen) buf[0] = '\0';
  int chunksz = nmaskbits % 32 ? nmaskbits % 32 : 32;
  for (int i = ((nmaskbits - 1) / 32) * 32; i >= 0; i -= 32) {
    u32 word = maskp[i / 32];
    if (chunksz < 32) word &= (1u << chunksz) - 1;
    if (i != ((nmaskbits - 1) / 32) * 32) out.put(',');
    out.hex(word, (chunksz + 3) / 4);
    chunksz = 32;
  }
  return static_cast<int>(out.len);
}

int __bitmap_parse(const char* buf, unsigned int buflen, u32* maskp, int nmaskbits) {
  text_in in{buf, buflen};
  int nchunks = 0, nbits = 0;
  bitmap_zero(maskp, nmaskbits);
  do {
    u32 chunk = 0;
    int ndigits = 0;
    while (in.more()) {
      in.next();
      if (is_space(in.c)) continue;
      if (in.space_between_digits()) return -EINVAL;
      if (in.c == '\0' || in.c == ',') break;
      int v = hex_value(in.c);
      if (v < 0) return -EINVAL;
      if (chunk & 0xf0000000u) return -EOVERFLOW;
      chunk = (chunk << 4) | static_cast<u32>(v);
      ++ndigits;
      ++in.digits;
    }
    if (ndigits == 0) return -EINVAL;
    if (nchunks == 0 && chunk == 0) continue;  // leading zero chunks are free
    nbits += nchunks == 0 ? 32 - __builtin_clz(chunk) : 32;
    // Checked before storing, so that a chunk never lands beyond the bitmap.
    if (nbits > nmaskbits) return -EOVERFLOW;
    __bitmap_shift_left(maskp, maskp, 32, nmaskbits);
    maskp[0] |= chunk;
    ++nchunks;
  } while (in.more() && in.c == ',');
  return 0;
}

int bitmap_scnlistprintf(char* buf, unsigned int buflen, const u32* maskp, int nmaskbits) {
  if (buflen == 0) return 0;
  text_out out{buf, buflen};
  buf[0] = '\0';
  u32 n = nmaskbits > 0 ? static_cast<u32>(nmaskbits) : 0;
  bool first = true;
  for (u32 a = find_next_bit(maskp, n, 0); a < n; a = find_next_bit(maskp, n, a)) {
    u32 b = find_next_zero_bit(maskp, n, a + 1) - 1;
    if (!first) out.put(',');
    first = false;
    out.decimal(a);
    if (b > a) {
      out.put('-');
      out.decimal(b);
    }
    a = b + 1;
  }
  return static_cast<int>(out.len);
}

namespace {

int parselist(const char* buf, unsigned int buflen, u32* maskp, int nmaskbits) {
  text_in in{buf, buflen};
  bitmap_zero(maskp, nmaskbits);
  do {
    bool expect_digit = true, in_range = false;
    u32 a = 0, b = 0;
    while (in.more()) {
      in.next();
      if (is_space(in.c)) continue;
      if (in.space_between_digits()) return -EINVAL;
      if (in.c == '\0' || in.c == ',') break;
      if (in.c == '-') {
        if (expect_digit || in_range) return -EINVAL;
        b = 0;
        in_range = true;
        expect_digit = true;
        continue;
      }
      if (in.c < '0' || in.c > '9') return -EINVAL;
      // A number too big for 32 bits stays at the largest value, so that it
      // is refused as out of range instead of wrapping to a small bit.
      u32 digit = static_cast<u32>(in.c - '0');
      b = b > (0xffffffffu - digit) / 10 ? 0xffffffffu : b * 10 + digit;
      if (!in_range) a = b;
      expect_digit = false;
      ++in.digits;
    }
    if (a > b) return -EINVAL;
    if (nmaskbits <= 0 || b >= static_cast<u32>(nmaskbits)) return -ERANGE;
    for (u32 bit = a; bit <= b; ++bit) set_bit_atomic(static_cast<int>(bit), maskp);
  } while (in.more() && in.c == ',');
  return 0;
}

}  // namespace

int bitmap_parselist(const char* buf, u32* maskp, int nmaskbits) {
  unsigned int len = 0;
  while (buf[len] && buf[len] != '\n') ++len;
  return parselist(buf, len, maskp, nmaskbits);
}

}  // namespace zelvo
