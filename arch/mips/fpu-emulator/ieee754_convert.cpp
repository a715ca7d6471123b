// Conversions between single and double, and to and from 32- and 64-bit
// integers.
#include "ieee754_int.h"

namespace zelvo {

namespace ieee754 {
namespace {

ieee754dp widen(status& st, ieee754sp xb) {
  unpacked<sp_format> x = unpack<sp_format>(xb, st);
  st.clear_causes();
  switch (x.cls) {
    case IEEE754_CLASS_SNAN: return invalid<dp_format>(st);
    case IEEE754_CLASS_QNAN:
      return pack<dp_format>(x.s, EMASK<dp_format>, ieee754dp{xb & FMASK<sp_format>} << 29);
    case IEEE754_CLASS_INF: return inf<dp_format>(x.s);
    case IEEE754_CLASS_ZERO: return zero<dp_format>(x.s);
    default: return pack<dp_format>(x.s, static_cast<u32>(x.e + dp_format::BIAS), ieee754dp{x.m} << 29);
  }
}

ieee754sp narrow(status& st, ieee754dp xb) {
  unpacked<dp_format> x = unpack<dp_format>(xb, st);
  st.clear_causes();
  switch (x.cls) {
    case IEEE754_CLASS_SNAN: return invalid<sp_format>(st);
    case IEEE754_CLASS_QNAN: {
      // Keeps the top fraction bits; a fraction that narrows to nothing
      // would read as infinity.
      u32 frac = static_cast<u32>((xb & FMASK<dp_format>) >> 29);
      return frac ? pack<sp_format>(x.s, EMASK<sp_format>, frac) : default_nan<sp_format>();
    }
    case IEEE754_CLASS_INF: return inf<sp_format>(x.s);
    case IEEE754_CLASS_ZERO: return zero<sp_format>(x.s);
    case IEEE754_CLASS_DNORM: {
      // Far below the single range: the smallest denormal when rounding away
      // from zero in its direction, else zero.
      st.raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
      bool away = (st.rm() == IEEE754_RU && !x.s) || (st.rm() == IEEE754_RD && x.s);
      return pack<sp_format>(x.s, 0, away ? 1 : 0);
    }
    default: {
      u32 m = static_cast<u32>(sticky_shift_right(x.m, dp_format::FBITS - sp_format::FBITS - 3));
      return format<sp_format>(st, x.s, x.e, m);
    }
  }
}

// To a signed integer of R's width in the current rounding mode; values
// that do not fit are invalid and give R's largest value.
template <typename F, typename R> R to_int(status& st, typename F::bits xb) {
  constexpr int W = sizeof(R) * 8;
  constexpr R INDEF = static_cast<R>(~(u64{1} << (W - 1)));
  // The first exponent that cannot fit. Double to 32 bits lets 2^31 to 2^32
  // through to rounding, where -2147483648.5 can still come out in range.
  constexpr int E_LIMIT = F::FBITS > W - 1 ? W : W - 1;
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  switch (x.cls) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN:
    case IEEE754_CLASS_INF: st.raise(IEEE754_INVALID_OPERATION); return INDEF;
    case IEEE754_CLASS_ZERO:
      if (x.flushed) st.raise(IEEE754_INEXACT);
      return 0;
  }
  if (x.e >= E_LIMIT) {
    if (x.s && x.e == W - 1 && x.m == HIDDEN<F>) return static_cast<R>(u64{1} << (W - 1));
    st.raise(IEEE754_INVALID_OPERATION);
    return INDEF;
  }
  u64 mag;
  bool round = false, sticky = false;
  if (x.e > F::FBITS) {
    mag = u64{x.m} << (x.e - F::FBITS);
  } else if (x.e < -1) {
    mag = 0;
    sticky = true;
  } else {
    int shift = F::FBITS - x.e;  // 1 .. FBITS + 1
    mag = x.m >> shift;
    round = (x.m >> (shift - 1)) & 1;
    sticky = (x.m & ((typename F::bits{1} << (shift - 1)) - 1)) != 0;
  }
  if (round || sticky) {
    switch (st.rm()) {
      case IEEE754_RN: mag += round && (sticky || (mag & 1)); break;
      case IEEE754_RZ: break;
      case IEEE754_RD: mag += x.s; break;
      case IEEE754_RU: mag += !x.s; break;
    }
  }
  u64 limit = (u64{1} << (W - 1)) - 1 + x.s;
  if (mag > limit) {
    // Out of range after rounding: invalid alone, as for any value too large.
    st.raise(IEEE754_INVALID_OPERATION);
    return INDEF;
  }
  if (round || sticky) st.raise(IEEE754_INEXACT);
  return static_cast<R>(x.s ? 0 - mag : mag);
}

// From an integer with sign s and magnitude mag, rounded to the format.
template <typename F, typename U> typename F::bits from_int(status& st, u32 s, U mag) {
  using bits = typename F::bits;
  st.clear_causes();
  if (mag == 0) return zero<F>(0);
  int p = top_bit(mag), w = top_bit(WHIDDEN<F>);
  bits m = p > w ? static_cast<bits>(sticky_shift_right(mag, p - w)) : static_cast<bits>(mag) << (w - p);
  return format<F>(st, s, p, m);
}

template <typename F, typename S> typename F::bits from_signed(status& st, S x) {
  if constexpr (sizeof(S) == 4) return from_int<F>(st, x < 0, x < 0 ? 0u - static_cast<u32>(x) : static_cast<u32>(x));
  else return from_int<F>(st, x < 0, x < 0 ? 0u - static_cast<u64>(x) : static_cast<u64>(x));
}

// Unsigned results: values below 2^(W-1) convert as signed; larger ones as
// the signed conversion of x - 2^(W-1) with the top bit set.
template <typename F, typename R, typename UR> UR to_unsigned(typename F::bits x, ieee754_spcval top) {
  typename F::bits t = spcval<F>(top);
  R (*tint)(typename F::bits);
  typename F::bits (*sub)(typename F::bits, typename F::bits);
  int (*cmp)(typename F::bits, typename F::bits, int, int);
  if constexpr (sizeof(typename F::bits) == 4) {
    sub = ieee754sp_sub;
    cmp = ieee754sp_cmp;
    if constexpr (sizeof(R) == 4) tint = ieee754sp_tint;
    else tint = ieee754sp_tlong;
  } else {
    sub = ieee754dp_sub;
    cmp = ieee754dp_cmp;
    if constexpr (sizeof(R) == 4) tint = ieee754dp_tint;
    else tint = ieee754dp_tlong;
  }
  if (cmp(x, t, IEEE754_CLT, 0)) return static_cast<UR>(tint(x));
  return static_cast<UR>(tint(sub(x, t))) | (UR{1} << (sizeof(UR) * 8 - 1));
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

ieee754dp ieee754dp_fsp(ieee754sp x) {
  status st;
  return report<dp_format>(st, widen(st, x), "fsp");
}

ieee754sp ieee754sp_fdp(ieee754dp x) {
  status st;
  return report<sp_format>(st, narrow(st, x), "fdp");
}

s32 ieee754sp_tint(ieee754sp x) {
  status st;
  return ieee754si_xcpt(to_int<sp_format, s32>(st, x), "sp_tint");
}
s64 ieee754sp_tlong(ieee754sp x) {
  status st;
  return ieee754di_xcpt(to_int<sp_format, s64>(st, x), "sp_tlong");
}
s32 ieee754dp_tint(ieee754dp x) {
  status st;
  return ieee754si_xcpt(to_int<dp_format, s32>(st, x), "dp_tint");
}
s64 ieee754dp_tlong(ieee754dp x) {
  status st;
  return ieee754di_xcpt(to_int<dp_format, s64>(st, x), "dp_tlong");
}

u32 ieee754sp_tuns(ieee754sp x) { return to_unsigned<sp_format, s32, u32>(x, IEEE754_SPCVAL_P1E31); }
u64 ieee754sp_tulong(ieee754sp x) { return to_unsigned<sp_format, s64, u64>(x, IEEE754_SPCVAL_P1E63); }
u32 ieee754dp_tuns(ieee754dp x) { return to_unsigned<dp_format, s32, u32>(x, IEEE754_SPCVAL_P1E31); }
u64 ieee754dp_tulong(ieee754dp x) { return to_unsigned<dp_format, s64, u64>(x, IEEE754_SPCVAL_P1E63); }

ieee754sp ieee754sp_fint(s32 x) {
  status st;
  return report<sp_format>(st, from_signed<sp_format>(st, x), "fint");
}
ieee754sp ieee754sp_flong(s64 x) {
  status st;
  return report<sp_format>(st, from_signed<sp_format>(st, x), "sp_flong");
}
ieee754dp ieee754dp_fint(s32 x) {
  status st;
  return report<dp_format>(st, from_signed<dp_format>(st, x), "fint");
}
ieee754dp ieee754dp_flong(s64 x) {
  status st;
  return report<dp_format>(st, from_signed<dp_format>(st, x), "dp_flong");
}

// Unsigned sources convert in one rounding, so the result is the correctly
// rounded value also when the top bit is set.
ieee754sp ieee754sp_funs(u32 x) {
  status st;
  return report<sp_format>(st, from_int<sp_format>(st, 0, x), "fint");
}
ieee754sp ieee754sp_fulong(u64 x) {
  status st;
  return report<sp_format>(st, from_int<sp_format>(st, 0, x), "sp_flong");
}
ieee754dp ieee754dp_funs(u32 x) {
  status st;
  return report<dp_format>(st, from_int<dp_format>(st, 0, x), "fint");
}
ieee754dp ieee754dp_fulong(u64 x) {
  status st;
  return report<dp_format>(st, from_int<dp_format>(st, 0, x), "dp_flong");
}

}  // namespace zelvo
