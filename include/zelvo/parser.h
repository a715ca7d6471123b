// Matching option words against tables of patterns: the mechanism behind
// mount-option and boot-option parsers.
//
// A pattern holds literal text and conversions: %s (text; a decimal width
// limits it), %d and %u (numbers, base from their prefix), %o (octal), %x
// (hexadecimal) and %% (a literal %). At most three conversions are matched.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int MAX_OPT_ARGS = 3;

// One table entry. A table ends with an entry whose pattern is null; its
// token is the result when nothing matches.
struct match_token {
  int token;
  const char* pattern;
};
using match_table = const struct match_token*;

// One matched argument: from its first byte to one past its last.
struct substring {
  char* from;
  char* to;
};

int match_token(char* s, match_table table, substring args[MAX_OPT_ARGS]);

// The argument as a number (base from its prefix / 8 / 16): 0 and the value
// (taken as an int), -EINVAL when it does not start with a number, -ENOMEM.
int match_int(substring* s, int* result);
int match_octal(substring* s, int* result);
int match_hex(substring* s, int* result);

// Copies at most size - 1 bytes of the argument and a terminator (nothing
// when size is 0); returns the argument's length.
size_t match_strlcpy(char* dest, const substring* src, size_t size);
// A new terminated copy of the argument, or null.
char* match_strdup(const substring* s);

}  // namespace zelvo
