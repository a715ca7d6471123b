// The Internet checksum, summed in 32-bit words with end-around carry: the
// buffer is aligned once, then summed in unrolled 128-byte blocks; an odd
// start is corrected by one byte swap at the end instead of byte handling
// throughout.
#include <asm/checksum.h>

namespace zelvo {

namespace {

typedef u32 __attribute__((may_alias)) word_alias;
typedef u16 __attribute__((may_alias)) half_alias;

inline u32 addc(u32 sum, u32 v) {
  sum += v;
  return sum + (sum < v);
}

inline u32 load_word(const u8* p) { return *reinterpret_cast<const word_alias*>(p); }
inline u32 load_half(const u8* p) { return *reinterpret_cast<const half_alias*>(p); }

inline u32 load_unaligned(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// Sums n aligned words.
inline u32 add_words(u32 sum, const u8* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i) sum = addc(sum, load_word(p + 4 * i));
  return sum;
}

// The last 0 to 3 bytes: a 16-bit pair (low byte first) in the upper half,
// a single byte in the low byte.
inline u32 add_tail(u32 sum, const u8* p, unsigned len) {
  u32 v = 0;
  if (len & 2) {
    v = (p[0] | u32{p[1]} << 8) << 16;  // p may be odd here
    p += 2;
  }
  if (len & 1) v |= *p;
  return addc(sum, v);
}

inline u32 swap_half_bytes(u32 sum) { return ((sum & 0x00ff00ff) << 8) | ((sum >> 8) & 0x00ff00ff); }

// The aligned body of a buffer of at least 8 bytes: returns the sum and
// leaves p and len past what it summed (len < 4 at the end).
u32 sum_body(u32 sum, const u8*& p, unsigned& len) {
  if (reinterpret_cast<uintptr_t>(p) & 2) {
    sum = addc(sum, load_half(p));
    p += 2;
    len -= 2;
  }
  if (len < 56) {
    unsigned words = len / 4;
    sum = add_words(sum, p, words);
    p += 4 * words;
    len -= 4 * words;
    return sum;
  }
  for (unsigned step = 4; step <= 16; step *= 2) {
    if (reinterpret_cast<uintptr_t>(p) & step) {
      sum = add_words(sum, p, step / 4);
      p += step;
      len -= step;
    }
  }
  for (; len >= 128; p += 128, len -= 128) sum = add_words(sum, p, 32);
  if (len & 64) {
    sum = add_words(sum, p, 16);
    p += 64;
  }
  if (len & 32) {
    sum = add_words(sum, p, 8);
    p += 32;
  }
  unsigned rest = len & 0x1c;
  sum = add_words(sum, p, rest / 4);
  p += rest;
  len &= 3;
  return sum;
}

}  // namespace

__wsum csum_partial(const void* buff, int length, __wsum partial) {
  const u8* p = static_cast<const u8*>(buff);
  unsigned len = length > 0 ? static_cast<unsigned>(length) : 0;
  u32 sum = 0;
  bool odd = false;

  if (len >= 8) {
    if (reinterpret_cast<uintptr_t>(p) & 1) {
      sum = addc(sum, u32{*p} << 8);
      odd = true;
      ++p;
      --len;
    }
    sum = sum_body(sum, p, len);
  }
  if (len >= 4) {
    sum = addc(sum, load_unaligned(p));
    p += 4;
    len -= 4;
  }
  sum = add_tail(sum, p, len);
  if (odd) sum = swap_half_bytes(sum);
  return addc(sum, partial);
}

namespace {

// Bytes from..to-1 of a word whose bytes are b, as stored at those positions.
inline u32 partial_word(const u8* b, unsigned from, unsigned to) {
  u32 v = 0;
  for (unsigned i = from; i < to; ++i) v |= u32{b[i - from]} << (8 * i);
  return v;
}

inline void store_word(u8* p, u32 v) { *reinterpret_cast<word_alias*>(p) = v; }

}  // namespace

// Every word is summed as it is stored, in the destination's word grid: the
// first and last partial words count only their stored bytes at the byte
// positions they take.
__wsum csum_partial_copy_nocheck(const void* source, void* destination, int length, __wsum partial) {
  const u8* src = static_cast<const u8*>(source);
  u8* dst = static_cast<u8*>(destination);
  unsigned len = length > 0 ? static_cast<unsigned>(length) : 0;
  u32 sum = 0;

  if (len < 4) {
    for (unsigned i = 0; i < len; ++i) dst[i] = src[i];
    return addc(addc(sum, partial_word(src, 0, len)), partial);
  }

  bool odd = reinterpret_cast<uintptr_t>(dst) & 1;
  unsigned head = reinterpret_cast<uintptr_t>(dst) & 3;
  if (head) {
    unsigned n = 4 - head;
    for (unsigned i = 0; i < n; ++i) dst[i] = src[i];
    sum = addc(sum, partial_word(src, head, 4));
    src += n;
    dst += n;
    len -= n;
  }
  for (; len >= 4; src += 4, dst += 4, len -= 4) {
    u32 w = load_unaligned(src);
    store_word(dst, w);
    sum = addc(sum, w);
  }
  if (len) {
    for (unsigned i = 0; i < len; ++i) dst[i] = src[i];
    sum = addc(sum, partial_word(src, 0, len));
  }
  if (odd) sum = swap_half_bytes(sum);
  return addc(sum, partial);
}

}  // namespace zelvo
