// Addition, subtraction, multiplication, division and square root of
// single and double values.
#include "ieee754_int.h"

namespace zelvo {

namespace ieee754 {
namespace {

// x + y, or x - y (y's sign inverted once NaNs are out of the way).
template <typename F> typename F::bits add(status& st, typename F::bits xb, typename F::bits yb, bool subtract) {
  using bits = typename F::bits;
  unpacked<F> x = unpack<F>(xb, st), y = unpack<F>(yb, st);
  st.clear_causes();
  bits r;
  if (nan_operands<F>(st, x, y, xb, yb, &r)) return r;
  if (subtract) {
    y.s ^= 1;
    yb ^= one<F> << (F::NBITS - 1);
  }
  if (x.cls == IEEE754_CLASS_INF && y.cls == IEEE754_CLASS_INF) return x.s == y.s ? xb : invalid<F>(st);
  if (x.cls == IEEE754_CLASS_INF) return xb;
  if (y.cls == IEEE754_CLASS_INF) return yb;
  if (x.cls == IEEE754_CLASS_ZERO && y.cls == IEEE754_CLASS_ZERO) {
    if (x.s == y.s) return zero<F>(x.s);
    return zero<F>(st.rm() == IEEE754_RD);
  }
  if (x.cls == IEEE754_CLASS_ZERO) return yb;
  if (y.cls == IEEE754_CLASS_ZERO) return xb;

  bits xm = x.m << 3, ym = y.m << 3;
  int e = x.e;
  if (x.e > y.e) {
    ym = sticky_shift_right(ym, x.e - y.e);
  } else if (y.e > x.e) {
    xm = sticky_shift_right(xm, y.e - x.e);
    e = y.e;
  }
  u32 s = x.s;
  if (x.s == y.s) {
    xm += ym;
    if (xm & (WHIDDEN<F> << 1)) {
      xm = sticky_shift_right(xm, 1);
      e++;
    }
  } else {
    if (xm >= ym) {
      xm -= ym;
    } else {
      xm = ym - xm;
      s = y.s;
    }
    if (xm == 0) return zero<F>(st.rm() == IEEE754_RD);
    int shift = top_bit(WHIDDEN<F>) - top_bit(xm);
    xm <<= shift;
    e -= shift;
  }
  return format<F>(st, s, e, xm);
}

// The exact product of two significands (hidden bits at FBITS), reduced to
// a working significand with everything below it in the sticky bit; e goes
// up by one when the product is 2 or more.
u32 product(u32 xm, u32 ym, int* e) {
  u64 p = u64{xm} * ym;  // 2^46 <= p < 2^48
  int shift = 20;
  if (p >> 47) {
    shift = 21;
    ++*e;
  }
  return static_cast<u32>(sticky_shift_right(p, shift));
}

u64 product(u64 xm, u64 ym, int* e) {
  // 64 x 64 -> 128 bits out of 32-bit halves; the board has no wider multiply.
  u64 x0 = xm & 0xffffffff, x1 = xm >> 32, y0 = ym & 0xffffffff, y1 = ym >> 32;
  u64 p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  u64 mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
  u64 lo = (mid << 32) | (p00 & 0xffffffff);
  u64 hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);  // 2^104 <= hi:lo < 2^106
  int shift = 49;
  if (hi >> 41) {
    shift = 50;
    ++*e;
  }
  u64 sticky = (lo & ((u64{1} << shift) - 1)) != 0;
  return (hi << (64 - shift)) | (lo >> shift) | sticky;
}

template <typename F> typename F::bits mul(status& st, typename F::bits xb, typename F::bits yb) {
  using bits = typename F::bits;
  unpacked<F> x = unpack<F>(xb, st), y = unpack<F>(yb, st);
  st.clear_causes();
  bits r;
  if (nan_operands<F>(st, x, y, xb, yb, &r)) return r;
  u32 s = x.s ^ y.s;
  if ((x.cls == IEEE754_CLASS_ZERO && y.cls == IEEE754_CLASS_INF) ||
      (x.cls == IEEE754_CLASS_INF && y.cls == IEEE754_CLASS_ZERO))
    return invalid<F>(st);
  if (x.cls == IEEE754_CLASS_INF || y.cls == IEEE754_CLASS_INF) return inf<F>(s);
  if (x.cls == IEEE754_CLASS_ZERO || y.cls == IEEE754_CLASS_ZERO) return zero<F>(s);
  int e = x.e + y.e;
  bits m = product(x.m, y.m, &e);
  return format<F>(st, s, e, m);
}

template <typename F> typename F::bits div(status& st, typename F::bits xb, typename F::bits yb) {
  using bits = typename F::bits;
  unpacked<F> x = unpack<F>(xb, st), y = unpack<F>(yb, st);
  st.clear_causes();
  bits r;
  if (nan_operands<F>(st, x, y, xb, yb, &r)) return r;
  u32 s = x.s ^ y.s;
  if ((x.cls == IEEE754_CLASS_ZERO && y.cls == IEEE754_CLASS_ZERO) ||
      (x.cls == IEEE754_CLASS_INF && y.cls == IEEE754_CLASS_INF))
    return invalid<F>(st);
  if (x.cls == IEEE754_CLASS_INF) return inf<F>(s);
  if (y.cls == IEEE754_CLASS_INF) return zero<F>(s);
  if (y.cls == IEEE754_CLASS_ZERO) {
    st.raise(IEEE754_ZERO_DIVIDE);
    return inf<F>(s);
  }
  if (x.cls == IEEE754_CLASS_ZERO) return zero<F>(s);

  // Restoring division of the working significands, one quotient bit per
  // step from the hidden bit's place down; the remainder ends as sticky.
  bits rem = x.m << 3, ym = y.m << 3, q = 0;
  for (bits bit = WHIDDEN<F>; bit; bit >>= 1) {
    if (rem >= ym) {
      rem -= ym;
      q |= bit;
      if (rem == 0) break;
    }
    rem <<= 1;
  }
  q |= rem != 0;
  int e = x.e - y.e;
  int shift = top_bit(WHIDDEN<F>) - top_bit(q);  // 0 or 1
  q <<= shift;
  e -= shift;
  return format<F>(st, s, e, q);
}

// Digit-by-digit square root: exact in integers, so the remainder tells
// whether the result is exact and the one extra quotient bit rounds it.
template <typename F> typename F::bits sqrt(status& st, typename F::bits xb) {
  using bits = typename F::bits;
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  if (x.cls == IEEE754_CLASS_SNAN) return invalid<F>(st);
  if (x.cls == IEEE754_CLASS_QNAN) return xb;
  if (x.cls == IEEE754_CLASS_ZERO) return zero<F>(x.s);
  if (x.s) return invalid<F>(st);
  if (x.cls == IEEE754_CLASS_INF) return xb;

  bits ix = x.m;
  int m = x.e;
  if (m & 1) ix += ix;
  m >>= 1;
  ix += ix;
  bits q = 0, sum = 0;
  for (bits r = HIDDEN<F> << 1; r; r >>= 1) {
    bits t = sum + r;
    if (t <= ix) {
      sum = t + r;
      ix -= t;
      q += r;
    }
    ix += ix;
  }
  if (ix) {
    st.raise(IEEE754_INEXACT);
    if (st.rm() == IEEE754_RN) q += q & 1;
    else if (st.rm() == IEEE754_RU) q += 2;
  }
  // The result is positive: toward zero and toward -infinity truncate.
  bits exp = static_cast<bits>(static_cast<typename F::wide_int>(m + F::BIAS - 1)) << F::FBITS;
  return (q >> 1) + exp;
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) {
  status st;
  return report<sp_format>(st, ieee754::add<sp_format>(st, x, y, false), "add");
}

ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) {
  status st;
  return report<sp_format>(st, ieee754::add<sp_format>(st, x, y, true), "sub");
}

ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) {
  status st;
  return report<sp_format>(st, ieee754::mul<sp_format>(st, x, y), "mul");
}

ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) {
  status st;
  return report<sp_format>(st, ieee754::div<sp_format>(st, x, y), "div");
}

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) {
  status st;
  return report<dp_format>(st, ieee754::add<dp_format>(st, x, y, false), "add");
}

ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) {
  status st;
  return report<dp_format>(st, ieee754::add<dp_format>(st, x, y, true), "sub");
}

ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) {
  status st;
  return report<dp_format>(st, ieee754::mul<dp_format>(st, x, y), "mul");
}

ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) {
  status st;
  return report<dp_format>(st, ieee754::div<dp_format>(st, x, y), "div");
}

ieee754sp ieee754sp_sqrt(ieee754sp x) {
  status st;
  return report<sp_format>(st, ieee754::sqrt<sp_format>(st, x), "sqrt");
}

ieee754dp ieee754dp_sqrt(ieee754dp x) {
  status st;
  return report<dp_format>(st, ieee754::sqrt<dp_format>(st, x), "sqrt");
}

}  // namespace zelvo
