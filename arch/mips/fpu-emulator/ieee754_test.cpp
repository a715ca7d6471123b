// The IEEE 754 library's hard cases: ties in each rounding mode, overflow
// by mode, subnormal results and flush-to-zero, invalid operations with the
// default NaN, signalling operands, signed zeros, integer conversions that
// do not fit and square roots of negative values. Each row sets the FCSR,
// runs one operation and checks its result, causes and flags.
#include <asm/ieee754.h>
#include <asm/ieee754_csr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>

namespace zelvo {
namespace {

enum op_kind {
  SP_ADD, SP_SUB, SP_MUL, SP_DIV, SP_SQRT, SP_NEG, SP_ABS, SP_CMP,
  DP_ADD, DP_SUB, DP_MUL, DP_DIV, DP_SQRT, DP_CMP,
  SP_FDP, DP_FSP,
  SP_TINT, SP_TLONG, DP_TINT, DP_TLONG, SP_TUNS,
  SP_FINT, SP_FUNS, DP_FINT, DP_FLONG, SP_FULONG,
};

struct fp_case {
  const char* what;
  op_kind op;
  u32 csr;    // rounding mode (library numbering), enables, flush-to-zero
  u64 x, y;   // operands; for compares y and the mask in arg
  u32 arg;    // compare mask | 0x100 for a signalling compare
  u64 want;   // result bits (integers as their two's-complement bits)
  u32 cause;  // ieee754_exception bits of the operation
  u32 flags;  // sticky flags afterwards, the same bits
};

constexpr u32 RN = IEEE754_RN, RZ = IEEE754_RZ, RD = IEEE754_RD, RU = IEEE754_RU;
constexpr u32 FS = FPU_CSR_FS, EN_U = IEEE754_UNDERFLOW << FPU_CSR_ENABLE_SHIFT;
constexpr u32 I = IEEE754_INEXACT, U = IEEE754_UNDERFLOW, O = IEEE754_OVERFLOW, Z = IEEE754_ZERO_DIVIDE,
              V = IEEE754_INVALID_OPERATION;
constexpr u32 SIG = 0x100;

constexpr u32 S_ONE = 0x3f800000, S_MONE = 0xbf800000, S_TWO = 0x40000000, S_HALF = 0x3f000000;
constexpr u32 S_INF = 0x7f800000, S_MINF = 0xff800000, S_MAX = 0x7f7fffff, S_MMAX = 0xff7fffff;
constexpr u32 S_NAN = 0x7fbfffff, S_SNAN = 0x7fc00000, S_QNAN = 0x7fa00000, S_MZERO = 0x80000000;
constexpr u32 S_MIN = 0x00800000, S_ULP_HALF = 0x33800000;  // 2^-24: half a unit of 1.0
constexpr u64 D_ONE = 0x3ff0000000000000, D_TWO = 0x4000000000000000, D_FOUR = 0x4010000000000000;
constexpr u64 D_INF = 0x7ff0000000000000, D_NAN = 0x7ff7ffffffffffff, D_SNAN = 0x7ff8000000000000;
constexpr u64 D_MZERO = 0x8000000000000000;

u64 sext(s64 v) { return static_cast<u64>(v); }

const fp_case cases[] = {
    // Ties: 1 + 2^-24 is halfway between 1 and its successor.
    {"tie to even stays", SP_ADD, RN, S_ONE, S_ULP_HALF, 0, S_ONE, I, I},
    {"tie to even rises", SP_ADD, RN, 0x3f800001, S_ULP_HALF, 0, 0x3f800002, I, I},
    {"tie toward zero", SP_ADD, RZ, S_ONE, S_ULP_HALF, 0, S_ONE, I, I},
    {"tie toward +inf", SP_ADD, RU, S_ONE, S_ULP_HALF, 0, 0x3f800001, I, I},
    {"tie toward -inf", SP_ADD, RD, S_ONE, S_ULP_HALF, 0, S_ONE, I, I},
    {"negative tie toward -inf", SP_SUB, RD, S_MONE, S_ULP_HALF, 0, 0xbf800001, I, I},
    {"negative tie toward +inf", SP_SUB, RU, S_MONE, S_ULP_HALF, 0, S_MONE, I, I},
    {"double tie to even", DP_ADD, RN, D_ONE, 0x3ca0000000000000, 0, D_ONE, I, I},
    {"double tie toward +inf", DP_ADD, RU, D_ONE, 0x3ca0000000000000, 0, D_ONE + 1, I, I},

    // Overflow: infinity or the largest finite value, by mode and sign.
    {"overflow to nearest", SP_MUL, RN, S_MAX, S_TWO, 0, S_INF, O | I, O | I},
    {"overflow toward zero", SP_MUL, RZ, S_MAX, S_TWO, 0, S_MAX, O | I, O | I},
    {"overflow toward +inf", SP_MUL, RU, S_MAX, S_TWO, 0, S_INF, O | I, O | I},
    {"overflow toward -inf", SP_MUL, RD, S_MAX, S_TWO, 0, S_MAX, O | I, O | I},
    {"negative overflow toward -inf", SP_MUL, RD, S_MMAX, S_TWO, 0, S_MINF, O | I, O | I},
    {"negative overflow toward +inf", SP_MUL, RU, S_MMAX, S_TWO, 0, S_MMAX, O | I, O | I},
    {"double overflow toward zero", DP_MUL, RZ, 0x7fefffffffffffff, D_TWO, 0, 0x7fefffffffffffff, O | I, O | I},

    // Subnormal results.
    {"exact denormal", SP_MUL, RN, S_MIN, S_HALF, 0, 0x00400000, 0, 0},
    {"exact denormal, underflow enabled", SP_MUL, RN | EN_U, S_MIN, S_HALF, 0, 0x00400000, U, U},
    {"inexact denormal", SP_MUL, RN, 0x00800001, S_HALF, 0, 0x00400000, U | I, U | I},
    {"rounds up to the smallest normal", SP_FDP, RN, 0x380ffffff0000000, 0, 0, S_MIN, I, I},
    {"tiny, rounds to the smallest normal", SP_FDP, RN, 0x380fffffe0000000, 0, 0, S_MIN, U | I, U | I},
    {"double denormal narrowed", SP_FDP, RN, 1, 0, 0, 0, U | I, U | I},
    {"double denormal narrowed toward +inf", SP_FDP, RU, 1, 0, 0, 1, U | I, U | I},
    {"negative double denormal toward -inf", SP_FDP, RD, D_MZERO | 1, 0, 0, 0x80000001, U | I, U | I},
    {"denormal operands add", SP_ADD, RN, 0x00000003, 0x80000001, 0, 0x00000002, 0, 0},

    // Flush to zero: operands flushed (sticky inexact only), tiny results
    // to zero or the smallest normal by mode.
    {"flushed operand", SP_ADD, RN | FS, 0x000116c2, 0, 0, 0, 0, I},
    {"flushed tiny to nearest", SP_MUL, RN | FS, S_MIN, S_HALF, 0, 0, U | I, U | I},
    {"flushed tiny toward +inf", SP_MUL, RU | FS, S_MIN, S_HALF, 0, S_MIN, U | I, U | I},
    {"flushed tiny toward -inf", SP_MUL, RD | FS, S_MIN, S_HALF, 0, 0, U | I, U | I},
    {"flushed negative tiny toward -inf", SP_MUL, RD | FS, 0x80800000, S_HALF, 0, 0x80800000, U | I, U | I},
    {"flushed negative tiny toward +inf", SP_MUL, RU | FS, 0x80800000, S_HALF, 0, S_MZERO, U | I, U | I},
    {"flushed double denormal narrowed", SP_FDP, RU | FS, 1, 0, 0, 0, 0, I},

    // Invalid operations give the default quiet NaN (fraction top bit clear).
    {"inf - inf", SP_SUB, RN, S_INF, S_INF, 0, S_NAN, V, V},
    {"inf + -inf", SP_ADD, RN, S_INF, S_MINF, 0, S_NAN, V, V},
    {"0 x inf", SP_MUL, RN, 0, S_INF, 0, S_NAN, V, V},
    {"0 / 0", SP_DIV, RN, 0, S_MZERO, 0, S_NAN, V, V},
    {"inf / inf", SP_DIV, RN, S_INF, S_MINF, 0, S_NAN, V, V},
    {"double inf - inf", DP_SUB, RN, D_INF, D_INF, 0, D_NAN, V, V},
    {"1 / 0", SP_DIV, RN, S_ONE, 0, 0, S_INF, Z, Z},
    {"-1 / +0", SP_DIV, RN, S_MONE, 0, 0, S_MINF, Z, Z},
    {"1 / -0", DP_DIV, RN, D_ONE, D_MZERO, 0, D_INF | D_MZERO, Z, Z},

    // NaN operands: signalling ones are invalid, quiet ones pass through.
    {"signalling NaN + 1", SP_ADD, RN, S_SNAN, S_ONE, 0, S_NAN, V, V},
    {"1 x signalling NaN", SP_MUL, RN, S_ONE, 0x7fffffff, 0, S_NAN, V, V},
    {"quiet NaN + 1", SP_ADD, RN, S_QNAN, S_ONE, 0, S_QNAN, 0, 0},
    {"1 - quiet NaN keeps its sign", SP_SUB, RN, S_ONE, S_QNAN, 0, S_QNAN, 0, 0},
    {"double signalling NaN", DP_DIV, RN, D_ONE, D_SNAN, 0, D_NAN, V, V},
    {"neg of a signalling NaN", SP_NEG, RN, S_SNAN, 0, 0, 0xffbfffff, V, V},
    {"abs of a signalling NaN", SP_ABS, RN, 0xffc00000, 0, 0, S_NAN, V, V},
    {"neg of a quiet NaN", SP_NEG, RN, S_QNAN, 0, 0, 0xffa00000, 0, 0},
    {"widened quiet NaN", DP_FSP, RN, S_QNAN, 0, 0, 0x7ff4000000000000, 0, 0},
    {"widened signalling NaN", DP_FSP, RN, S_SNAN, 0, 0, D_NAN, V, V},
    {"narrowed NaN with no top bits", SP_FDP, RN, 0x7ff0000000000001, 0, 0, S_NAN, 0, 0},

    // Signed zeros.
    {"1 + -1", SP_ADD, RN, S_ONE, S_MONE, 0, 0, 0, 0},
    {"1 + -1 toward +inf", SP_ADD, RU, S_ONE, S_MONE, 0, 0, 0, 0},
    {"1 + -1 toward -inf", SP_ADD, RD, S_ONE, S_MONE, 0, S_MZERO, 0, 0},
    {"-0 + -0", SP_ADD, RN, S_MZERO, S_MZERO, 0, S_MZERO, 0, 0},
    {"-0 + +0", SP_ADD, RN, S_MZERO, 0, 0, 0, 0, 0},
    {"-0 + +0 toward -inf", SP_ADD, RD, S_MZERO, 0, 0, S_MZERO, 0, 0},
    {"-0 - +0", SP_SUB, RN, S_MZERO, 0, 0, S_MZERO, 0, 0},
    {"+0 x -1", SP_MUL, RN, 0, S_MONE, 0, S_MZERO, 0, 0},
    {"-0 / 5", DP_DIV, RN, D_MZERO, 0x4014000000000000, 0, D_MZERO, 0, 0},

    // Square roots.
    {"sqrt -1", SP_SQRT, RN, S_MONE, 0, 0, S_NAN, V, V},
    {"sqrt -inf", SP_SQRT, RN, S_MINF, 0, 0, S_NAN, V, V},
    {"sqrt -denormal", DP_SQRT, RN, D_MZERO | 1, 0, 0, D_NAN, V, V},
    {"sqrt -0", SP_SQRT, RN, S_MZERO, 0, 0, S_MZERO, 0, 0},
    {"sqrt +inf", SP_SQRT, RN, S_INF, 0, 0, S_INF, 0, 0},
    {"sqrt signalling NaN", SP_SQRT, RN, S_SNAN, 0, 0, S_NAN, V, V},
    {"sqrt 2", DP_SQRT, RN, D_TWO, 0, 0, 0x3ff6a09e667f3bcd, I, I},
    {"sqrt 2 toward +inf", DP_SQRT, RU, D_TWO, 0, 0, 0x3ff6a09e667f3bcd, I, I},
    {"sqrt 2 toward zero", DP_SQRT, RZ, D_TWO, 0, 0, 0x3ff6a09e667f3bcc, I, I},
    {"sqrt 4", DP_SQRT, RN, D_FOUR, 0, 0, D_TWO, 0, 0},
    {"sqrt of a denormal", SP_SQRT, RN, 0x00000001, 0, 0, 0x1a3504f3, I, I},

    // To integers: ties, directions and values that do not fit.
    {"2.5 to nearest", SP_TINT, RN, 0x40200000, 0, 0, 2, I, I},
    {"3.5 to nearest", SP_TINT, RN, 0x40600000, 0, 0, 4, I, I},
    {"-0.5 toward -inf", SP_TINT, RD, 0xbf000000, 0, 0, sext(-1), I, I},
    {"-0.5 toward +inf", SP_TINT, RU, 0xbf000000, 0, 0, 0, I, I},
    {"-2^31 exactly", SP_TINT, RN, 0xcf000000, 0, 0, sext(-2147483647 - 1), 0, 0},
    {"2^31", SP_TINT, RN, 0x4f000000, 0, 0, 0x7fffffff, V, V},
    {"NaN to int", SP_TINT, RN, S_QNAN, 0, 0, 0x7fffffff, V, V},
    {"infinity to int", DP_TINT, RN, D_INF, 0, 0, 0x7fffffff, V, V},
    {"2147483647.5 rounds out of range", DP_TINT, RN, 0x41dfffffffe00000, 0, 0, 0x7fffffff, V, V},
    {"2147483647.5 toward zero", DP_TINT, RZ, 0x41dfffffffe00000, 0, 0, 0x7fffffff, I, I},
    {"-2147483648.5 to nearest", DP_TINT, RN, 0xc1e0000000100000, 0, 0, sext(-2147483647 - 1), I, I},
    {"-2147483648.5 toward -inf", DP_TINT, RD, 0xc1e0000000100000, 0, 0, 0x7fffffff, V, V},
    {"denormal toward +inf", DP_TINT, RU, 1, 0, 0, 1, I, I},
    {"flushed denormal to int", DP_TINT, RU | FS, 1, 0, 0, 0, I, I},
    {"-2^63 to long", SP_TLONG, RN, 0xdf000000, 0, 0, 0x8000000000000000, 0, 0},
    {"2^63 to long", SP_TLONG, RN, 0x5f000000, 0, 0, 0x7fffffffffffffff, V, V},
    {"1e19 to long", DP_TLONG, RN, 0x43e158e460913d00, 0, 0, 0x7fffffffffffffff, V, V},
    {"-1 to long", DP_TLONG, RN, 0xbff0000000000000, 0, 0, sext(-1), 0, 0},
    {"3e9 to unsigned", SP_TUNS, RN, 0x4f32d05e, 0, 0, 3000000000u, 0, 0},

    // From integers.
    {"2^24 + 1 to single", SP_FINT, RN, 16777217, 0, 0, 0x4b800000, I, I},
    {"2^24 + 1 toward +inf", SP_FINT, RU, 16777217, 0, 0, 0x4b800001, I, I},
    {"-2^31 to single", SP_FINT, RN, sext(-2147483647 - 1), 0, 0, 0xcf000000, 0, 0},
    {"-10 to single", SP_FINT, RN, sext(-10), 0, 0, 0xc1200000, 0, 0},
    {"0xffffffff unsigned", SP_FUNS, RN, 0xffffffff, 0, 0, 0x4f800000, I, I},
    {"0xffffffff unsigned toward zero", SP_FUNS, RZ, 0xffffffff, 0, 0, 0x4f7fffff, I, I},
    {"-2^31 to double", DP_FINT, RN, sext(-2147483647 - 1), 0, 0, 0xc1e0000000000000, 0, 0},
    {"-2^63 to double", DP_FLONG, RN, 0x8000000000000000, 0, 0, 0xc3e0000000000000, 0, 0},
    {"2^53 + 1 to double", DP_FLONG, RN, 0x20000000000001, 0, 0, 0x4340000000000000, I, I},
    {"2^64 - 1 to single", SP_FULONG, RN, ~u64{0}, 0, 0, 0x5f800000, I, I},

    // Compares: NaNs are unordered; only signalling compares or signalling
    // operands raise invalid.
    {"quiet less with a quiet NaN", SP_CMP, RN, S_QNAN, S_ONE, IEEE754_CLT, 0, 0, 0},
    {"signalling less with a quiet NaN", SP_CMP, RN, S_QNAN, S_ONE, IEEE754_CLT | SIG, 0, V, V},
    {"unordered with a quiet NaN", SP_CMP, RN, S_ONE, S_QNAN, IEEE754_CUN, 1, 0, 0},
    {"quiet equal with a signalling NaN", SP_CMP, RN, S_SNAN, S_SNAN, IEEE754_CEQ, 0, V, V},
    {"-0 equals +0", SP_CMP, RN, S_MZERO, 0, IEEE754_CEQ, 1, 0, 0},
    {"-1 less than -0.5", SP_CMP, RN, S_MONE, 0xbf000000, IEEE754_CLT, 1, 0, 0},
    {"-inf less than the most negative", DP_CMP, RN, 0xfff0000000000000, 0xffefffffffffffff, IEEE754_CLT, 1, 0, 0},
    {"flushed denormal equals 0", SP_CMP, RN | FS, 0x00000001, 0, IEEE754_CEQ, 1, 0, I},
};

u64 run(const fp_case& c) {
  u32 xs = static_cast<u32>(c.x), ys = static_cast<u32>(c.y);
  int mask = static_cast<int>(c.arg & 0xff), sig = (c.arg & SIG) != 0;
  switch (c.op) {
    case SP_ADD: return ieee754sp_add(xs, ys);
    case SP_SUB: return ieee754sp_sub(xs, ys);
    case SP_MUL: return ieee754sp_mul(xs, ys);
    case SP_DIV: return ieee754sp_div(xs, ys);
    case SP_SQRT: return ieee754sp_sqrt(xs);
    case SP_NEG: return ieee754sp_neg(xs);
    case SP_ABS: return ieee754sp_abs(xs);
    case SP_CMP: return ieee754sp_cmp(xs, ys, mask, sig);
    case DP_ADD: return ieee754dp_add(c.x, c.y);
    case DP_SUB: return ieee754dp_sub(c.x, c.y);
    case DP_MUL: return ieee754dp_mul(c.x, c.y);
    case DP_DIV: return ieee754dp_div(c.x, c.y);
    case DP_SQRT: return ieee754dp_sqrt(c.x);
    case DP_CMP: return ieee754dp_cmp(c.x, c.y, mask, sig);
    case SP_FDP: return ieee754sp_fdp(c.x);
    case DP_FSP: return ieee754dp_fsp(xs);
    case SP_TINT: return static_cast<u64>(s64{ieee754sp_tint(xs)});
    case SP_TLONG: return static_cast<u64>(ieee754sp_tlong(xs));
    case DP_TINT: return static_cast<u64>(s64{ieee754dp_tint(c.x)});
    case DP_TLONG: return static_cast<u64>(ieee754dp_tlong(c.x));
    case SP_TUNS: return ieee754sp_tuns(xs);
    case SP_FINT: return ieee754sp_fint(static_cast<s32>(xs));
    case SP_FUNS: return ieee754sp_funs(xs);
    case DP_FINT: return ieee754dp_fint(static_cast<s32>(xs));
    case DP_FLONG: return ieee754dp_flong(static_cast<s64>(c.x));
    case SP_FULONG: return ieee754sp_fulong(c.x);
  }
  return 0;
}

KTEST(ieee754, hard_cases) {
  u32& fcsr = current_fcsr();
  u32 saved = fcsr;
  for (const fp_case& c : cases) {
    // Causes left by an earlier operation must not survive this one.
    fcsr = c.csr | (IEEE754_INVALID_OPERATION << FPU_CSR_CAUSE_SHIFT);
    u64 r = run(c);
    bool ok = KEXPECT_EQ(r, c.want);
    ok &= KEXPECT_EQ((fcsr >> FPU_CSR_CAUSE_SHIFT) & 0x3f, c.cause);
    ok &= KEXPECT_EQ((fcsr >> FPU_CSR_FLAG_SHIFT) & 0x1f, c.flags);
    ok &= KEXPECT_EQ(fcsr & (FPU_CSR_FS | 0xf83), c.csr);  // mode, enables and FS untouched
    if (!ok) printk("  in case \"%s\"\n", c.what);
  }
  fcsr = saved;
}

// Flags accumulate over operations while causes are per operation.
KTEST(ieee754, flags_are_sticky) {
  u32& fcsr = current_fcsr();
  u32 saved = fcsr;
  fcsr = IEEE754_RN;
  ieee754sp_div(S_ONE, 0);
  ieee754sp_add(S_ONE, S_ULP_HALF);
  KEXPECT_EQ((fcsr >> FPU_CSR_CAUSE_SHIFT) & 0x3f, I);
  KEXPECT_EQ((fcsr >> FPU_CSR_FLAG_SHIFT) & 0x1f, I | Z);
  fcsr = saved;
}

// The constant tables hold what their names say.
KTEST(ieee754, constants) {
  KEXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF], S_NAN);
  KEXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF], D_NAN);
  KEXPECT_EQ(ieee754sp_class(S_NAN), IEEE754_CLASS_QNAN);
  KEXPECT_EQ(ieee754dp_class(D_NAN), IEEE754_CLASS_QNAN);
  KEXPECT_EQ(ieee754sp_class(S_SNAN), IEEE754_CLASS_SNAN);
  KEXPECT_EQ(ieee754sp_class(1), IEEE754_CLASS_DNORM);
  // Zeros, ones, tens, infinities, 2^31 and 2^63 are the same numbers in
  // both formats.
  static const int same[] = {0, 1, 2, 3, 4, 5, 6, 7, 15, 16};
  for (int i : same)
    KEXPECT_EQ(ieee754dp_fsp(__ieee754sp_spcvals[i]), __ieee754dp_spcvals[i]);
  KEXPECT_EQ(ieee754dp_fsp(__ieee754sp_spcvals[IEEE754_SPCVAL_PMAX]), 0x47efffffe0000000ull);
}

// Exponents, scaling, splitting and rounding to integral doubles.
KTEST(ieee754, further_functions) {
  u32& fcsr = current_fcsr();
  u32 saved = fcsr;
  fcsr = IEEE754_RN;
  KEXPECT_EQ(ieee754sp_logb(0x41000000), 0x40400000u);  // logb 8 = 3
  KEXPECT_EQ(ieee754sp_logb(1), 0xc3150000u);           // the smallest denormal: -149
  KEXPECT_EQ(ieee754sp_logb(S_MZERO), S_MINF);
  KEXPECT_EQ(ieee754dp_logb(0xfff0000000000000), D_INF);
  KEXPECT_EQ(ieee754sp_scalb(S_ONE, 10), 0x44800000u);
  KEXPECT_EQ(ieee754sp_scalb(S_ONE, -149), 1u);
  KEXPECT_EQ(fcsr & 0x7c, 0u);
  KEXPECT_EQ(ieee754sp_scalb(0x3fc00000, -149), 2u);  // 1.5 denormal units: tie to even
  KEXPECT_EQ((fcsr >> FPU_CSR_CAUSE_SHIFT) & 0x3f, U | I);
  KEXPECT_EQ(ieee754dp_scalb(D_ONE, 0x7fffffff), D_INF);
  KEXPECT_EQ(ieee754dp_ldexp(D_ONE, -0x7fffffff - 1), 0ull);
  int e = 0;
  KEXPECT_EQ(ieee754sp_frexp(0x41000000, &e), S_HALF);
  KEXPECT_EQ(e, 4);
  KEXPECT_EQ(ieee754dp_frexp(1, &e), 0x3fe0000000000000ull);
  KEXPECT_EQ(e, -1073);
  constexpr u64 D_M3_75 = 0xc00e000000000000;  // -3.75
  u64 ip = 0;
  KEXPECT_EQ(ieee754dp_modf(D_M3_75, &ip), 0xbfe8000000000000ull);  // -0.75
  KEXPECT_EQ(ip, 0xc008000000000000ull);                             // -3
  KEXPECT_EQ(ieee754dp_floor(D_M3_75), 0xc010000000000000ull);
  KEXPECT_EQ(ieee754dp_ceil(D_M3_75), 0xc008000000000000ull);
  KEXPECT_EQ(ieee754dp_trunc(D_M3_75), 0xc008000000000000ull);
  KEXPECT_EQ(ieee754dp_ceil(0x400a000000000000), 0x4010000000000000ull);  // ceil 3.25 = 4
  KEXPECT_EQ(ieee754dp_floor(D_FOUR), D_FOUR);

  u64 mark = ktest::log_mark();
  ieee754sp_dump("x", 0xbfc00000);
  ieee754dp_dump("y", D_INF);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "x=<bfc00000>\n\t=-1.10000000000000000000000e0\n") != nullptr);
  KEXPECT(strstr(log, "y<7ff00000,00000000>\n\t=+Infinity\n") != nullptr);
  fcsr = saved;
}

}  // namespace
}  // namespace zelvo
