// The arithmetic of emulated FP instructions: the S, D and W formats of
// COP1 and the indexed and fused forms of COP1X, on the task's register
// images, with the FCSR's cause and flag bits updated as the hardware
// would.
#include <asm/fpu_emulator.h>
#include <asm/ieee754_csr.h>
#include <zelvo/signal_types.h>
#include <zelvo/utility.h>

#include "cp1emu_int.h"

namespace zelvo {

// The compare outcomes (ieee754_cmp_result) for which each condition of
// C.cond is true, by its low three bits: F, UN, EQ, UEQ, OLT, ULT, OLE, ULE.
const u8 cmptab[8] = {0, 8, 2, 10, 1, 9, 3, 11};

namespace cp1emu {

namespace {

constexpr u32 ALL_CAUSES = 0x1f;
// The fused operations never divide.
constexpr u32 FUSED_CAUSES = ALL_CAUSES & ~IEEE754_ZERO_DIVIDE;

// One format's register access and library calls.
struct sp_format {
  using T = ieee754sp;
  static T read(const fpu_state* f, u32 r) { return read_single(f, r); }
  static void write(fpu_state* f, u32 r, T v) { write_single(f, r, v); }
  static constexpr T (*add)(T, T) = ieee754sp_add;
  static constexpr T (*sub)(T, T) = ieee754sp_sub;
  static constexpr T (*mul)(T, T) = ieee754sp_mul;
  static constexpr T (*div)(T, T) = ieee754sp_div;
  static constexpr T (*sqrt)(T) = ieee754sp_sqrt;
  static constexpr T (*abs)(T) = ieee754sp_abs;
  static constexpr T (*neg)(T) = ieee754sp_neg;
  static constexpr T (*recip)(T) = fpemu_sp_recip;
  static constexpr T (*rsqrt)(T) = fpemu_sp_rsqrt;
  static constexpr s32 (*tint)(T) = ieee754sp_tint;
  static constexpr int (*cmp)(T, T, int, int) = ieee754sp_cmp;
};

struct dp_format {
  using T = ieee754dp;
  static T read(const fpu_state* f, u32 r) { return read_double(f, r); }
  static void write(fpu_state* f, u32 r, T v) { write_double(f, r, v); }
  static constexpr T (*add)(T, T) = ieee754dp_add;
  static constexpr T (*sub)(T, T) = ieee754dp_sub;
  static constexpr T (*mul)(T, T) = ieee754dp_mul;
  static constexpr T (*div)(T, T) = ieee754dp_div;
  static constexpr T (*sqrt)(T) = ieee754dp_sqrt;
  static constexpr T (*abs)(T) = ieee754dp_abs;
  static constexpr T (*neg)(T) = ieee754dp_neg;
  static constexpr T (*recip)(T) = fpemu_dp_recip;
  static constexpr T (*rsqrt)(T) = fpemu_dp_rsqrt;
  static constexpr s32 (*tint)(T) = ieee754dp_tint;
  static constexpr int (*cmp)(T, T, int, int) = ieee754dp_cmp;
};

// Completes an operation and writes its result unless it ends in SIGFPE.
template <typename Write> int finish(fpu_state* fpu, Write write) {
  if (complete_operation(fpu, ALL_CAUSES)) return SIGFPE;
  write();
  return 0;
}

template <typename F> int finish_same(fpu_state* fpu, u32 fd, typename F::T v) {
  return finish(fpu, [&] { F::write(fpu, fd, v); });
}

int finish_word(fpu_state* fpu, u32 fd, s32 v) {
  return finish(fpu, [&] { write_single(fpu, fd, static_cast<u32>(v)); });
}

// A conditional move: when the condition holds the causes are cleared and
// fd gets fs; otherwise nothing changes.
template <typename F> int conditional_move(fpu_state* fpu, bool condition, u32 fd, typename F::T v) {
  if (condition) {
    fpu->fcr31 &= ~FPU_CSR_ALL_X;
    F::write(fpu, fd, v);
  }
  return 0;
}

void set_condition(fpu_state* fpu, u32 cc, bool value) {
  if (value) fpu->fcr31 |= fpucondbit[cc];
  else fpu->fcr31 &= ~fpucondbit[cc];
}

// C.cond: a signalling compare that raised invalid reports only that;
// everything else completes as arithmetic does.
template <typename F> int compare(fpu_state* fpu, u32 ir, typename F::T a, typename F::T b) {
  u32 cond = funct_of(ir) & 15;
  bool signalling = cond & 8;
  bool result = F::cmp(a, b, cmptab[cond & 7], signalling);
  u32 cc = cmp_cc_of(ir);
  if (signalling && (fpu->fcr31 >> FPU_CSR_CAUSE_SHIFT) & IEEE754_INVALID_OPERATION) {
    fpu->fcr31 = (fpu->fcr31 & ~FPU_CSR_ALL_X) | FPU_CSR_INVALID;
    if (fpu->fcr31 & (IEEE754_INVALID_OPERATION << FPU_CSR_ENABLE_SHIFT)) return SIGFPE;
    set_condition(fpu, cc, result);
    return 0;
  }
  return finish(fpu, [&] { set_condition(fpu, cc, result); });
}

// ROUND.W, TRUNC.W, CEIL.W, FLOOR.W: the conversion in the mode the
// instruction names, the task's mode restored afterwards.
template <typename F> s32 tint_in_mode(fpu_state* fpu, u32 arch_mode, typename F::T v) {
  u32 saved = fpu->fcr31 & FPU_CSR_RM;
  fpu->fcr31 = (fpu->fcr31 & ~FPU_CSR_RM) | ieee_rm[arch_mode];
  s32 r = F::tint(v);
  fpu->fcr31 = (fpu->fcr31 & ~FPU_CSR_RM) | saved;
  return r;
}

template <typename F> int arith(pt_regs* regs, fpu_state* fpu, u32 ir) {
  using T = typename F::T;
  u32 fd = fd_of(ir), funct = funct_of(ir), ft = rt_of(ir);
  T a = F::read(fpu, rd_of(ir));
  T b = F::read(fpu, ft);
  switch (funct) {
    case 0: return finish_same<F>(fpu, fd, F::add(a, b));
    case 1: return finish_same<F>(fpu, fd, F::sub(a, b));
    case 2: return finish_same<F>(fpu, fd, F::mul(a, b));
    case 3: return finish_same<F>(fpu, fd, F::div(a, b));
    case 4: return finish_same<F>(fpu, fd, F::sqrt(a));
    case 5: return finish_same<F>(fpu, fd, F::abs(a));
    case 6: return finish_same<F>(fpu, fd, a);  // MOV completes with the previous causes
    case 7: return finish_same<F>(fpu, fd, F::neg(a));
    case 12: case 13: case 14: case 15: return finish_word(fpu, fd, tint_in_mode<F>(fpu, funct & 3, a));
    case 17: return conditional_move<F>(fpu, cond_set(fpu, bc_cc_of(ir)) == bool(ir & (1u << 16)), fd, a);
    case 18: return conditional_move<F>(fpu, regs->regs[ft] == 0, fd, a);
    case 19: return conditional_move<F>(fpu, regs->regs[ft] != 0, fd, a);
    case 21: return finish_same<F>(fpu, fd, F::recip(a));
    case 22: return finish_same<F>(fpu, fd, F::rsqrt(a));
    case 32:
      if constexpr (is_same_v<T, ieee754dp>) {
        ieee754sp r = ieee754sp_fdp(a);
        return finish(fpu, [&] { write_single(fpu, fd, r); });
      }
      return SIGILL;
    case 33:
      if constexpr (is_same_v<T, ieee754sp>) {
        ieee754dp r = ieee754dp_fsp(a);
        return finish(fpu, [&] { write_double(fpu, fd, r); });
      }
      return SIGILL;
    case 36: return finish_word(fpu, fd, F::tint(a));
    default:
      if (funct >= 48) return compare<F>(fpu, ir, a, b);
      return SIGILL;
  }
}

int arith_word(fpu_state* fpu, u32 ir) {
  s32 v = static_cast<s32>(read_single(fpu, rd_of(ir)));
  u32 fd = fd_of(ir);
  switch (funct_of(ir)) {
    case 32: return finish_same<sp_format>(fpu, fd, ieee754sp_fint(v));
    case 33: return finish_same<dp_format>(fpu, fd, ieee754dp_fint(v));
    default: return SIGILL;
  }
}

// The fused forms write fd before completing, so a SIGFPE leaves the new
// value in place.
template <typename F>
int fused(fpu_state* fpu, u32 ir, typename F::T (*op)(typename F::T, typename F::T, typename F::T)) {
  typename F::T r = op(F::read(fpu, rs_of(ir)), F::read(fpu, rd_of(ir)), F::read(fpu, rt_of(ir)));
  F::write(fpu, fd_of(ir), r);
  return complete_operation(fpu, FUSED_CAUSES) ? SIGFPE : 0;
}

}  // namespace

bool complete_operation(fpu_state* fpu, u32 mask) {
  static constexpr u32 bits[5] = {FPU_CSR_INEXACT, FPU_CSR_UNDERFLOW, FPU_CSR_OVERFLOW, FPU_CSR_DIV_ZERO,
                                  FPU_CSR_INVALID};
  u32 causes = (fpu->fcr31 >> FPU_CSR_CAUSE_SHIFT) & mask;
  u32 raised = 0;
  for (u32 i = 0; i < 5; ++i)
    if (causes & (1u << i)) raised |= bits[i];
  fpu->fcr31 = raised | (fpu->fcr31 & ~FPU_CSR_ALL_X);
  return fpu_cause_enabled(raised | (fpu->fcr31 & FPU_CSR_ALL_E));
}

int fpu_emu_arith(pt_regs* regs, fpu_state* fpu, u32 ir) {
  switch (rs_of(ir)) {
    case RS_S: return arith<sp_format>(regs, fpu, ir);
    case RS_D: return arith<dp_format>(regs, fpu, ir);
    case RS_W: return arith_word(fpu, ir);
    default: return SIGILL;
  }
}

int fpu_emu_cop1x(pt_regs* regs, fpu_state* fpu, u32 ir, u32* fault) {
  u32 addr = regs->regs[rs_of(ir)] + regs->regs[rt_of(ir)];
  switch (funct_of(ir)) {
    case 0: {  // LWXC1
      u32 v;
      int sig = load_user32(addr, &v, fault);
      if (!sig) write_single(fpu, fd_of(ir), v);
      return sig;
    }
    case 1: {  // LDXC1
      u64 v;
      int sig = load_user64(addr, &v, fault);
      if (!sig) write_double(fpu, fd_of(ir), v);
      return sig;
    }
    case 8: return store_user32(addr, read_single(fpu, rd_of(ir)), fault);   // SWXC1
    case 9: return store_user64(addr, read_double(fpu, rd_of(ir)), fault);   // SDXC1
    case 32: return fused<sp_format>(fpu, ir, fpemu_sp_madd);
    case 33: return fused<dp_format>(fpu, ir, fpemu_dp_madd);
    case 40: return fused<sp_format>(fpu, ir, fpemu_sp_msub);
    case 41: return fused<dp_format>(fpu, ir, fpemu_dp_msub);
    case 48: return fused<sp_format>(fpu, ir, fpemu_sp_nmadd);
    case 49: return fused<dp_format>(fpu, ir, fpemu_dp_nmadd);
    case 56: return fused<sp_format>(fpu, ir, fpemu_sp_nmsub);
    case 57: return fused<dp_format>(fpu, ir, fpemu_dp_nmsub);
    default: return SIGILL;
  }
}

}  // namespace cp1emu
}  // namespace zelvo
