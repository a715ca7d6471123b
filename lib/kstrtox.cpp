// Number parsing. The strict parsers (kstrto*) take a whole string or
// nothing and report bad text and overflow; the lenient ones (simple_strto*)
// read what digits there are and say where they stopped.
#include <zelvo/compiler.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

#include "kstrtox.h"

namespace zelvo {

const char* _parse_integer_fixup_radix(const char* s, unsigned* base) {
  if (*base == 0) {
    if (s[0] == '0') {
      *base = _tolower(s[1]) == 'x' && isxdigit(s[2]) ? 16 : 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
  return s;
}

unsigned _parse_integer(const char* s, unsigned base, unsigned long long* result) {
  unsigned long long value = 0;
  unsigned count = 0;
  bool overflow = false;
  for (;; ++s, ++count) {
    unsigned digit;
    char lower = _tolower(*s);
    if (*s >= '0' && *s <= '9') digit = static_cast<unsigned>(*s - '0');
    else if (lower >= 'a' && lower <= 'f') digit = static_cast<unsigned>(lower - 'a' + 10);
    else break;
    if (digit >= base) break;
    // Below 2^60 no digit of a base up to 16 can overflow.
    if (unlikely(value & (~0ull << 60)) && value > (~0ull - digit) / base) overflow = true;
    value = value * base + digit;
  }
  *result = value;
  return overflow ? count | KSTRTOX_OVERFLOW : count;
}

namespace {

int parse_unsigned(const char* s, unsigned base, unsigned long long* result) {
  s = _parse_integer_fixup_radix(s, &base);
  unsigned long long value;
  unsigned count = _parse_integer(s, base, &value);
  if (count & KSTRTOX_OVERFLOW) return -ERANGE;
  if (!count) return -EINVAL;
  s += count;
  if (*s == '\n') ++s;
  if (*s) return -EINVAL;
  *result = value;
  return 0;
}

// Parses in 64 bits and keeps the value only if it survives the trip to T
// and back.
template <typename T> int parse_narrow_unsigned(const char* s, unsigned base, T* result) {
  unsigned long long value;
  int rv = kstrtoull(s, base, &value);
  if (rv) return rv;
  if (value != static_cast<unsigned long long>(static_cast<T>(value))) return -ERANGE;
  *result = static_cast<T>(value);
  return 0;
}

template <typename T> int parse_narrow_signed(const char* s, unsigned base, T* result) {
  long long value;
  int rv = kstrtoll(s, base, &value);
  if (rv) return rv;
  if (value != static_cast<long long>(static_cast<T>(value))) return -ERANGE;
  *result = static_cast<T>(value);
  return 0;
}

}  // namespace

int kstrtoull(const char* s, unsigned base, unsigned long long* result) {
  if (s[0] == '+') ++s;
  return parse_unsigned(s, base, result);
}

int kstrtoll(const char* s, unsigned base, long long* result) {
  unsigned long long magnitude;
  if (s[0] == '-') {
    int rv = parse_unsigned(s + 1, base, &magnitude);
    if (rv) return rv;
    // -0 is 0; anything else must become negative, so at most 2^63.
    if (static_cast<long long>(0 - magnitude) > 0) return -ERANGE;
    *result = static_cast<long long>(0 - magnitude);
    return 0;
  }
  int rv = kstrtoull(s, base, &magnitude);
  if (rv) return rv;
  if (static_cast<long long>(magnitude) < 0) return -ERANGE;
  *result = static_cast<long long>(magnitude);
  return 0;
}

int _kstrtoul(const char* s, unsigned base, unsigned long* result) { return parse_narrow_unsigned(s, base, result); }
int _kstrtol(const char* s, unsigned base, long* result) { return parse_narrow_signed(s, base, result); }
int kstrtouint(const char* s, unsigned base, unsigned* result) { return parse_narrow_unsigned(s, base, result); }
int kstrtoint(const char* s, unsigned base, int* result) { return parse_narrow_signed(s, base, result); }
int kstrtou16(const char* s, unsigned base, u16* result) { return parse_narrow_unsigned(s, base, result); }
int kstrtos16(const char* s, unsigned base, s16* result) { return parse_narrow_signed(s, base, result); }
int kstrtou8(const char* s, unsigned base, u8* result) { return parse_narrow_unsigned(s, base, result); }
int kstrtos8(const char* s, unsigned base, s8* result) { return parse_narrow_signed(s, base, result); }

unsigned long long simple_strtoull(const char* s, char** end, unsigned base) {
  s = _parse_integer_fixup_radix(s, &base);
  unsigned long long value;
  unsigned count = _parse_integer(s, base, &value);
  if (end) *end = const_cast<char*>(s + (count & ~KSTRTOX_OVERFLOW));
  return value;
}

unsigned long simple_strtoul(const char* s, char** end, unsigned base) {
  return static_cast<unsigned long>(simple_strtoull(s, end, base));
}

long simple_strtol(const char* s, char** end, unsigned base) {
  if (*s == '-') return static_cast<long>(0 - simple_strtoul(s + 1, end, base));
  return static_cast<long>(simple_strtoul(s, end, base));
}

long long simple_strtoll(const char* s, char** end, unsigned base) {
  if (*s == '-') return static_cast<long long>(0 - simple_strtoull(s + 1, end, base));
  return static_cast<long long>(simple_strtoull(s, end, base));
}

}  // namespace zelvo
