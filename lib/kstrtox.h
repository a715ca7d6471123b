// The digit loop and base rule shared by the number parsers.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Set in the count of _parse_integer when the value overflowed 64 bits.
inline constexpr unsigned KSTRTOX_OVERFLOW = 1u << 31;

// With base 0, picks 16 for "0x" followed by a hex digit, 8 for another
// leading 0, else 10. Skips a 0x or 0X prefix when the base is 16. Returns
// where the digits start.
const char* _parse_integer_fixup_radix(const char* s, unsigned* base);

// Reads digits below base into *result; returns how many, with
// KSTRTOX_OVERFLOW set if the value exceeded 2^64 - 1 (it then wraps).
unsigned _parse_integer(const char* s, unsigned base, unsigned long long* result);

}  // namespace zelvo
