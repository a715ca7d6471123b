// 64-bit divisions. The processor divides only 32-bit values, so a 64-bit
// dividend goes through these.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Division by zero is a caller's bug; it yields an all-ones quotient and a
// zero remainder instead of a trap.

// Divides *n by base (non-zero): stores the quotient in *n, returns the
// remainder.
u32 __div64_32(u64* n, u32 base);

// The quotient by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);

// Quotient truncated toward zero; the remainder takes the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);

u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);

}  // namespace zelvo
