// The floating-point control/status register (FCSR, coprocessor-1 control
// register 31) as a task's `fpu_state` holds it, and the tables that
// translate between its fields and the IEEE 754 library's.
//   bits 0-1   rounding mode (architecture numbering, fpu_rounding)
//   bits 2-6   sticky flags I, U, O, Z, V
//   bits 7-11  enables, same order
//   bits 12-17 causes of the last operation, same order plus E (bit 17)
//   bits 18-20 reserved, cleared when the program writes the register
//   bit 23     condition code 0; bit 24 flush-to-zero; bits 25-31 codes 1-7
#pragma once

#include <asm/ieee754.h>
#include <zelvo/types.h>

namespace zelvo {

// Rounding modes as the architecture numbers them; the library swaps the
// two directed ones (see ieee754_rounding).
enum fpu_rounding : u32 {
  FPU_CSR_RN = 0,  // to nearest
  FPU_CSR_RZ = 1,  // toward zero
  FPU_CSR_RU = 2,  // toward +infinity
  FPU_CSR_RD = 3,  // toward -infinity
};

inline constexpr u32 FPU_CSR_ALL_S = 0x0000007c;  // the sticky flags
inline constexpr u32 FPU_CSR_ALL_E = 0x00000f80;  // the enables
inline constexpr u32 FPU_CSR_RSVD = 0x001c0000;   // bits 18-20
inline constexpr u32 FPU_CSR_COND0 = 0x00800000;

// A cause bit of the FCSR together with its sticky flag, by exception.
inline constexpr u32 FPU_CSR_INEXACT = 0x00001004;
inline constexpr u32 FPU_CSR_UNDERFLOW = 0x00002008;
inline constexpr u32 FPU_CSR_OVERFLOW = 0x00004010;
inline constexpr u32 FPU_CSR_DIV_ZERO = 0x00008020;
inline constexpr u32 FPU_CSR_INVALID = 0x00010040;

// The FCSR mask of condition code n (0 to 7).
extern const u32 fpucondbit[8];

// Rounding-field translation: architecture to library and back.
extern const u8 ieee_rm[4];
extern const u8 mips_rm[4];

// The library compare outcomes for which C.cond is true, by the low three
// bits of the condition.
extern const u8 cmptab[8];

// Whether a cause bit (12-16) of csr is enabled (7-11).
inline bool fpu_cause_enabled(u32 csr) { return ((csr >> FPU_CSR_CAUSE_SHIFT) & (csr >> FPU_CSR_ENABLE_SHIFT) & 0x1f) != 0; }

}  // namespace zelvo
