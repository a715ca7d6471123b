// The bytes both halves of the console benchmark write: lines of text with
// colour changes, long enough to scroll the screen many times. Plain C++
// with no headers, so that the kernel half and the host half share it.
#pragma once

namespace console_bench {

// Fills buf with n bytes of the pattern; the same n gives the same bytes.
inline void fill_payload(char* buf, unsigned n) {
  static const char* const colours[] = {"\033[31m", "\033[32;1m", "\033[0m", "\033[44;33m", "\033[7m", "\033[m"};
  static const char words[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  unsigned i = 0, line = 0, col = 0, w = 0;
  while (i < n) {
    if (col == 0 && line % 3 == 0) {
      for (const char* c = colours[line % 6]; *c && i < n; ++c) buf[i++] = *c;
    }
    if (i >= n) break;
    if (col == 72) {
      buf[i++] = '\r';
      if (i < n) buf[i++] = '\n';
      col = 0;
      ++line;
      continue;
    }
    buf[i++] = words[w];
    w = (w + 1) % (sizeof words - 1);
    ++col;
  }
}

}  // namespace console_bench
