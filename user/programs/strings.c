/* String handling: copying, reversing, searching, number formatting, and
 * unaligned fields of packed records (the partial-word loads and stores). */
#include "rt.h"

struct __attribute__((packed)) record {
  char tag;
  unsigned value;
  short delta;
  unsigned long long wide;
};

static void reverse(char* s) {
  size_t n = strlen(s);
  for (size_t i = 0; i < n / 2; ++i) {
    char t = s[i];
    s[i] = s[n - 1 - i];
    s[n - 1 - i] = t;
  }
}

static int count(const char* s, char c) {
  int n = 0;
  for (; *s; ++s) n += *s == c;
  return n;
}

static const char* find(const char* hay, const char* needle) {
  size_t n = strlen(needle);
  for (size_t left = strlen(hay); left >= n; --left, ++hay)
    if (memcmp(hay, needle, n) == 0) return hay;
  return 0;
}

int main(void) {
  char buf[128];
  const char* text = "the quick brown fox jumps over the lazy dog";
  memcpy(buf, text, strlen(text) + 1);
  reverse(buf);
  rt_puts(buf);
  rt_nl();
  rt_putu(count(text, 'o'));
  rt_puts(" ");
  rt_putu((unsigned)(find(text, "lazy") - text));
  rt_puts(" ");
  rt_putu(find(text, "cat") == 0);
  rt_nl();

  memmove(buf + 4, buf, 20);
  memset(buf, '*', 4);
  buf[24] = 0;
  rt_puts(buf);
  rt_nl();

  static struct record recs[8];
  unsigned check = 0;
  for (int i = 0; i < 8; ++i) {
    recs[i].tag = (char)('a' + i);
    recs[i].value = 0x01020304u * (unsigned)(i + 1);
    recs[i].delta = (short)(-1000 * i);
    recs[i].wide = 0x0102030405060708ull * (unsigned)(i + 3);
  }
  for (int i = 0; i < 8; ++i) check = check * 31 + recs[i].value + (unsigned)recs[i].delta + (unsigned)(recs[i].wide >> 7);
  rt_putx(check);
  rt_nl();
  return 0;
}
