// Portable byte-string functions: the C library's as the kernel needs them,
// and the kernel's own bounded copies, trimming and comparisons.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// A string that does not fit the buffer it claims to live in is a
// programming error. Stops the kernel at once; the trap becomes a proper
// "Kernel bug detected" report once the trap handlers exist.
[[noreturn]] void string_overflow_bug() { __builtin_trap(); }

u8 byte_at(const char* s) { return static_cast<u8>(*s); }

// Four bytes at any alignment, as one word.
struct __attribute__((packed, may_alias)) unaligned_u32 {
  u32 value;
};
u32 word_at(const u8* p) { return reinterpret_cast<const unaligned_u32*>(p)->value; }

}  // namespace

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

char* strcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = *src;
    if (*src) ++src;
  }
  return dst;
}

char* strcat(char* dst, const char* src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char* strncat(char* dst, const char* src, size_t n) {
  if (!n) return dst;
  char* d = dst + strlen(dst);
  while (n-- && *src) *d++ = *src++;
  *d = 0;
  return dst;
}

int strcmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return byte_at(a) < byte_at(b) ? -1 : 1;
    if (!*a) return 0;
  }
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return byte_at(a) < byte_at(b) ? -1 : 1;
    if (!*a) break;
  }
  return 0;
}

char* strchr(const char* s, int c) {
  for (; *s != static_cast<char>(c); ++s)
    if (!*s) return nullptr;
  return const_cast<char*>(s);
}

char* strrchr(const char* s, int c) {
  const char* found = nullptr;
  do {
    if (*s == static_cast<char>(c)) found = s;
  } while (*s++);
  return const_cast<char*>(found);
}

char* strnchr(const char* s, size_t count, int c) {
  for (; count-- && *s; ++s)
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
  return nullptr;
}

size_t strspn(const char* s, const char* accept) {
  size_t n = 0;
  while (s[n] && strchr(accept, s[n])) ++n;
  return n;
}

size_t strcspn(const char* s, const char* reject) {
  size_t n = 0;
  while (s[n] && !strchr(reject, s[n])) ++n;
  return n;
}

char* strpbrk(const char* s, const char* set) {
  for (; *s; ++s)
    if (strchr(set, *s)) return const_cast<char*>(s);
  return nullptr;
}

char* strsep(char** cursor, const char* delims) {
  char* token = *cursor;
  if (!token) return nullptr;
  char* end = strpbrk(token, delims);
  if (end) *end++ = 0;
  *cursor = end;
  return token;
}

char* strstr(const char* s, const char* pat) {
  size_t plen = strlen(pat);
  if (!plen) return const_cast<char*>(s);
  size_t slen = strlen(s);
  for (; slen >= plen; --slen, ++s)
    if (!memcmp(s, pat, plen)) return const_cast<char*>(s);
  return nullptr;
}

char* strnstr(const char* s, const char* pat, size_t len) {
  size_t plen = strlen(pat);
  if (!plen) return const_cast<char*>(s);
  for (; len >= plen; --len, ++s)
    if (!memcmp(s, pat, plen)) return const_cast<char*>(s);
  return nullptr;
}

char* skip_spaces(const char* s) {
  while (isspace(*s)) ++s;
  return const_cast<char*>(s);
}

size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
  size_t dlen = strnlen(dst, size);
  if (dlen >= size) string_overflow_bug();
  size_t slen = strlen(src);
  size_t room = size - dlen - 1;
  size_t n = slen < room ? slen : room;
  memcpy(dst + dlen, src, n);
  dst[dlen + n] = 0;
  return dlen + slen;
}

char* strim(char* s) {
  size_t len = strlen(s);
  if (!len) return s;
  while (len && isspace(s[len - 1])) --len;
  s[len] = 0;
  return skip_spaces(s);
}

bool sysfs_streq(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return true;
  if (!*a && b[0] == '\n' && !b[1]) return true;
  if (!*b && a[0] == '\n' && !a[1]) return true;
  return false;
}

int strtobool(const char* s, bool* result) {
  switch (*s) {
    case 'y':
    case 'Y':
    case '1': *result = true; return 0;
    case 'n':
    case 'N':
    case '0': *result = false; return 0;
    default: return -EINVAL;
  }
}

int strcasecmp(const char* a, const char* b) {
  int ca, cb;
  do {
    ca = tolower(*a++);
    cb = tolower(*b++);
  } while (ca == cb && ca);
  return ca - cb;
}

// A count of 0 compares nothing.
int strncasecmp(const char* a, const char* b, size_t n) {
  int ca = 0, cb = 0;
  while (n--) {
    ca = tolower(*a++);
    cb = tolower(*b++);
    if (ca != cb || !ca) break;
  }
  return ca - cb;
}

int strnicmp(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    u8 ca = byte_at(a), cb = byte_at(b);
    if (!ca || !cb) return ca - cb;
    if (ca == cb) continue;
    ca = tolower(ca);
    cb = tolower(cb);
    if (ca != cb) return ca - cb;
  }
  return 0;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const u8*>(a);
  auto* y = static_cast<const u8*>(b);
  // Equal words are passed a word at a time (inode records and names are
  // mostly equal); the first unequal word is then settled byte by byte.
  for (; n >= sizeof(u32) && word_at(x) == word_at(y); n -= sizeof(u32), x += sizeof(u32), y += sizeof(u32)) {
  }
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  auto* p = static_cast<const u8*>(s);
  for (; n; --n, ++p)
    if (*p == static_cast<u8>(c)) return const_cast<u8*>(p);
  return nullptr;
}

void* memscan(void* s, int c, size_t n) {
  auto* p = static_cast<u8*>(s);
  for (; n; --n, ++p)
    if (*p == c) return p;
  return p;
}

}  // namespace zelvo
