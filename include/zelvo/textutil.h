// Small text helpers of the start-up code, the parameter parser and the log:
// character search, comparison and the number parsers they need.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/types.h>

namespace zelvo::textutil {

inline const char* find_char(const char* s, char c) {
  for (; *s; ++s)
    if (*s == c) return s;
  return c ? nullptr : s;
}

inline const char* find_byte(const char* s, char c, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] == c) return s + i;
  return nullptr;
}

inline bool equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Equal over the first n characters (or up to a common end).
inline bool prefix_equal(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

// Copies at most size - 1 characters and terminates; returns strlen(src).
inline size_t copy_bounded(char* dst, const char* src, size_t size) {
  size_t i = 0;
  for (; src[i]; ++i)
    if (i + 1 < size) dst[i] = src[i];
  if (size) dst[i < size ? i : size - 1] = 0;
  return i;
}

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The base of a number with automatic base: 0x for 16, a leading 0 for 8.
inline unsigned auto_base(const char*& s) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
    s += 2;
    return 16;
  }
  if (s[0] == '0') return 8;
  return 10;
}

// Digits in base (0: automatic) from s; stops at the first non-digit.
// Sets *overflow when the value does not fit 64 bits.
inline u64 parse_digits(const char*& s, unsigned base, bool* overflow, bool* any) {
  if (!base) base = auto_base(s);
  u64 v = 0;
  *any = false;
  for (int d; (d = digit_value(*s)) < static_cast<int>(base); ++s) {
    if (v > (~0ull - static_cast<u64>(d)) / base) *overflow = true;
    v = v * base + static_cast<u64>(d);
    *any = true;
  }
  return v;
}

// Strict unsigned parse: one trailing newline allowed; -EINVAL for anything
// else after the digits, -ERANGE when the value exceeds max.
inline int parse_unsigned(const char* s, unsigned base, u64 max, u64* result) {
  bool overflow = false, any = false;
  if (*s == '+') ++s;
  u64 v = parse_digits(s, base, &overflow, &any);
  if (!any) return -EINVAL;
  if (*s == '\n') ++s;
  if (*s) return -EINVAL;
  if (overflow || v > max) return -ERANGE;
  *result = v;
  return 0;
}

// Strict signed parse within [min, max].
inline int parse_signed(const char* s, unsigned base, s64 min, s64 max, s64* result) {
  bool negative = *s == '-';
  u64 v;
  int err = parse_unsigned(negative ? s + 1 : s, base, negative ? static_cast<u64>(-(min + 1)) + 1 : static_cast<u64>(max), &v);
  if (err) return err;
  *result = negative ? static_cast<s64>(0 - v) : static_cast<s64>(v);
  return 0;
}

// A size with an optional K, M or G suffix; *end is left after it.
inline u64 parse_size(const char* s, char** end) {
  bool overflow = false, any = false;
  u64 v = parse_digits(s, 0, &overflow, &any);
  switch (*s) {
    case 'G': case 'g': v <<= 10; [[fallthrough]];
    case 'M': case 'm': v <<= 10; [[fallthrough]];
    case 'K': case 'k': v <<= 10; ++s; break;
    default: break;
  }
  if (end) *end = const_cast<char*>(s);
  return v;
}

inline u32 roundup_pow_of_two(u32 v) {
  u32 p = 1;
  while (p < v && p) p <<= 1;
  return p;
}

}  // namespace zelvo::textutil
