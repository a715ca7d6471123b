// Character classes of the kernel: one table indexed by the byte value
// (Latin-1 above 0x7F), read by every classification test.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

enum : u8 {
  ctype_upper = 0x01,
  ctype_lower = 0x02,
  ctype_digit = 0x04,
  ctype_cntrl = 0x08,
  ctype_punct = 0x10,
  ctype_space = 0x20,
  ctype_xdigit = 0x40,
  ctype_hard_space = 0x80,
};

extern const u8 _ctype[256];

inline u8 ctype_of(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return ctype_of(c) & (ctype_upper | ctype_lower | ctype_digit); }
inline bool isalpha(int c) { return ctype_of(c) & (ctype_upper | ctype_lower); }
inline bool iscntrl(int c) { return ctype_of(c) & ctype_cntrl; }
inline bool isdigit(int c) { return ctype_of(c) & ctype_digit; }
inline bool isgraph(int c) { return ctype_of(c) & (ctype_punct | ctype_upper | ctype_lower | ctype_digit); }
inline bool islower(int c) { return ctype_of(c) & ctype_lower; }
inline bool isprint(int c) {
  return ctype_of(c) & (ctype_punct | ctype_upper | ctype_lower | ctype_digit | ctype_hard_space);
}
inline bool ispunct(int c) { return ctype_of(c) & ctype_punct; }
inline bool isspace(int c) { return ctype_of(c) & ctype_space; }
inline bool isupper(int c) { return ctype_of(c) & ctype_upper; }
inline bool isxdigit(int c) { return ctype_of(c) & (ctype_digit | ctype_xdigit); }
inline bool isascii(int c) { return static_cast<unsigned>(c) <= 0x7f; }
inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

// Case conversion by the table: only bytes of the other case move by 0x20.
inline u8 tolower(int c) {
  u8 b = static_cast<u8>(c);
  return isupper(b) ? static_cast<u8>(b + 0x20) : b;
}
inline u8 toupper(int c) {
  u8 b = static_cast<u8>(c);
  return islower(b) ? static_cast<u8>(b - 0x20) : b;
}

// Lower case of an ASCII letter or digit by setting the 0x20 bit; only
// meaningful where the caller knows it holds one.
inline char _tolower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace zelvo
