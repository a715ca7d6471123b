// Pattern matching of option words: match_token and the extractors of its
// arguments.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/parser.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "kstrtox.h"

namespace zelvo {

namespace {

// The end of the number at s, or null when no digit is there. Signed numbers
// may start with a minus sign.
char* number_end(char* s, unsigned base, bool is_signed) {
  if (is_signed && *s == '-') ++s;
  s = const_cast<char*>(_parse_integer_fixup_radix(s, &base));
  unsigned long long unused;
  unsigned count = _parse_integer(s, base, &unused) & ~KSTRTOX_OVERFLOW;
  return count ? s + count : nullptr;
}

// Takes one conversion at s into arg; false when the text does not fit it.
bool match_conversion(char conversion, int width, char* s, substring& arg) {
  arg.from = s;
  switch (conversion) {
    case 's': {
      size_t len = strlen(s);
      if (!len) return false;
      if (width >= 0 && static_cast<size_t>(width) < len) len = static_cast<size_t>(width);
      arg.to = s + len;
      return true;
    }
    case 'd': arg.to = number_end(s, 0, true); break;
    case 'u': arg.to = number_end(s, 0, false); break;
    case 'o': arg.to = number_end(s, 8, false); break;
    case 'x': arg.to = number_end(s, 16, false); break;
    default: return false;
  }
  return arg.to != nullptr;
}

bool match_one(char* s, const char* p, substring args[]) {
  if (!p) return true;
  int argc = 0;
  for (;;) {
    const char* meta = strchr(p, '%');
    if (!meta) return strcmp(p, s) == 0;
    size_t literal = static_cast<size_t>(meta - p);
    if (strncmp(p, s, literal)) return false;
    s += literal;
    p = meta + 1;

    int width = -1;
    if (isdigit(*p)) {
      char* end;
      width = static_cast<int>(simple_strtoul(p, &end, 10));
      p = end;
    } else if (*p == '%') {
      if (*s++ != '%') return false;
      ++p;
      continue;
    }
    if (argc >= MAX_OPT_ARGS) return false;
    if (!match_conversion(*p++, width, s, args[argc])) return false;
    s = args[argc++].to;
  }
}

int match_number(substring* s, int* result, unsigned base) {
  size_t len = static_cast<size_t>(s->to - s->from);
  auto* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  memcpy(buf, s->from, len);
  buf[len] = 0;
  char* end;
  long value = simple_strtol(buf, &end, base);
  int ret = 0;
  if (end == buf) ret = -EINVAL;
  else *result = static_cast<int>(value);
  kfree(buf);
  return ret;
}

}  // namespace

int match_token(char* s, match_table table, substring args[]) {
  const struct match_token* entry = table;
  while (!match_one(s, entry->pattern, args)) ++entry;
  return entry->token;
}

int match_int(substring* s, int* result) { return match_number(s, result, 0); }
int match_octal(substring* s, int* result) { return match_number(s, result, 8); }
int match_hex(substring* s, int* result) { return match_number(s, result, 16); }

size_t match_strlcpy(char* dest, const substring* src, size_t size) {
  size_t len = static_cast<size_t>(src->to - src->from);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    memcpy(dest, src->from, n);
    dest[n] = 0;
  }
  return len;
}

char* match_strdup(const substring* s) {
  size_t size = static_cast<size_t>(s->to - s->from) + 1;
  auto* p = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (p) match_strlcpy(p, s, size);
  return p;
}

}  // namespace zelvo
