// Internals shared by the IEEE 754 library's files: the two formats'
// dimensions, unpacking, status updates and the rounding-and-packing step.
// The single and double operations are one template each over a format.
#pragma once

#include <asm/ieee754.h>
#include <asm/ieee754_csr.h>

namespace zelvo::ieee754 {

struct sp_format {
  using bits = u32;
  using wide_int = s32;  // its natural integer for conversions
  static constexpr int NBITS = 32;
  static constexpr int FBITS = 23;
  static constexpr int EBITS = 8;
  static constexpr int EMIN = -126;
  static constexpr int EMAX = 127;
  static constexpr int BIAS = 127;
  static constexpr const char* TYPE = "sp";
  static constexpr const bits* spcvals = __ieee754sp_spcvals;
};

struct dp_format {
  using bits = u64;
  using wide_int = s64;
  static constexpr int NBITS = 64;
  static constexpr int FBITS = 52;
  static constexpr int EBITS = 11;
  static constexpr int EMIN = -1022;
  static constexpr int EMAX = 1023;
  static constexpr int BIAS = 1023;
  static constexpr const char* TYPE = "dp";
  static constexpr const bits* spcvals = __ieee754dp_spcvals;
};

template <typename F> constexpr typename F::bits one = 1;
template <typename F> constexpr typename F::bits HIDDEN = one<F> << F::FBITS;
template <typename F> constexpr typename F::bits FMASK = HIDDEN<F> - 1;
template <typename F> constexpr typename F::bits QUIET_BIT = one<F> << (F::FBITS - 1);  // set: signalling
template <typename F> constexpr u32 EMASK = (1u << F::EBITS) - 1;
// Working significands carry three bits below the format's last one
// (guard, round, sticky): the hidden bit sits at FBITS + 3.
template <typename F> constexpr typename F::bits WHIDDEN = HIDDEN<F> << 3;

template <typename F> constexpr typename F::bits spcval(ieee754_spcval i) { return F::spcvals[i]; }

// The FCSR image of the running operation.
struct status {
  u32& csr;

  status() : csr(current_fcsr()) {}
  u32 rm() const { return csr & FPU_CSR_RM; }
  bool flush_to_zero() const { return csr & FPU_CSR_FS; }
  bool enabled(u32 x) const { return (csr >> FPU_CSR_ENABLE_SHIFT) & x; }
  u32 causes() const { return (csr >> FPU_CSR_CAUSE_SHIFT) & 0x1f; }
  // Raising sets the cause of this operation and the sticky flag together.
  void raise(u32 x) { csr |= (x << FPU_CSR_CAUSE_SHIFT) | (x << FPU_CSR_FLAG_SHIFT); }
  void clear_causes() { csr &= ~FPU_CSR_ALL_X; }
  // Whether a cause raised by this operation is enabled.
  bool must_report() const { return (csr >> FPU_CSR_CAUSE_SHIFT) & (csr >> FPU_CSR_ENABLE_SHIFT) & 0x1f; }
};

// An operand split into its parts. Denormals come normalised (hidden bit
// set, exponent below EMIN) unless flushed to zero.
template <typename F> struct unpacked {
  typename F::bits m;  // significand with the hidden bit at FBITS
  int e;               // unbiased exponent
  u32 s;               // sign
  int cls;             // ieee754_class, DNORM kept for the normalised denormal
  bool flushed;        // a denormal replaced by zero
};

template <typename F> constexpr u32 sign_of(typename F::bits x) { return static_cast<u32>(x >> (F::NBITS - 1)); }
template <typename F> constexpr u32 exp_field(typename F::bits x) {
  return static_cast<u32>(x >> F::FBITS) & EMASK<F>;
}

template <typename F> constexpr int classify(typename F::bits x) {
  u32 e = exp_field<F>(x);
  typename F::bits f = x & FMASK<F>;
  if (e == EMASK<F>) {
    if (f == 0) return IEEE754_CLASS_INF;
    return (f & QUIET_BIT<F>) ? IEEE754_CLASS_SNAN : IEEE754_CLASS_QNAN;
  }
  if (e == 0) return f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
  return IEEE754_CLASS_NORM;
}

template <typename F> constexpr bool is_nan_class(int c) { return c == IEEE754_CLASS_SNAN || c == IEEE754_CLASS_QNAN; }

template <typename F> constexpr typename F::bits pack(u32 s, u32 e_field, typename F::bits frac) {
  return (typename F::bits(s) << (F::NBITS - 1)) | (typename F::bits(e_field) << F::FBITS) | (frac & FMASK<F>);
}

template <typename F> constexpr typename F::bits zero(u32 s) { return pack<F>(s, 0, 0); }
template <typename F> constexpr typename F::bits inf(u32 s) { return pack<F>(s, EMASK<F>, 0); }
template <typename F> constexpr typename F::bits max_finite(u32 s) { return pack<F>(s, EMASK<F> - 1, FMASK<F>); }
template <typename F> constexpr typename F::bits min_normal(u32 s) { return pack<F>(s, 1, 0); }
template <typename F> constexpr typename F::bits default_nan() { return spcval<F>(IEEE754_SPCVAL_INDEF); }

template <typename T> constexpr int top_bit(T v) {
  if constexpr (sizeof(T) == 8) return 63 - __builtin_clzll(v);
  else return 31 - __builtin_clz(v);
}

// Splits x; with flush-to-zero a denormal becomes a zero of its sign and
// raises inexact. Operations clear the causes after unpacking, so only the
// sticky flag of that inexact survives them.
template <typename F> unpacked<F> unpack(typename F::bits x, status& st) {
  unpacked<F> u{x & FMASK<F>, 0, sign_of<F>(x), classify<F>(x), false};
  if (u.cls == IEEE754_CLASS_NORM) {
    u.e = static_cast<int>(exp_field<F>(x)) - F::BIAS;
    u.m |= HIDDEN<F>;
  } else if (u.cls == IEEE754_CLASS_DNORM) {
    if (st.flush_to_zero()) {
      st.raise(IEEE754_INEXACT);
      u.cls = IEEE754_CLASS_ZERO;
      u.m = 0;
      u.flushed = true;
    } else {
      int shift = F::FBITS - top_bit(u.m);
      u.m <<= shift;
      u.e = F::EMIN - shift;
    }
  }
  return u;
}

// Shifts right by n, OR-ing a 1 into bit 0 when any 1 bit was shifted out.
template <typename T> constexpr T sticky_shift_right(T m, int n) {
  if (n <= 0) return m;
  if (n >= static_cast<int>(sizeof(T) * 8)) return m != 0;
  return (m >> n) | ((m & ((T(1) << n) - 1)) != 0);
}

// The working significand m (three extra low bits) rounded in the current
// mode at bit 3; the caller drops the low bits.
template <typename F> typename F::bits round_working(const status& st, u32 s, typename F::bits m) {
  if ((m & 7) == 0) return m;
  switch (st.rm()) {
    case IEEE754_RN: return m + 3 + ((m >> 3) & 1);  // an exact half goes to the even neighbour
    case IEEE754_RZ: return m;
    case IEEE754_RD: return s ? m + 8 : m;
    default: return s ? m : m + 8;
  }
}

// Rounds and packs sign s, unbiased exponent e and working significand m
// (hidden bit normally at FBITS + 3), raising inexact, underflow and
// overflow as they arise.
template <typename F> typename F::bits format(status& st, u32 s, int e, typename F::bits m) {
  using bits = typename F::bits;
  constexpr bits CARRY = WHIDDEN<F> << 1;
  if (e < F::EMIN) {
    if (st.flush_to_zero()) {
      st.raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
      switch (st.rm()) {
        case IEEE754_RD: return s ? min_normal<F>(1) : zero<F>(0);
        case IEEE754_RU: return s ? zero<F>(1) : min_normal<F>(0);
        default: return zero<F>(s);
      }
    }
    if (e == F::EMIN - 1 && (round_working<F>(st, s, m) & CARRY)) {
      // Rounds up to the smallest normal: inexact, but not tiny.
      st.raise(IEEE754_INEXACT);
      m = (round_working<F>(st, s, m) >> 1) & ~bits(7);
      e = F::EMIN;
    } else {
      m = sticky_shift_right(m, F::EMIN - e);
      e = F::EMIN;
    }
  }
  if (m & 7) {
    st.raise(IEEE754_INEXACT);
    if (!(m & WHIDDEN<F>)) st.raise(IEEE754_UNDERFLOW);
    m = round_working<F>(st, s, m);
    if (m & CARRY) {
      m >>= 1;
      e++;
    }
  }
  if (e > F::EMAX) {
    st.raise(IEEE754_OVERFLOW | IEEE754_INEXACT);
    switch (st.rm()) {
      case IEEE754_RN: return inf<F>(s);
      case IEEE754_RZ: return max_finite<F>(s);
      case IEEE754_RD: return s ? inf<F>(1) : max_finite<F>(0);
      default: return s ? max_finite<F>(1) : inf<F>(0);
    }
  }
  m >>= 3;
  if (!(m & HIDDEN<F>)) {
    // Denormal or zero; an exact one underflows only when that is enabled.
    if (st.enabled(IEEE754_UNDERFLOW)) st.raise(IEEE754_UNDERFLOW);
    return pack<F>(s, 0, m);
  }
  return pack<F>(s, static_cast<u32>(e + F::BIAS), m);
}

// The result of an operation, after reporting an enabled exception.
template <typename F> typename F::bits report(const status& st, typename F::bits r, const char* op) {
  if (st.must_report()) ieee754_xcpt(op, F::TYPE);
  return r;
}

// A NaN result: quiet ones unchanged; a signalling one raises invalid and
// comes back quiet, or unchanged when invalid is enabled (and reported).
template <typename F> typename F::bits nanxcpt(typename F::bits r, const char* op) {
  if (classify<F>(r) != IEEE754_CLASS_SNAN) return r;
  status st;
  st.raise(IEEE754_INVALID_OPERATION);
  if (st.enabled(IEEE754_INVALID_OPERATION)) {
    ieee754_xcpt(op, F::TYPE);
    return r;
  }
  r &= ~QUIET_BIT<F>;
  return (r & FMASK<F>) ? r : default_nan<F>();
}

// Invalid operation with the default NaN as its result.
template <typename F> typename F::bits invalid(status& st) {
  st.raise(IEEE754_INVALID_OPERATION);
  return default_nan<F>();
}

// The NaN rule of two-operand operations: a signalling operand is invalid
// and gives the default NaN; otherwise the first quiet NaN comes back.
// Returns false when neither operand is a NaN.
template <typename F>
bool nan_operands(status& st, const unpacked<F>& x, const unpacked<F>& y, typename F::bits xb, typename F::bits yb,
                  typename F::bits* r) {
  if (x.cls == IEEE754_CLASS_SNAN || y.cls == IEEE754_CLASS_SNAN) {
    *r = invalid<F>(st);
    return true;
  }
  if (x.cls == IEEE754_CLASS_QNAN) {
    *r = xb;
    return true;
  }
  if (y.cls == IEEE754_CLASS_QNAN) {
    *r = yb;
    return true;
  }
  return false;
}

template <typename F> constexpr bool is_finite_nonzero(int c) { return c == IEEE754_CLASS_NORM || c == IEEE754_CLASS_DNORM; }

}  // namespace zelvo::ieee754
