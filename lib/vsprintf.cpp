// Formatted printing into a buffer: integers, characters and strings, with
// width, zero padding, left alignment and the h/l/ll/z length modifiers.
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct out_buf {
  char* buf;
  size_t size;
  size_t pos = 0;

  void put(char c) {
    if (pos + 1 < size) buf[pos] = c;
    ++pos;
  }
  void pad(char c, int n) {
    while (n-- > 0) put(c);
  }
  void finish() {
    if (size) buf[pos < size ? pos : size - 1] = 0;
  }
};

struct spec {
  bool left = false, zero = false;
  int width = 0;
  int length = 0;  // 0 int, 1 long, 2 long long, 3 size_t, -1 short
};

void put_number(out_buf& o, const spec& s, u64 v, bool negative, unsigned base, bool upper) {
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[v % base];
    v /= base;
  } while (v);
  int len = n + (negative ? 1 : 0);
  int fill = s.width > len ? s.width - len : 0;
  if (!s.left && !s.zero) o.pad(' ', fill);
  if (negative) o.put('-');
  if (!s.left && s.zero) o.pad('0', fill);
  while (n) o.put(digits[--n]);
  if (s.left) o.pad(' ', fill);
}

u64 take_unsigned(const spec& s, va_list& args) {
  switch (s.length) {
    case 2: return va_arg(args, unsigned long long);
    case 1: return va_arg(args, unsigned long);
    case 3: return va_arg(args, size_t);
    case -1: return static_cast<unsigned short>(va_arg(args, unsigned));
    default: return va_arg(args, unsigned);
  }
}

s64 take_signed(const spec& s, va_list& args) {
  switch (s.length) {
    case 2: return va_arg(args, long long);
    case 1: return va_arg(args, long);
    case 3: return static_cast<s64>(va_arg(args, ssize_t));
    case -1: return static_cast<short>(va_arg(args, int));
    default: return va_arg(args, int);
  }
}

const char* parse_spec(const char* f, spec& s, va_list& args) {
  for (;; ++f) {
    if (*f == '-') s.left = true;
    else if (*f == '0') s.zero = true;
    else break;
  }
  if (*f == '*') {
    s.width = va_arg(args, int);
    ++f;
  }
  while (*f >= '0' && *f <= '9') s.width = s.width * 10 + (*f++ - '0');
  if (*f == 'h') {
    s.length = -1;
    ++f;
  } else if (*f == 'z') {
    s.length = 3;
    ++f;
  } else {
    while (*f == 'l') {
      ++s.length;
      ++f;
    }
  }
  return f;
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  out_buf o{buf, size};
  va_list ap;
  va_copy(ap, args);
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    spec s;
    f = parse_spec(f + 1, s, ap);
    switch (*f) {
      case 'd':
      case 'i': {
        s64 v = take_signed(s, ap);
        put_number(o, s, v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v), v < 0, 10, false);
        break;
      }
      case 'u': put_number(o, s, take_unsigned(s, ap), false, 10, false); break;
      case 'x': put_number(o, s, take_unsigned(s, ap), false, 16, false); break;
      case 'X': put_number(o, s, take_unsigned(s, ap), false, 16, true); break;
      case 'c': o.put(static_cast<char>(va_arg(ap, int))); break;
      case 's': {
        const char* str = va_arg(ap, const char*);
        if (!str) str = "(null)";
        int len = static_cast<int>(strlen(str));
        if (!s.left) o.pad(' ', s.width - len);
        while (*str) o.put(*str++);
        if (s.left) o.pad(' ', s.width - len);
        break;
      }
      case '%': o.put('%'); break;
      case '\0': --f; break;
      default:
        o.put('%');
        o.put(*f);
        break;
    }
  }
  va_end(ap);
  o.finish();
  return static_cast<int>(o.pos);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

}  // namespace zelvo
