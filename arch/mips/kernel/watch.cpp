// Probing the hardware watch registers into a CPU's record.
#include <asm/cpu.h>
#include <asm/mipsregs.h>

namespace zelvo {

namespace {

constexpr u32 WATCH_IRW = 7;
constexpr u32 WATCHHI_MASK = 0xff8;
constexpr u32 WATCHHI_M = 0x80000000u;

template <u32 N> u32 probe_pair(cpuinfo_mips* c) {
  write_c0<CP0_WATCHLO, N>(WATCH_IRW);
  u32 irw = read_c0<CP0_WATCHLO, N>() & WATCH_IRW;
  write_c0<CP0_WATCHLO, N>(0);
  c->watch_reg_count = N + 1;
  c->watch_reg_use_count = N + 1;
  write_c0<CP0_WATCHHI, N>(WATCHHI_MASK);
  u32 hi = read_c0<CP0_WATCHHI, N>();
  c->watch_reg_masks[N] = static_cast<u16>((hi & WATCHHI_MASK) | irw);
  return hi & WATCHHI_M;
}

}  // namespace

// Pairs 0 to 3 are usable by process tracing; pairs 4 to 7 are only counted.
void mips_probe_watch_registers(cpuinfo_mips* c) {
  if (!(c->options & MIPS_CPU_WATCH)) return;
  if (!probe_pair<0>(c) || !probe_pair<1>(c) || !probe_pair<2>(c) || !probe_pair<3>(c)) return;
  c->watch_reg_count = 5;
  if (!(read_c0<CP0_WATCHHI, 4>() & WATCHHI_M)) return;
  c->watch_reg_count = 6;
  if (!(read_c0<CP0_WATCHHI, 5>() & WATCHHI_M)) return;
  c->watch_reg_count = 7;
  if (!(read_c0<CP0_WATCHHI, 6>() & WATCHHI_M)) return;
  c->watch_reg_count = 8;
}

}  // namespace zelvo
