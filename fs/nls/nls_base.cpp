// The character-set registry and the UTF-8 / UTF-16 / UTF-32 routines.
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/nls.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "nls_internal.h"

namespace zelvo {

namespace {

// One row per UTF-8 sequence length.
struct utf8_row {
  int cmask;
  int cval;
  int shift;
  long lmask;
  long lval;
};

constexpr utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

constexpr unicode_t UNICODE_MAX = 0x10FFFF;
constexpr unicode_t SURROGATE_MASK = 0xFFFFF800;
constexpr unicode_t SURROGATE_PAIR = 0xD800;
constexpr unicode_t SURROGATE_LOW = 0x400;
constexpr unicode_t SURROGATE_BITS = 0x3FF;
constexpr unicode_t PLANE_SIZE = 0x10000;

nls_table* tables;
spinlock nls_lock;

}  // namespace

u32 nls_module_requests;

namespace {

wchar_t16 get_utf16(wchar_t16 c, utf16_endian endian) {
  if (endian == UTF16_BIG_ENDIAN) return static_cast<wchar_t16>((c >> 8) | (c << 8));
  return c;
}

nls_table* find_nls(const char* charset) {
  spin_lock(&nls_lock);
  nls_table* nls = tables;
  for (; nls; nls = nls->next) {
    if (!strcmp(nls->charset, charset)) break;
    if (nls->alias && !strcmp(nls->alias, charset)) break;
  }
  if (nls && !try_module_get(nls->owner)) nls = nullptr;
  spin_unlock(&nls_lock);
  return nls;
}

}  // namespace

int utf8_to_utf32(const u8* s, int inlen, unicode_t* pu) {
  if (inlen < 1) return -1;
  long c0 = *s;
  long l = c0;
  int nc = 0;
  for (const utf8_row& t : utf8_table) {
    nc++;
    if ((c0 & t.cmask) == t.cval) {
      l &= t.lmask;
      if (l < t.lval || l > static_cast<long>(UNICODE_MAX) || (l & SURROGATE_MASK) == SURROGATE_PAIR) return -1;
      *pu = static_cast<unicode_t>(l);
      return nc;
    }
    if (inlen <= nc) return -1;
    s++;
    int c = (*s ^ 0x80) & 0xFF;
    if (c & 0xC0) return -1;
    l = (l << 6) | c;
  }
  return -1;
}

int utf32_to_utf8(unicode_t u, u8* s, int maxlen) {
  if (!s) return 0;
  long l = u;
  if (l > static_cast<long>(UNICODE_MAX) || (l & SURROGATE_MASK) == SURROGATE_PAIR) return -1;
  int nc = 0;
  for (const utf8_row& t : utf8_table) {
    nc++;
    if (l <= t.lmask) {
      if (maxlen < nc) return -1;
      int c = t.shift;
      *s = static_cast<u8>(t.cval | (l >> c));
      while (c > 0) {
        c -= 6;
        s++;
        *s = static_cast<u8>(0x80 | ((l >> c) & 0x3F));
      }
      return nc;
    }
  }
  return -1;
}

namespace {

void put_utf16(wchar_t16* s, unicode_t c, utf16_endian endian) {
  wchar_t16 v = static_cast<wchar_t16>(c);
  *s = endian == UTF16_BIG_ENDIAN ? static_cast<wchar_t16>((v >> 8) | (v << 8)) : v;
}

}  // namespace

int utf8s_to_utf16s(const u8* s, int inlen, utf16_endian endian, wchar_t16* pwcs, int maxout) {
  wchar_t16* op = pwcs;
  while (inlen > 0 && maxout > 0 && *s) {
    if (*s & 0x80) {
      unicode_t u;
      int size = utf8_to_utf32(s, inlen, &u);
      if (size < 0) return -EINVAL;
      s += size;
      inlen -= size;
      if (u >= PLANE_SIZE) {
        if (maxout < 2) break;
        u -= PLANE_SIZE;
        put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
        put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
        maxout -= 2;
      } else {
        put_utf16(op++, u, endian);
        maxout--;
      }
    } else {
      put_utf16(op++, *s++, endian);
      inlen--;
      maxout--;
    }
  }
  return static_cast<int>(op - pwcs);
}

int utf16s_to_utf8s(const wchar_t16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout) {
  u8* op = s;
  while (inlen > 0 && maxout > 0) {
    unicode_t u = get_utf16(*pwcs, endian);
    if (!u) break;
    pwcs++;
    inlen--;
    if (u < 0x80) {
      *op++ = static_cast<u8>(u);
      maxout--;
      continue;
    }
    if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
      if (u & SURROGATE_LOW) continue;  // a low half on its own
      if (inlen <= 0) break;            // a high half at the very end
      unicode_t v = get_utf16(*pwcs, endian);
      if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) continue;  // no low half follows
      u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
      pwcs++;
      inlen--;
    }
    int size = utf32_to_utf8(u, op, maxout);
    if (size == -1) continue;  // does not fit: skipped
    op += size;
    maxout -= size;
  }
  return static_cast<int>(op - s);
}

int register_nls(nls_table* nls) {
  if (nls->next) return -EBUSY;
  spin_lock(&nls_lock);
  for (nls_table* t = tables; t; t = t->next)
    if (t == nls) {
      spin_unlock(&nls_lock);
      return -EBUSY;
    }
  nls->next = tables;
  tables = nls;
  spin_unlock(&nls_lock);
  return 0;
}

int unregister_nls(nls_table* nls) {
  spin_lock(&nls_lock);
  for (nls_table** tmp = &tables; *tmp; tmp = &(*tmp)->next)
    if (*tmp == nls) {
      *tmp = nls->next;
      nls->next = nullptr;
      spin_unlock(&nls_lock);
      return 0;
    }
  spin_unlock(&nls_lock);
  return -EINVAL;
}

nls_table* load_nls(const char* charset) {
  nls_table* nls = find_nls(charset);
  if (nls) return nls;
  nls_module_requests++;
  __request_module(true, "nls_%s", charset);
  return find_nls(charset);
}

void unload_nls(nls_table* nls) {
  if (nls) module_put(nls->owner);
}

}  // namespace zelvo
