// The kernel's printf: vsnprintf and its family. Each piece of the format is
// decoded once into a small conversion record, passed by value to the
// writers. Output never fails: it is cut at the buffer's end, the buffer is
// always terminated, and the result is the length the whole output has.
#include <limits.h>

#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "vsprintf_internal.h"

namespace zelvo {

namespace printf_engine {

namespace {

constexpr size_t null_page = 4096;

s16 cut16(int v) { return static_cast<s16>(v); }

// A run of decimal digits; overlong runs wrap instead of overflowing.
int skip_atoi(const char** s) {
  unsigned i = 0;
  while (isdigit(**s)) i = i * 10 + static_cast<unsigned>(*((*s)++) - '0');
  return static_cast<int>(i);
}

// h, l, L, z, Z or t; hh becomes H and ll becomes L.
void take_qualifier(const char*& fmt, conversion_spec& spec) {
  char c = *fmt;
  if (c != 'h' && c != 'l' && c != 'L' && c != 'z' && c != 'Z' && c != 't') return;
  spec.qualifier = static_cast<u8>(c);
  ++fmt;
  if (c == *fmt) {
    if (c == 'l') {
      spec.qualifier = 'L';
      ++fmt;
    } else if (c == 'h') {
      spec.qualifier = 'H';
      ++fmt;
    }
  }
}

u8 integer_type(const conversion_spec& spec) {
  bool is_signed = spec.flags & SIGN;
  switch (spec.qualifier) {
    case 'L': return FORMAT_TYPE_LONG_LONG;
    case 'l': return is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
    case 'z':
    case 'Z': return FORMAT_TYPE_SIZE_T;
    case 't': return FORMAT_TYPE_PTRDIFF;
    case 'H': return is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
    case 'h': return is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
    default: return is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
  }
}

// Decodes the next piece of the format into spec; returns the number of
// format characters it took.
int format_decode(const char* fmt, conversion_spec& spec) {
  const char* start = fmt;

  if (spec.type == FORMAT_TYPE_WIDTH) {
    if (spec.field_width < 0) {
      spec.field_width = cut16(-spec.field_width);
      spec.flags |= LEFT;
    }
    spec.type = FORMAT_TYPE_NONE;
    goto precision;
  }
  if (spec.type == FORMAT_TYPE_PRECISION) {
    if (spec.precision < 0) spec.precision = 0;
    spec.type = FORMAT_TYPE_NONE;
    goto qualifier;
  }

  spec.type = FORMAT_TYPE_NONE;
  for (; *fmt; ++fmt)
    if (*fmt == '%') break;
  if (fmt != start || !*fmt) return static_cast<int>(fmt - start);

  spec.flags = 0;
  for (;;) {
    ++fmt;  // the first time, this skips the %
    switch (*fmt) {
      case '-': spec.flags |= LEFT; continue;
      case '+': spec.flags |= PLUS; continue;
      case ' ': spec.flags |= SPACE; continue;
      case '#': spec.flags |= SPECIAL; continue;
      case '0': spec.flags |= ZEROPAD; continue;
      default: break;
    }
    break;
  }

  spec.field_width = -1;
  if (isdigit(*fmt)) {
    spec.field_width = cut16(skip_atoi(&fmt));
  } else if (*fmt == '*') {
    spec.type = FORMAT_TYPE_WIDTH;
    return static_cast<int>(++fmt - start);
  }

precision:
  spec.precision = -1;
  if (*fmt == '.') {
    ++fmt;
    if (isdigit(*fmt)) {
      spec.precision = cut16(skip_atoi(&fmt));
      if (spec.precision < 0) spec.precision = 0;
    } else if (*fmt == '*') {
      spec.type = FORMAT_TYPE_PRECISION;
      return static_cast<int>(++fmt - start);
    }
  }

qualifier:
  spec.qualifier = NO_QUALIFIER;
  take_qualifier(fmt, spec);

  spec.base = 10;
  switch (*fmt) {
    case 'c': spec.type = FORMAT_TYPE_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec.type = FORMAT_TYPE_STR; return static_cast<int>(++fmt - start);
    case 'p': spec.type = FORMAT_TYPE_PTR; return static_cast<int>(fmt - start);
    case 'n': spec.type = FORMAT_TYPE_NRCHARS; return static_cast<int>(++fmt - start);
    case '%': spec.type = FORMAT_TYPE_PERCENT_CHAR; return static_cast<int>(++fmt - start);
    case 'o': spec.base = 8; break;
    case 'x': spec.flags |= SMALL; [[fallthrough]];
    case 'X': spec.base = 16; break;
    case 'd':
    case 'i': spec.flags |= SIGN; break;
    case 'u': break;
    default: spec.type = FORMAT_TYPE_INVALID; return static_cast<int>(fmt - start);
  }
  spec.type = integer_type(spec);
  return static_cast<int>(++fmt - start);
}

u64 fetch_integer(u8 type, u8 flags, va_list& args) {
  switch (type) {
    case FORMAT_TYPE_LONG_LONG: return static_cast<u64>(va_arg(args, long long));
    case FORMAT_TYPE_ULONG: return va_arg(args, unsigned long);
    case FORMAT_TYPE_LONG: return static_cast<u64>(static_cast<s64>(va_arg(args, long)));
    case FORMAT_TYPE_SIZE_T:
      if (flags & SIGN) return static_cast<u64>(static_cast<s64>(va_arg(args, ssize_t)));
      return va_arg(args, size_t);
    case FORMAT_TYPE_PTRDIFF: return static_cast<u64>(static_cast<s64>(va_arg(args, ptrdiff_t)));
    case FORMAT_TYPE_UBYTE: return static_cast<u8>(va_arg(args, int));
    case FORMAT_TYPE_BYTE: return static_cast<u64>(static_cast<s64>(static_cast<s8>(va_arg(args, int))));
    case FORMAT_TYPE_USHORT: return static_cast<u16>(va_arg(args, int));
    case FORMAT_TYPE_SHORT: return static_cast<u64>(static_cast<s64>(static_cast<s16>(va_arg(args, int))));
    case FORMAT_TYPE_INT: return static_cast<u64>(static_cast<s64>(va_arg(args, int)));
    default: return va_arg(args, unsigned);
  }
}

// %n: the count goes into an object of the size the qualifier names, so a
// short or a byte is never overrun.
void store_count(u8 qualifier, void* where, size_t count) {
  switch (qualifier) {
    case 'H': *static_cast<signed char*>(where) = static_cast<signed char>(count); break;
    case 'h': *static_cast<short*>(where) = static_cast<short>(count); break;
    case 'l': *static_cast<long*>(where) = static_cast<long>(count); break;
    case 'L': *static_cast<long long*>(where) = static_cast<long long>(count); break;
    case 'z':
    case 'Z': *static_cast<size_t*>(where) = count; break;
    case 't': *static_cast<ptrdiff_t*>(where) = static_cast<ptrdiff_t>(count); break;
    default: *static_cast<int*>(where) = static_cast<int>(count); break;
  }
}

void copy_literal(printbuf& out, const char* text, int len) {
  while (len-- > 0) out.put(*text++);
}

bool warned_bad_size = false;

}  // namespace

void number(printbuf& out, u64 num, conversion_spec spec) {
  static const char digits[] = "0123456789ABCDEF";
  char tmp[3 * sizeof(num)];
  char locase = static_cast<char>(spec.flags & SMALL);
  bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
  bool is_zero = num == 0;
  int width = spec.field_width;
  int precision = spec.precision;

  if (spec.flags & LEFT) spec.flags &= static_cast<u8>(~ZEROPAD);
  char sign = 0;
  if (spec.flags & SIGN) {
    if (static_cast<s64>(num) < 0) {
      sign = '-';
      num = 0 - num;
      --width;
    } else if (spec.flags & PLUS) {
      sign = '+';
      --width;
    } else if (spec.flags & SPACE) {
      sign = ' ';
      --width;
    }
  }
  if (need_pfx) {
    if (spec.base == 16) width -= 2;
    else if (!is_zero) --width;
  }

  int i = 0;
  if (num < spec.base) {
    tmp[i++] = digits[num] | locase;
  } else if (spec.base != 10) {
    unsigned mask = spec.base - 1u;
    int shift = spec.base == 16 ? 4 : 3;
    do {
      tmp[i++] = digits[static_cast<u8>(num) & mask] | locase;
      num >>= shift;
    } while (num);
  } else {
    i = static_cast<int>(put_dec(tmp, num) - tmp);
  }

  if (i > precision) precision = i;
  width -= precision;
  if (!(spec.flags & (ZEROPAD | LEFT))) {
    out.repeat(' ', width);
    width = 0;
  }
  if (sign) out.put(sign);
  if (need_pfx) {
    if (spec.base == 16 || !is_zero) out.put('0');
    if (spec.base == 16) out.put(static_cast<char>('X' | locase));
  }
  if (!(spec.flags & LEFT)) {
    out.repeat((spec.flags & ZEROPAD) ? '0' : ' ', width);
    width = 0;
  }
  out.repeat('0', precision - i);
  while (--i >= 0) out.put(tmp[i]);
  out.repeat(' ', width);
}

void string(printbuf& out, const char* s, conversion_spec spec) {
  if (pointer_value(s) < null_page) s = "(null)";
  size_t limit = spec.precision < 0 ? ~size_t{0} : static_cast<size_t>(spec.precision);
  int len = static_cast<int>(strnlen(s, limit));
  int pad = spec.field_width - len;
  if (!(spec.flags & LEFT)) {
    out.repeat(' ', pad);
    pad = 0;
  }
  copy_literal(out, s, len);
  out.repeat(' ', pad);
}

}  // namespace printf_engine

using namespace printf_engine;

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  if (size > static_cast<size_t>(INT_MAX)) {
    if (!warned_bad_size) {
      warned_bad_size = true;
      warn_slowpath_null(__FILE__, __LINE__);
    }
    return 0;
  }
  // A buffer whose end would wrap past the top of the address space ends
  // there instead (the unbounded forms near the top of kernel space).
  uintptr_t room_to_top = ~uintptr_t{0} - reinterpret_cast<uintptr_t>(buf);
  if (size > room_to_top) size = room_to_top;

  printbuf out{buf, size, 0};
  conversion_spec spec{};
  va_list ap;
  va_copy(ap, args);

  while (*fmt) {
    const char* old_fmt = fmt;
    int read = format_decode(fmt, spec);
    fmt += read;

    switch (spec.type) {
      case FORMAT_TYPE_NONE: copy_literal(out, old_fmt, read); break;
      case FORMAT_TYPE_WIDTH: spec.field_width = cut16(va_arg(ap, int)); break;
      case FORMAT_TYPE_PRECISION: spec.precision = cut16(va_arg(ap, int)); break;
      case FORMAT_TYPE_CHAR: {
        char c = static_cast<char>(va_arg(ap, int));
        int pad = spec.field_width - 1;
        if (!(spec.flags & LEFT)) {
          out.repeat(' ', pad);
          pad = 0;
        }
        out.put(c);
        out.repeat(' ', pad);
        break;
      }
      case FORMAT_TYPE_STR: string(out, va_arg(ap, const char*), spec); break;
      case FORMAT_TYPE_PTR:
        pointer(out, fmt + 1, va_arg(ap, const void*), spec);
        ++fmt;
        while (isalnum(*fmt)) ++fmt;
        break;
      case FORMAT_TYPE_PERCENT_CHAR:
      case FORMAT_TYPE_INVALID: out.put('%'); break;
      case FORMAT_TYPE_NRCHARS: store_count(spec.qualifier, va_arg(ap, void*), out.pos); break;
      default: number(out, fetch_integer(spec.type, spec.flags, ap), spec); break;
    }
  }
  va_end(ap);

  if (size) buf[out.pos < size ? out.pos : size - 1] = 0;
  return static_cast<int>(out.pos);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  int n = vsnprintf(buf, size, fmt, args);
  if (static_cast<size_t>(n) < size) return n;
  return size ? static_cast<int>(size - 1) : 0;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, INT_MAX, fmt, args);
  va_end(args);
  return n;
}

char* kvasprintf(gfp_t gfp, const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);

  auto* p = static_cast<char*>(__kmalloc(static_cast<size_t>(len) + 1, gfp));
  if (!p) return nullptr;
  vsnprintf(p, static_cast<size_t>(len) + 1, fmt, args);
  return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* p = kvasprintf(gfp, fmt, args);
  va_end(args);
  return p;
}

}  // namespace zelvo
