// The library's constants, classification, exception reporting and the
// operations on signs.
#include <zelvo/printk.h>

#include "ieee754_int.h"

namespace zelvo {

const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x41200000, 0xc1200000,
    0x7f800000, 0xff800000, 0x7fbfffff, 0x7f7fffff, 0xff7fffff, 0x00800000,
    0x80800000, 0x00000001, 0x80000001, 0x4f000000, 0x5f000000,
};

const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000, 0x4024000000000000,
    0xc024000000000000, 0x7ff0000000000000, 0xfff0000000000000, 0x7ff7ffffffffffff, 0x7fefffffffffffff,
    0xffefffffffffffff, 0x0010000000000000, 0x8010000000000000, 0x0000000000000001, 0x8000000000000001,
    0x41e0000000000000, 0x43e0000000000000,
};

using namespace ieee754;

int ieee754sp_class(ieee754sp x) { return classify<sp_format>(x); }
int ieee754dp_class(ieee754dp x) { return classify<dp_format>(x); }
int ieee754sp_isnan(ieee754sp x) { return is_nan_class<sp_format>(classify<sp_format>(x)); }
int ieee754dp_isnan(ieee754dp x) { return is_nan_class<dp_format>(classify<dp_format>(x)); }
int ieee754sp_issnan(ieee754sp x) { return classify<sp_format>(x) == IEEE754_CLASS_SNAN; }
int ieee754dp_issnan(ieee754dp x) { return classify<dp_format>(x) == IEEE754_CLASS_SNAN; }
int ieee754sp_finite(ieee754sp x) { return exp_field<sp_format>(x) != EMASK<sp_format>; }
int ieee754dp_finite(ieee754dp x) { return exp_field<dp_format>(x) != EMASK<dp_format>; }

ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y) {
  return (x & FMASK<sp_format>) > (y & FMASK<sp_format>) ? x : y;
}
ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y) {
  return (x & FMASK<dp_format>) > (y & FMASK<dp_format>) ? x : y;
}

void ieee754_xcpt(const char* op, const char* type) {
  printk(KERN_DEBUG "floating point exception in \"%s\", type=%s\n", op, type);
}

namespace {

template <typename R> R report_any(R r, const char* op, const char* type) {
  status st;
  if (st.must_report()) ieee754_xcpt(op, type);
  return r;
}

// NEG and ABS: sign changes, quiet NaNs included; a signalling NaN is
// invalid and gives the default NaN with the sign the operation would give.
template <typename F> typename F::bits set_sign(typename F::bits x, bool negate, const char* op) {
  constexpr typename F::bits SIGN = one<F> << (F::NBITS - 1);
  status st;
  st.clear_causes();
  if (classify<F>(x) == IEEE754_CLASS_SNAN) {
    u32 s = negate ? !sign_of<F>(x) : 0;
    typename F::bits r = invalid<F>(st) | (typename F::bits(s) << (F::NBITS - 1));
    return report<F>(st, r, op);
  }
  return negate ? x ^ SIGN : x & ~SIGN;
}

// Orders finite values and infinities as signed integers: negative values
// by minus their magnitude, so -0 equals +0.
template <typename F> typename F::wide_int ordered(typename F::bits x) {
  using wide = typename F::wide_int;
  wide mag = static_cast<wide>(x & ~(one<F> << (F::NBITS - 1)));
  return sign_of<F>(x) ? -mag : mag;
}

template <typename F> int cmp(typename F::bits xb, typename F::bits yb, int mask, int sig) {
  status st;
  unpacked<F> x = unpack<F>(xb, st), y = unpack<F>(yb, st);
  st.clear_causes();
  if (x.flushed) xb = zero<F>(x.s);
  if (y.flushed) yb = zero<F>(y.s);
  if (!is_nan_class<F>(x.cls) && !is_nan_class<F>(y.cls)) {
    typename F::wide_int vx = ordered<F>(xb), vy = ordered<F>(yb);
    if (vx < vy) return (mask & IEEE754_CLT) != 0;
    if (vx == vy) return (mask & IEEE754_CEQ) != 0;
    return (mask & IEEE754_CGT) != 0;
  }
  if (sig || x.cls == IEEE754_CLASS_SNAN || y.cls == IEEE754_CLASS_SNAN) st.raise(IEEE754_INVALID_OPERATION);
  if (mask & IEEE754_CUN) return 1;
  if ((mask & (IEEE754_CLT | IEEE754_CGT)) && sig) {
    st.raise(IEEE754_INVALID_OPERATION);
    if (st.enabled(IEEE754_INVALID_OPERATION)) return ieee754si_xcpt(0, "fcmpf");
  }
  return 0;
}

}  // namespace

ieee754sp ieee754sp_xcpt(ieee754sp r, const char* op) { return report_any(r, op, "sp"); }
ieee754dp ieee754dp_xcpt(ieee754dp r, const char* op) { return report_any(r, op, "dp"); }
s32 ieee754si_xcpt(s32 r, const char* op) { return report_any(r, op, "si"); }
s64 ieee754di_xcpt(s64 r, const char* op) { return report_any(r, op, "di"); }
ieee754sp ieee754sp_nanxcpt(ieee754sp r, const char* op) { return nanxcpt<sp_format>(r, op); }
ieee754dp ieee754dp_nanxcpt(ieee754dp r, const char* op) { return nanxcpt<dp_format>(r, op); }

ieee754sp ieee754sp_neg(ieee754sp x) { return set_sign<sp_format>(x, true, "neg"); }
ieee754sp ieee754sp_abs(ieee754sp x) { return set_sign<sp_format>(x, false, "abs"); }
ieee754dp ieee754dp_neg(ieee754dp x) { return set_sign<dp_format>(x, true, "neg"); }
ieee754dp ieee754dp_abs(ieee754dp x) { return set_sign<dp_format>(x, false, "abs"); }

ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y) { return (x & 0x7fffffff) | (y & 0x80000000); }
ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y) {
  constexpr ieee754dp SIGN = ieee754dp{1} << 63;
  return (x & ~SIGN) | (y & SIGN);
}

int ieee754sp_cmp(ieee754sp x, ieee754sp y, int mask, int sig) { return cmp<sp_format>(x, y, mask, sig); }
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int mask, int sig) { return cmp<dp_format>(x, y, mask, sig); }

}  // namespace zelvo
