// The library's further functions: exponent extraction and scaling,
// splitting into fraction and exponent or integral and fractional parts,
// rounding to integral doubles, and debugging dumps.
#include <zelvo/kernel.h>
#include <zelvo/printk.h>

#include "ieee754_int.h"

namespace zelvo {

namespace ieee754 {
namespace {

template <typename F> typename F::bits logb(status& st, typename F::bits xb) {
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  switch (x.cls) {
    case IEEE754_CLASS_SNAN: return nanxcpt<F>(xb, "logb");
    case IEEE754_CLASS_QNAN: return xb;
    case IEEE754_CLASS_INF: return inf<F>(0);
    case IEEE754_CLASS_ZERO: return inf<F>(1);
  }
  u32 s = x.e < 0;
  u32 mag = static_cast<u32>(s ? -x.e : x.e);
  int p = top_bit(mag), w = top_bit(WHIDDEN<F>);
  return format<F>(st, s, p, static_cast<typename F::bits>(mag) << (w - p));
}

template <typename F> typename F::bits scalb(status& st, typename F::bits xb, int n) {
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  switch (x.cls) {
    case IEEE754_CLASS_SNAN: return nanxcpt<F>(xb, "scalb");
    case IEEE754_CLASS_QNAN:
    case IEEE754_CLASS_INF: return xb;
    case IEEE754_CLASS_ZERO: return zero<F>(x.s);
  }
  // Beyond these limits the result is infinity or zero whatever n is; the
  // clamp keeps the exponent sum from overflowing.
  constexpr int LIMIT = 4 * (F::EMAX + F::FBITS);
  if (n > LIMIT) n = LIMIT;
  if (n < -LIMIT) n = -LIMIT;
  return format<F>(st, x.s, x.e + n, x.m << 3);
}

template <typename F> typename F::bits frexp(status& st, typename F::bits xb, int* out) {
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  if (!is_finite_nonzero<F>(x.cls)) {
    *out = 0;
    return xb;
  }
  *out = x.e + 1;
  return pack<F>(x.s, F::BIAS - 1, x.m);
}

// Returns the fractional part and stores the integral part, both exact.
template <typename F> typename F::bits modf(status& st, typename F::bits xb, typename F::bits* ip) {
  using bits = typename F::bits;
  unpacked<F> x = unpack<F>(xb, st);
  st.clear_causes();
  if (x.cls == IEEE754_CLASS_INF || is_nan_class<F>(x.cls)) {
    *ip = xb;
    return xb;
  }
  if (x.cls == IEEE754_CLASS_ZERO) {
    *ip = zero<F>(x.s);
    return zero<F>(x.s);
  }
  if (x.e < 0) {
    *ip = zero<F>(x.s);
    return xb;
  }
  if (x.e >= F::FBITS) {
    *ip = xb;
    return zero<F>(x.s);
  }
  bits frac_mask = (bits{1} << (F::FBITS - x.e)) - 1;
  *ip = xb & ~frac_mask;
  bits rem = x.m & frac_mask;
  if (!rem) return zero<F>(x.s);
  int p = top_bit(rem), w = top_bit(WHIDDEN<F>);
  return format<F>(st, x.s, x.e - F::FBITS + p, rem << (w - p));
}

// Prints the fraction bits of x, the top one first.
template <typename F> int fraction_bits(char* buf, size_t len, typename F::bits x) {
  int n = 0;
  for (int b = F::FBITS - 1; b >= 0 && n + 1 < static_cast<int>(len); b--) buf[n++] = (x >> b) & 1 ? '1' : '0';
  buf[n] = 0;
  return n;
}

template <typename F> void dump_value(typename F::bits x) {
  char bits[F::FBITS + 1];
  fraction_bits<F>(bits, sizeof(bits), x);
  char sign = sign_of<F>(x) ? '-' : '+';
  int e = static_cast<int>(exp_field<F>(x)) - F::BIAS;
  switch (classify<F>(x)) {
    case IEEE754_CLASS_NORM: printk("\t=%c1.%se%d\n", sign, bits, e); break;
    case IEEE754_CLASS_DNORM: printk("\t=%c0.%se%d\n", sign, bits, F::EMIN); break;
    case IEEE754_CLASS_ZERO: printk("\t=%cZero\n", sign); break;
    case IEEE754_CLASS_INF: printk("\t=%cInfinity\n", sign); break;
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: printk("\t=Nan %c%s\n", sign, bits); break;
    default: printk("\t=Illegal/Unknown IEEE754 value class\n"); break;
  }
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

ieee754sp ieee754sp_logb(ieee754sp x) {
  status st;
  return report<sp_format>(st, logb<sp_format>(st, x), "logb");
}
ieee754dp ieee754dp_logb(ieee754dp x) {
  status st;
  return report<dp_format>(st, logb<dp_format>(st, x), "logb");
}

ieee754sp ieee754sp_scalb(ieee754sp x, int n) {
  status st;
  return report<sp_format>(st, scalb<sp_format>(st, x, n), "scalb");
}
ieee754dp ieee754dp_scalb(ieee754dp x, int n) {
  status st;
  return report<dp_format>(st, scalb<dp_format>(st, x, n), "scalb");
}
ieee754sp ieee754sp_ldexp(ieee754sp x, int n) { return ieee754sp_scalb(x, n); }
ieee754dp ieee754dp_ldexp(ieee754dp x, int n) { return ieee754dp_scalb(x, n); }

ieee754sp ieee754sp_frexp(ieee754sp x, int* exp) {
  status st;
  return frexp<sp_format>(st, x, exp);
}
ieee754dp ieee754dp_frexp(ieee754dp x, int* exp) {
  status st;
  return frexp<dp_format>(st, x, exp);
}

ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp* ip) {
  status st;
  return modf<sp_format>(st, x, ip);
}
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp* ip) {
  status st;
  return modf<dp_format>(st, x, ip);
}

ieee754dp ieee754dp_trunc(ieee754dp x) {
  ieee754dp ip;
  ieee754dp_modf(x, &ip);
  return ip;
}

ieee754dp ieee754dp_floor(ieee754dp x) {
  ieee754dp ip;
  ieee754dp frac = ieee754dp_modf(x, &ip);
  if (ieee754dp_cmp(frac, 0, IEEE754_CLT, 0)) ip = ieee754dp_sub(ip, __ieee754dp_spcvals[IEEE754_SPCVAL_PONE]);
  return ip;
}

ieee754dp ieee754dp_ceil(ieee754dp x) {
  ieee754dp ip;
  ieee754dp frac = ieee754dp_modf(x, &ip);
  if (ieee754dp_cmp(frac, 0, IEEE754_CGT, 0)) ip = ieee754dp_add(ip, __ieee754dp_spcvals[IEEE754_SPCVAL_PONE]);
  return ip;
}

ieee754sp ieee754sp_dump(const char* name, ieee754sp x) {
  printk("%s=<%08x>\n", name, x);
  dump_value<sp_format>(x);
  return x;
}

ieee754dp ieee754dp_dump(const char* name, ieee754dp x) {
  printk("%s<%08x,%08x>\n", name, static_cast<u32>(x >> 32), static_cast<u32>(x));
  dump_value<dp_format>(x);
  return x;
}

// The rounding and packing step, for callers that build values themselves.
ieee754sp ieee754sp_format(int sign, int exp, u32 m) {
  status st;
  return format<sp_format>(st, sign != 0, exp, m);
}
ieee754dp ieee754dp_format(int sign, int exp, u64 m) {
  status st;
  return format<dp_format>(st, sign != 0, exp, m);
}

}  // namespace zelvo
