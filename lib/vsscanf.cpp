// Formatted scanning: sscanf as the kernel's fixed-format text needs it.
// Scanning stops at the first mismatch; the result counts the conversions
// stored.
#include <limits.h>

#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "kstrtox.h"

namespace zelvo {

namespace {

constexpr u8 no_qualifier = 0xff;

// A field width, cut to 16 bits; overlong runs wrap instead of overflowing.
s16 read_width(const char** fmt) {
  unsigned width = 0;
  while (isdigit(**fmt)) width = width * 10 + static_cast<unsigned>(*((*fmt)++) - '0');
  return static_cast<s16>(width);
}

u8 read_qualifier(const char** fmt) {
  char c = **fmt;
  if (c != 'h' && c != 'l' && c != 'L' && c != 'z' && c != 'Z') return no_qualifier;
  ++*fmt;
  if (c == **fmt && (c == 'h' || c == 'l')) {
    ++*fmt;
    return c == 'h' ? 'H' : 'L';
  }
  return static_cast<u8>(c);
}

// Whether the text at s can start a number of this base (after a minus
// sign for the signed conversions).
bool starts_number(const char* s, unsigned base, bool is_signed) {
  char digit = *s;
  if (is_signed && digit == '-') digit = s[1];
  if (!digit) return false;
  switch (base) {
    case 16: return isxdigit(digit);
    case 8: return isdigit(digit) && digit <= '7';
    default: return isdigit(digit);
  }
}

union scanned_value {
  long long s;
  unsigned long long u;
};

scanned_value read_number(const char* str, const char** next, unsigned base, bool is_signed, u8 qualifier) {
  scanned_value v;
  char* end;
  if (is_signed) v.s = qualifier == 'L' ? simple_strtoll(str, &end, base) : simple_strtol(str, &end, base);
  else v.u = qualifier == 'L' ? simple_strtoull(str, &end, base) : simple_strtoul(str, &end, base);
  *next = end;
  return v;
}

// Stores a signed or unsigned value in an object of the qualifier's size;
// the plain and l forms follow the build's int and long.
void store_number(u8 qualifier, bool is_signed, scanned_value v, va_list& args) {
  switch (qualifier) {
    case 'H':
      if (is_signed) *va_arg(args, signed char*) = static_cast<signed char>(v.s);
      else *va_arg(args, unsigned char*) = static_cast<unsigned char>(v.u);
      break;
    case 'h':
      if (is_signed) *va_arg(args, short*) = static_cast<short>(v.s);
      else *va_arg(args, unsigned short*) = static_cast<unsigned short>(v.u);
      break;
    case 'l':
      if (is_signed) *va_arg(args, long*) = static_cast<long>(v.s);
      else *va_arg(args, unsigned long*) = static_cast<unsigned long>(v.u);
      break;
    case 'L':
      if (is_signed) *va_arg(args, long long*) = v.s;
      else *va_arg(args, unsigned long long*) = v.u;
      break;
    case 'z':
    case 'Z': *va_arg(args, size_t*) = static_cast<size_t>(v.u); break;
    default:
      if (is_signed) *va_arg(args, int*) = static_cast<int>(v.s);
      else *va_arg(args, unsigned*) = static_cast<unsigned>(v.u);
      break;
  }
}

// %n: the count of input characters consumed, in an object of the
// qualifier's size.
void store_consumed(u8 qualifier, long consumed, va_list& args) {
  scanned_value v;
  v.s = consumed;
  store_number(qualifier, true, v, args);
}

}  // namespace

int vsscanf(const char* input, const char* fmt, va_list args) {
  const char* str = input;
  int num = 0;
  va_list ap;
  va_copy(ap, args);

  while (*fmt) {
    // White space in the format matches any amount, also none.
    if (isspace(*fmt)) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    // A skipped conversion: both sides move to their next white space.
    if (*fmt == '*') {
      if (!*str) break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) ++fmt;
      while (!isspace(*str) && *str) ++str;
      continue;
    }

    s16 field_width = -1;
    if (isdigit(*fmt)) {
      field_width = read_width(&fmt);
      if (field_width <= 0) break;
    }
    u8 qualifier = read_qualifier(&fmt);
    if (!*fmt) break;

    if (*fmt == 'n') {
      store_consumed(qualifier, static_cast<long>(str - input), ap);
      ++fmt;
      continue;
    }
    if (!*str) break;

    unsigned base = 10;
    bool is_signed = false;
    switch (*fmt++) {
      case 'c': {
        char* s = va_arg(ap, char*);
        if (field_width == -1) field_width = 1;
        do {
          *s++ = *str++;
        } while (--field_width > 0 && *str);
        ++num;
        continue;
      }
      case 's': {
        char* s = va_arg(ap, char*);
        if (field_width == -1) field_width = SHRT_MAX;
        str = skip_spaces(str);
        while (*str && !isspace(*str) && field_width--) *s++ = *str++;
        *s = 0;
        ++num;
        continue;
      }
      case 'o': base = 8; break;
      case 'x':
      case 'X': base = 16; break;
      case 'i':
        base = 0;
        is_signed = true;
        break;
      case 'd': is_signed = true; break;
      case 'u': break;
      case '%':
        if (*str++ != '%') goto out;
        continue;
      default: goto out;
    }

    str = skip_spaces(str);
    if (!starts_number(str, base, is_signed)) break;

    const char* next;
    scanned_value v = read_number(str, &next, base, is_signed, qualifier);
    // A number longer than the width is taken from its first width
    // characters, prefix and sign included.
    if (field_width > 0 && next - str > field_width) {
      if (base == 0) _parse_integer_fixup_radix(str, &base);
      for (; next - str > field_width; --next) {
        if (is_signed) v.s /= static_cast<long long>(base);
        else v.u /= base;
      }
    }
    store_number(qualifier, is_signed, v, ap);
    ++num;
    str = next;
  }
out:
  va_end(ap);
  return num;
}

int sscanf(const char* input, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(input, fmt, args);
  va_end(args);
  return n;
}

}  // namespace zelvo
