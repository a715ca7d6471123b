/* Output helpers over rt_write, and the memory and string functions. Built
 * for MIPS and, for comparing results, for the host. */
#include "rt.h"

void rt_puts(const char* s) { rt_write(s, (unsigned)strlen(s)); }

void rt_nl(void) { rt_write("\n", 1); }

void rt_putu(unsigned long long v) {
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  rt_write(buf + i, (unsigned)(sizeof buf - i));
}

void rt_puti(long long v) {
  if (v < 0) {
    rt_write("-", 1);
    rt_putu(0ull - (unsigned long long)v);
  } else {
    rt_putu((unsigned long long)v);
  }
}

void rt_putx(unsigned v) {
  char buf[8];
  for (int i = 7; i >= 0; --i, v >>= 4) buf[i] = "0123456789abcdef"[v & 15];
  rt_write(buf, 8);
}

#ifndef RT_HOSTED
void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char *x = a, *y = b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return (size_t)(p - s);
}
#endif
