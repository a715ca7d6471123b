#include "nmi.h"

#include <zelvo/nmi_ktest_seam.h>
#include <zelvo/seam.h>

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "thread_release.h"

namespace sim {

namespace {

constexpr int kCpus = 2;

bool g_pending[kCpus];

}  // namespace

void raise_nmi(Board& board, int cpu) {
  if (cpu < 0 || cpu >= kCpus) return;
  __atomic_store_n(&g_pending[cpu], true, __ATOMIC_RELEASE);
  board.cpu(cpu).poke();
}

void take_pending_nmi(Board& board) {
  ResetVector vector = reset_vector();
  if (!vector) return;
  Cpu& cpu = board.current_cpu();
  if (!__atomic_exchange_n(&g_pending[cpu.id], false, __ATOMIC_ACQ_REL)) return;
  uint32_t& status = cpu.cp0.at(kCp0Status, 0);
  status |= kStatusNMI | kStatusERL;
  cpu.cp0.at(kCp0ErrorEpc, 0) = ZS_NATIVE_EPC;
  cpu.link = nullptr;
  vector();
  if (status & kStatusERL) {
    std::fprintf(stderr, "sim: CPU %d returned from an NMI without ERET\n", cpu.id);
    std::abort();
  }
}

}  // namespace sim

extern "C" void zs_ktest_raise_nmi(int cpu) { sim::raise_nmi(sim::Board::current(), cpu); }
