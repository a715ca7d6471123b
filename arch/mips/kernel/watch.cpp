// The hardware watch registers: probing them into a CPU's record, and
// loading, reading back and clearing a task's watchpoints.
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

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

namespace {

// G (match in every address space) and the three fired bits, which are
// cleared by writing 1.
constexpr u32 WATCHHI_G_AND_CLEAR = 0x40000007u;
constexpr u32 WATCHHI_FIELD = 0xfff;

template <u32 N> void install_pair(const mips3264_watch_reg_state& w) {
  write_c0<CP0_WATCHLO, N>(w.watchlo[N]);
  write_c0<CP0_WATCHHI, N>(WATCHHI_G_AND_CLEAR | w.watchhi[N]);
}

const cpuinfo_mips& this_cpu() { return cpu_data[smp_processor_id()]; }

}  // namespace

void mips_install_watch_registers() {
  const mips3264_watch_reg_state& w = get_current()->thread.watch;
  switch (this_cpu().watch_reg_use_count) {
    case 4: install_pair<3>(w); [[fallthrough]];
    case 3: install_pair<2>(w); [[fallthrough]];
    case 2: install_pair<1>(w); [[fallthrough]];
    case 1: install_pair<0>(w); break;
    default: BUG();
  }
}

void mips_read_watch_registers() {
  mips3264_watch_reg_state& w = get_current()->thread.watch;
  u32 n = this_cpu().watch_reg_use_count;
  BUG_ON(n < 1 || n > 4);
  if (n > 3) w.watchhi[3] = static_cast<u16>(read_c0<CP0_WATCHHI, 3>() & WATCHHI_FIELD);
  if (n > 2) w.watchhi[2] = static_cast<u16>(read_c0<CP0_WATCHHI, 2>() & WATCHHI_FIELD);
  if (n > 1) w.watchhi[1] = static_cast<u16>(read_c0<CP0_WATCHHI, 1>() & WATCHHI_FIELD);
  w.watchhi[0] = static_cast<u16>(read_c0<CP0_WATCHHI, 0>() & WATCHHI_FIELD);
  // A first-release core with one pair does not say what fired: take the
  // enabled conditions.
  if (n == 1 && !(w.watchhi[0] & WATCH_IRW)) w.watchhi[0] = static_cast<u16>(w.watchhi[0] | (w.watchlo[0] & WATCH_IRW));
}

void mips_clear_watch_registers() {
  switch (this_cpu().watch_reg_count) {
    case 8: write_c0<CP0_WATCHLO, 7>(0); [[fallthrough]];
    case 7: write_c0<CP0_WATCHLO, 6>(0); [[fallthrough]];
    case 6: write_c0<CP0_WATCHLO, 5>(0); [[fallthrough]];
    case 5: write_c0<CP0_WATCHLO, 4>(0); [[fallthrough]];
    case 4: write_c0<CP0_WATCHLO, 3>(0); [[fallthrough]];
    case 3: write_c0<CP0_WATCHLO, 2>(0); [[fallthrough]];
    case 2: write_c0<CP0_WATCHLO, 1>(0); [[fallthrough]];
    case 1: write_c0<CP0_WATCHLO, 0>(0); break;
    default: BUG();
  }
}

}  // namespace zelvo
