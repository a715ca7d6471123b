// The kernel's IEEE 754 library against the host's hardware arithmetic, on
// random finite normal operands in every rounding mode, where IEEE 754
// defines the result and the exceptions exactly: add, sub, mul, div, sqrt
// and the narrowing of double to single must agree bit for bit, and the
// library's causes must be the exceptions the host raised. Both detect
// tininess after rounding, so underflow agrees too.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>

#include <asm/ieee754.h>
#include <asm/ieee754_csr.h>

#include "board.h"
#include "ieee754_entry.h"

#pragma STDC FENV_ACCESS ON

namespace {

using zelvo::u32;
using zelvo::u64;

constexpr int kIterations = 200000;

struct mode {
  u32 library;
  int host;
};
constexpr mode kModes[] = {
    {zelvo::IEEE754_RN, FE_TONEAREST},
    {zelvo::IEEE754_RZ, FE_TOWARDZERO},
    {zelvo::IEEE754_RD, FE_DOWNWARD},
    {zelvo::IEEE754_RU, FE_UPWARD},
};

// The host's raised exceptions as the library's bits.
u32 host_exceptions() {
  int raised = std::fetestexcept(FE_ALL_EXCEPT);
  u32 x = 0;
  if (raised & FE_INEXACT) x |= zelvo::IEEE754_INEXACT;
  if (raised & FE_UNDERFLOW) x |= zelvo::IEEE754_UNDERFLOW;
  if (raised & FE_OVERFLOW) x |= zelvo::IEEE754_OVERFLOW;
  if (raised & FE_DIVBYZERO) x |= zelvo::IEEE754_ZERO_DIVIDE;
  if (raised & FE_INVALID) x |= zelvo::IEEE754_INVALID_OPERATION;
  return x;
}

u32 library_causes() { return (zelvo::current_fcsr() >> zelvo::FPU_CSR_CAUSE_SHIFT) & 0x3f; }

// Random finite normal values: any exponent, or one near a given exponent so
// that sums cancel and round at every distance.
struct operands {
  std::mt19937_64 rng{0x1eee754};

  template <typename T> T normal(int lo, int hi) {
    constexpr int FBITS = sizeof(T) == 4 ? 23 : 52;
    using bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    bits sign = static_cast<bits>(rng() & 1) << (sizeof(T) * 8 - 1);
    bits e = static_cast<bits>(std::uniform_int_distribution<int>(lo, hi)(rng));
    bits frac = static_cast<bits>(rng()) & ((bits{1} << FBITS) - 1);
    return std::bit_cast<T>(sign | (e << FBITS) | frac);
  }

  template <typename T> std::pair<T, T> pair() {
    constexpr int EMAX = sizeof(T) == 4 ? 254 : 2046;
    T x = normal<T>(1, EMAX);
    if (rng() & 1) return {x, normal<T>(1, EMAX)};
    constexpr int FBITS = sizeof(T) == 4 ? 23 : 52;
    int ex = static_cast<int>(std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(x) >> FBITS) &
             (EMAX + 1);
    int near = FBITS + 4;
    return {x, normal<T>(std::max(1, ex - near), std::min(EMAX, ex + near))};
  }
};

enum class op { add, sub, mul, div };

template <typename T> T host_binary(op o, T a, T b) {
  volatile T x = a, y = b;
  volatile T r;
  switch (o) {
    case op::add: r = x + y; break;
    case op::sub: r = x - y; break;
    case op::mul: r = x * y; break;
    case op::div: r = x / y; break;
  }
  return r;
}

u32 library_binary(op o, u32 a, u32 b) {
  switch (o) {
    case op::add: return zelvo::ieee754sp_add(a, b);
    case op::sub: return zelvo::ieee754sp_sub(a, b);
    case op::mul: return zelvo::ieee754sp_mul(a, b);
    default: return zelvo::ieee754sp_div(a, b);
  }
}

u64 library_binary(op o, u64 a, u64 b) {
  switch (o) {
    case op::add: return zelvo::ieee754dp_add(a, b);
    case op::sub: return zelvo::ieee754dp_sub(a, b);
    case op::mul: return zelvo::ieee754dp_mul(a, b);
    default: return zelvo::ieee754dp_div(a, b);
  }
}

// Runs one operation on both sides in one mode; returns whether they agree,
// reporting the first disagreements.
template <typename Bits, typename Host, typename Library>
bool agree(const char* what, const mode& m, Bits a, Bits b, Host host, Library library) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(m.host);
  Bits want = host();
  u32 want_x = host_exceptions();
  std::fesetround(FE_TONEAREST);
  zelvo::current_fcsr() = m.library;
  Bits got = library();
  u32 got_x = library_causes();
  if (want == got && want_x == got_x) return true;
  ADD_FAILURE() << what << " mode " << m.library << std::hex << ": operands 0x" << a << ", 0x" << b << " host 0x"
                << want << " (exceptions 0x" << want_x << "), library 0x" << got << " (causes 0x" << got_x << ")";
  return false;
}

template <typename T, typename Bits> void compare_binary(op o, const char* what) {
  operands gen;
  int failures = 0;
  for (int i = 0; i < kIterations && failures < 10; i++) {
    std::pair<T, T> p = gen.pair<T>();
    T x = p.first, y = p.second;
    Bits a = std::bit_cast<Bits>(x), b = std::bit_cast<Bits>(y);
    const mode& m = kModes[i % 4];
    failures += !agree(
        what, m, a, b, [&] { return std::bit_cast<Bits>(host_binary<T>(o, x, y)); },
        [&] { return library_binary(o, a, b); });
  }
}

TEST(Ieee754Host, SingleAdd) { compare_binary<float, u32>(op::add, "sp_add"); }
TEST(Ieee754Host, SingleSub) { compare_binary<float, u32>(op::sub, "sp_sub"); }
TEST(Ieee754Host, SingleMul) { compare_binary<float, u32>(op::mul, "sp_mul"); }
TEST(Ieee754Host, SingleDiv) { compare_binary<float, u32>(op::div, "sp_div"); }
TEST(Ieee754Host, DoubleAdd) { compare_binary<double, u64>(op::add, "dp_add"); }
TEST(Ieee754Host, DoubleSub) { compare_binary<double, u64>(op::sub, "dp_sub"); }
TEST(Ieee754Host, DoubleMul) { compare_binary<double, u64>(op::mul, "dp_mul"); }
TEST(Ieee754Host, DoubleDiv) { compare_binary<double, u64>(op::div, "dp_div"); }

template <typename T, typename Bits, typename Library> void compare_sqrt(const char* what, Library library) {
  operands gen;
  int failures = 0;
  for (int i = 0; i < kIterations && failures < 10; i++) {
    T x = std::fabs(gen.normal<T>(1, sizeof(T) == 4 ? 254 : 2046));
    Bits a = std::bit_cast<Bits>(x);
    const mode& m = kModes[i % 4];
    failures += !agree(
        what, m, a, Bits{0},
        [&] {
          volatile T v = x;
          volatile T r = std::sqrt(static_cast<T>(v));
          return std::bit_cast<Bits>(static_cast<T>(r));
        },
        [&] { return library(a); });
  }
}

TEST(Ieee754Host, SingleSqrt) { compare_sqrt<float, u32>("sp_sqrt", zelvo::ieee754sp_sqrt); }
TEST(Ieee754Host, DoubleSqrt) { compare_sqrt<double, u64>("dp_sqrt", zelvo::ieee754dp_sqrt); }

// Narrowing covers the whole double range, so it overflows and underflows
// at every distance from the single range.
TEST(Ieee754Host, DoubleToSingle) {
  operands gen;
  int failures = 0;
  for (int i = 0; i < kIterations && failures < 10; i++) {
    int bias = 1023, wide = 160;
    double x = gen.normal<double>(i % 2 ? 1 : bias - wide, i % 2 ? 2046 : bias + wide);
    u64 a = std::bit_cast<u64>(x);
    const mode& m = kModes[i % 4];
    failures += !agree(
        "sp_fdp", m, a, u64{0},
        [&] {
          volatile double v = x;
          volatile float r = static_cast<float>(v);
          return u64{std::bit_cast<u32>(static_cast<float>(r))};
        },
        [&] { return u64{zelvo::ieee754sp_fdp(a)}; });
  }
}

int status = 0;

}  // namespace

extern "C" void ieee754_test_host_main(void) {
  status = RUN_ALL_TESTS();
  sim::Board::current().end_run(status);
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  board.run(ieee754_test_entry);
  return status;
}
