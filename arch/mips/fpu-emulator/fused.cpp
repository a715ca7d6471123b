// Multiply-add and reciprocal operations built from the library's steps.
// Every library step clears the cause field when it starts, so a fused
// operation gathers the causes and flags of its steps and leaves them all
// in the FCSR at the end: an overflowing product is reported even when
// adding the finite addend raises nothing itself.
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/ieee754_csr.h>

namespace zelvo {

namespace {

constexpr u32 STEP_BITS = FPU_CSR_ALL_X | FPU_CSR_ALL_S;

template <typename T> struct fused_ops {
  T (*mul)(T, T);
  T (*add)(T, T);
  T (*sub)(T, T);
  T (*neg)(T);
};
constexpr fused_ops<ieee754sp> sp_ops{ieee754sp_mul, ieee754sp_add, ieee754sp_sub, ieee754sp_neg};
constexpr fused_ops<ieee754dp> dp_ops{ieee754dp_mul, ieee754dp_add, ieee754dp_sub, ieee754dp_neg};

// (s * t) + r or (s * t) - r, negated when asked.
template <typename T> T fused(const fused_ops<T>& ops, T r, T s, T t, bool subtract, bool negate) {
  u32& csr = current_fcsr();
  T v = ops.mul(s, t);
  u32 seen = csr & STEP_BITS;
  v = subtract ? ops.sub(v, r) : ops.add(v, r);
  if (negate) {
    seen |= csr & STEP_BITS;
    v = ops.neg(v);
  }
  csr |= seen;
  return v;
}

}  // namespace

ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t) { return fused(sp_ops, r, s, t, false, false); }
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t) { return fused(sp_ops, r, s, t, true, false); }
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t) { return fused(sp_ops, r, s, t, false, true); }
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t) { return fused(sp_ops, r, s, t, true, true); }
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t) { return fused(dp_ops, r, s, t, false, false); }
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t) { return fused(dp_ops, r, s, t, true, false); }
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t) { return fused(dp_ops, r, s, t, false, true); }
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t) { return fused(dp_ops, r, s, t, true, true); }

ieee754sp fpemu_sp_recip(ieee754sp x) { return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], x); }
ieee754dp fpemu_dp_recip(ieee754dp x) { return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], x); }
ieee754sp fpemu_sp_rsqrt(ieee754sp x) { return fpemu_sp_recip(ieee754sp_sqrt(x)); }
ieee754dp fpemu_dp_rsqrt(ieee754dp x) { return fpemu_dp_recip(ieee754dp_sqrt(x)); }

}  // namespace zelvo
