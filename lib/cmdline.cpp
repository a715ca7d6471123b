// Integers, integer lists and memory sizes from option text.
#include <zelvo/kernel.h>

#include "kstrtox.h"

namespace zelvo {

namespace {

// Whether digits start at s (after an optional minus sign), as
// simple_strtol would read them.
bool at_number(const char* s) {
  if (*s == '-') ++s;
  unsigned base = 0;
  s = _parse_integer_fixup_radix(s, &base);
  unsigned long long unused;
  return (_parse_integer(s, base, &unused) & ~KSTRTOX_OVERFLOW) != 0;
}

}  // namespace

int get_option(char** cursor, int* value) {
  char* cur = *cursor;
  if (!cur || !*cur) return 0;
  bool digits = at_number(cur);
  *value = static_cast<int>(simple_strtol(cur, cursor, 0));
  if (!digits) {
    *cursor = cur;
    return 0;
  }
  if (**cursor == ',') {
    ++*cursor;
    return 2;
  }
  if (**cursor == '-') return 3;
  return 1;
}

// A range a-b expands to a, a + 1, ..., b; values that would not fit the
// array are dropped.
char* get_options(const char* str, int nints, int* ints) {
  char* cursor = const_cast<char*>(str);
  int i = 1;
  while (i < nints) {
    int res = get_option(&cursor, ints + i);
    if (res == 0) break;
    if (res == 3) {
      long long lower = ints[i];
      long long upper = static_cast<int>(simple_strtol(++cursor, nullptr, 0));
      if (upper < lower) break;
      // The upper bound itself is read by the next round.
      for (long long x = lower; x < upper && i < nints; ++x) ints[i++] = static_cast<int>(x);
      continue;
    }
    ++i;
    if (res == 1) break;
  }
  ints[0] = i - 1;
  return cursor;
}

unsigned long long memparse(const char* s, char** end) {
  char* e;
  unsigned long long value = simple_strtoull(s, &e, 0);
  switch (*e) {
    case 'G':
    case 'g': value <<= 10; [[fallthrough]];
    case 'M':
    case 'm': value <<= 10; [[fallthrough]];
    case 'K':
    case 'k':
      value <<= 10;
      ++e;
      break;
    default: break;
  }
  if (end) *end = e;
  return value;
}

}  // namespace zelvo
