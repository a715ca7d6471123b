// Text-to-address parsers for dotted IPv4, textual IPv6 and colon-separated
// hardware addresses. Each returns 1 on success and 0 on failure; addresses
// are written in network byte order, and a failed parse leaves the
// destination untouched.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Parses four dotted decimal parts from src (srclen bytes, or up to its NUL
// when srclen < 0). The text ends at delim (or, with delim -1, at any
// character that is no digit, dot or colon), a NUL or the length; a colon
// also ends it. *end, when asked, is where parsing stopped.
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
// The same for the textual IPv6 forms: eight groups of up to four hex digits,
// one "::" for a run of zero groups, optionally an IPv4 tail.
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
// "xx:xx:xx:xx:xx:xx" (either case); characters past the 17th are ignored.
int mac_pton(const char* s, u8* mac);

}  // namespace zelvo
