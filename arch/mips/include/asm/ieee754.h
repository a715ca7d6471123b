// IEEE 754 binary32 (single, sp) and binary64 (double, dp) arithmetic in
// integer code, for the emulation of floating-point instructions on a CPU
// without an FPU. Values go in and out as raw bit patterns. NaNs follow the
// MIPS convention before its 2008 revision: a NaN whose top fraction bit is
// set is signalling, one with that bit clear is quiet.
//
// The rounding mode, the exception bits and the flush-to-zero switch live in
// the FCSR image of the current context (current_fcsr(), asm/ieee754_csr.h),
// which every operation reads and updates:
//   bits 0-1   rounding mode, in the library's numbering (ieee754_rounding)
//   bits 2-6   sticky flags, bits 7-11 enables, bits 12-17 causes of the
//              last operation (each field in ieee754_exception order)
//   bit 24     flush-to-zero of denormal operands and tiny results
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using ieee754sp = u32;
using ieee754dp = u64;

// Rounding modes as the library numbers them.
enum ieee754_rounding : u32 {
  IEEE754_RN = 0,  // to nearest, ties to even
  IEEE754_RZ = 1,  // toward zero
  IEEE754_RD = 2,  // toward -infinity
  IEEE754_RU = 3,  // toward +infinity
};

// Exceptions, as the bits of each FCSR field shifted down to bit 0.
enum ieee754_exception : u32 {
  IEEE754_INEXACT = 0x01,
  IEEE754_UNDERFLOW = 0x02,
  IEEE754_OVERFLOW = 0x04,
  IEEE754_ZERO_DIVIDE = 0x08,
  IEEE754_INVALID_OPERATION = 0x10,
};

inline constexpr u32 FPU_CSR_RM = 0x00000003;
inline constexpr u32 FPU_CSR_FLAG_SHIFT = 2;
inline constexpr u32 FPU_CSR_ENABLE_SHIFT = 7;
inline constexpr u32 FPU_CSR_CAUSE_SHIFT = 12;
inline constexpr u32 FPU_CSR_ALL_X = 0x0003f000;  // the whole cause field, E included
inline constexpr u32 FPU_CSR_FS = 0x01000000;

// Classes of a value.
enum ieee754_class : int {
  IEEE754_CLASS_NORM = 0,
  IEEE754_CLASS_ZERO = 1,
  IEEE754_CLASS_DNORM = 2,
  IEEE754_CLASS_INF = 3,
  IEEE754_CLASS_SNAN = 4,
  IEEE754_CLASS_QNAN = 5,
};

// Compare outcomes, combined into the mask that ieee754sp_cmp tests.
enum ieee754_cmp_result : int {
  IEEE754_CLT = 0x01,
  IEEE754_CEQ = 0x02,
  IEEE754_CGT = 0x04,
  IEEE754_CUN = 0x08,
};

// Indexes of the constant tables.
enum ieee754_spcval : int {
  IEEE754_SPCVAL_PZERO = 0,
  IEEE754_SPCVAL_NZERO = 1,
  IEEE754_SPCVAL_PONE = 2,
  IEEE754_SPCVAL_NONE = 3,
  IEEE754_SPCVAL_PTEN = 4,
  IEEE754_SPCVAL_NTEN = 5,
  IEEE754_SPCVAL_PINFINITY = 6,
  IEEE754_SPCVAL_NINFINITY = 7,
  IEEE754_SPCVAL_INDEF = 8,  // the default quiet NaN
  IEEE754_SPCVAL_PMAX = 9,
  IEEE754_SPCVAL_NMAX = 10,
  IEEE754_SPCVAL_PMIN = 11,
  IEEE754_SPCVAL_NMIN = 12,
  IEEE754_SPCVAL_PMIND = 13,
  IEEE754_SPCVAL_NMIND = 14,
  IEEE754_SPCVAL_P1E31 = 15,
  IEEE754_SPCVAL_P1E63 = 16,
  IEEE754_SPCVAL_COUNT = 17,
};

extern const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT];
extern const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT];

// Results of invalid conversions to integers.
inline constexpr s32 IEEE754_INT_INDEF = 0x7fffffff;
inline constexpr s64 IEEE754_LONG_INDEF = 0x7fffffffffffffffll;

// Arithmetic, correctly rounded in the current mode.
ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);

// Sign operations.
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y);

// 1 when the relation of x to y is in cmp (ieee754_cmp_result bits); sig
// non-zero makes the compare signalling (invalid on any NaN).
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);

// Conversions between the formats.
ieee754dp ieee754dp_fsp(ieee754sp x);
ieee754sp ieee754sp_fdp(ieee754dp x);

// Conversions to integers in the current rounding mode.
s32 ieee754sp_tint(ieee754sp x);
s64 ieee754sp_tlong(ieee754sp x);
u32 ieee754sp_tuns(ieee754sp x);
u64 ieee754sp_tulong(ieee754sp x);
s32 ieee754dp_tint(ieee754dp x);
s64 ieee754dp_tlong(ieee754dp x);
u32 ieee754dp_tuns(ieee754dp x);
u64 ieee754dp_tulong(ieee754dp x);

// Conversions from integers, rounded when the value does not fit.
ieee754sp ieee754sp_fint(s32 x);
ieee754sp ieee754sp_flong(s64 x);
ieee754sp ieee754sp_funs(u32 x);
ieee754sp ieee754sp_fulong(u64 x);
ieee754dp ieee754dp_fint(s32 x);
ieee754dp ieee754dp_flong(s64 x);
ieee754dp ieee754dp_funs(u32 x);
ieee754dp ieee754dp_fulong(u64 x);

// Classification.
int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);
int ieee754sp_isnan(ieee754sp x);
int ieee754dp_isnan(ieee754dp x);
int ieee754sp_issnan(ieee754sp x);
int ieee754dp_issnan(ieee754dp x);
int ieee754sp_finite(ieee754sp x);
int ieee754dp_finite(ieee754dp x);

// Of two NaNs the one with the larger fraction (y on a tie).
ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y);

// Exponent and scaling: the unbiased exponent of x as a value; x * 2^n.
ieee754sp ieee754sp_logb(ieee754sp x);
ieee754dp ieee754dp_logb(ieee754dp x);
ieee754sp ieee754sp_scalb(ieee754sp x, int n);
ieee754dp ieee754dp_scalb(ieee754dp x, int n);
ieee754sp ieee754sp_ldexp(ieee754sp x, int n);
ieee754dp ieee754dp_ldexp(ieee754dp x, int n);
// The fraction in [0.5, 1) with x's sign, the exponent in *exp.
ieee754sp ieee754sp_frexp(ieee754sp x, int* exp);
ieee754dp ieee754dp_frexp(ieee754dp x, int* exp);
// The fractional part; the integral part in *ip.
ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp* ip);
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp* ip);
ieee754dp ieee754dp_floor(ieee754dp x);
ieee754dp ieee754dp_ceil(ieee754dp x);
ieee754dp ieee754dp_trunc(ieee754dp x);

// Rounds and packs a sign, an unbiased exponent and a significand with three
// extra low bits (hidden bit at 26 for sp, 55 for dp).
ieee754sp ieee754sp_format(int sign, int exp, u32 m);
ieee754dp ieee754dp_format(int sign, int exp, u64 m);

// Debugging: prints x with its name, class, fraction bits and exponent.
ieee754sp ieee754sp_dump(const char* name, ieee754sp x);
ieee754dp ieee754dp_dump(const char* name, ieee754dp x);

// Exception reporting: when a cause raised by the operation just done is
// enabled, logs it (at debug level); returns the result unchanged.
ieee754sp ieee754sp_xcpt(ieee754sp r, const char* op);
ieee754dp ieee754dp_xcpt(ieee754dp r, const char* op);
s32 ieee754si_xcpt(s32 r, const char* op);
s64 ieee754di_xcpt(s64 r, const char* op);
void ieee754_xcpt(const char* op, const char* type);
// A NaN result: a quiet one unchanged; a signalling one raises invalid and
// comes back quiet (or unchanged when invalid is enabled).
ieee754sp ieee754sp_nanxcpt(ieee754sp r, const char* op);
ieee754dp ieee754dp_nanxcpt(ieee754dp r, const char* op);

}  // namespace zelvo
