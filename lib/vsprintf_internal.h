// The printing engine's pieces shared by its files: the conversion record,
// the bounded output, and the number and string writers.
#pragma once

#include <zelvo/kaddr.h>
#include <zelvo/types.h>

namespace zelvo::printf_engine {

enum conversion_type : u8 {
  FORMAT_TYPE_NONE = 0,  // literal text
  FORMAT_TYPE_WIDTH = 1,
  FORMAT_TYPE_PRECISION = 2,
  FORMAT_TYPE_CHAR = 3,
  FORMAT_TYPE_STR = 4,
  FORMAT_TYPE_PTR = 5,
  FORMAT_TYPE_PERCENT_CHAR = 6,
  FORMAT_TYPE_INVALID = 7,
  FORMAT_TYPE_LONG_LONG = 8,
  FORMAT_TYPE_ULONG = 9,
  FORMAT_TYPE_LONG = 10,
  FORMAT_TYPE_UBYTE = 11,
  FORMAT_TYPE_BYTE = 12,
  FORMAT_TYPE_USHORT = 13,
  FORMAT_TYPE_SHORT = 14,
  FORMAT_TYPE_UINT = 15,
  FORMAT_TYPE_INT = 16,
  FORMAT_TYPE_NRCHARS = 17,
  FORMAT_TYPE_SIZE_T = 18,
  FORMAT_TYPE_PTRDIFF = 19,
};

enum : u8 {
  ZEROPAD = 0x01,
  SIGN = 0x02,
  PLUS = 0x04,
  SPACE = 0x08,
  LEFT = 0x10,
  SMALL = 0x20,  // the bit that turns an upper-case hex letter into lower case
  SPECIAL = 0x40,
};

inline constexpr u8 NO_QUALIFIER = 0xff;

struct conversion_spec {
  u8 type;
  u8 flags;
  u8 base;
  u8 qualifier;
  s16 field_width;
  s16 precision;
};

// The output: a character is stored only while the position is inside the
// buffer, but the position always advances, so it ends at the full length.
struct printbuf {
  char* buf;
  size_t size;
  size_t pos;

  void put(char c) {
    if (pos < size) buf[pos] = c;
    ++pos;
  }
  void repeat(char c, int count) {
    while (count-- > 0) put(c);
  }
  size_t room() const { return pos < size ? size - pos : 0; }
  char* here() const { return buf + (pos < size ? pos : size); }
};

void number(printbuf& out, u64 num, conversion_spec spec);
void string(printbuf& out, const char* s, conversion_spec spec);
void pointer(printbuf& out, const char* fmt, const void* ptr, conversion_spec spec);

// Decimal digits of num, least significant first; returns the end.
char* put_dec(char* buf, u64 num);
// Exactly one character per digit, least significant first, of a value
// below 100,000,000, without leading zeros (0 gives one digit).
char* put_dec_trunc8(char* buf, u32 r);

// The value a pointer prints as: its 32-bit kernel address when it points
// into the kernel window, else (host memory in the hosted build) its own.
inline u64 pointer_value(const void* p) {
  if (in_kernel_window(p)) return to_kaddr(p);
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace zelvo::printf_engine
