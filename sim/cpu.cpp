#include "cpu.h"

namespace sim {

namespace {

// Identification of the core: company 0x02, implementation 0xA0, revision 0x44.
constexpr uint32_t kPrid = 0x0002A044;
// Config0: M, MT = 1 (TLB), K0 = 3 (cacheable).
constexpr uint32_t kConfig0 = 0x80000000u | (1u << 7) | 3u;
// Config1: M, 32 TLB entries, 64-byte lines, 32 KB 2-way caches, watch
// registers, no FPU.
constexpr uint32_t kConfig1 = 0x80000000u | (uint32_t(Tlb::kEntries - 1) << 25) | (2u << 22) | (5u << 19) |
                              (1u << 16) | (2u << 13) | (5u << 10) | (1u << 7) | (1u << 3);
// Config2: M, no secondary cache.
constexpr uint32_t kConfig2 = 0x80000000u;
// CP0 22 select 0: core configuration with bit 6 set.
constexpr uint32_t kCoreConfig = 1u << 6;

}  // namespace

void Cpu::reset(int cpu_id) {
  id = cpu_id;
  cp0 = Cp0{};
  // Compare is cleared: a match scheduled before the reset no longer comes.
  compare_generation.fetch_add(1, std::memory_order_acq_rel);
  compare_due.store(UINT64_MAX, std::memory_order_relaxed);
  tlb.reset();
  cp0.at(kCp0Status, 0) = kStatusBEV | kStatusERL;
  cp0.at(kCp0Random, 0) = Tlb::kEntries - 1;
  cp0.at(kCp0Prid, 0) = kPrid;
  cp0.at(kCp0Config, 0) = kConfig0;
  cp0.at(kCp0Config, 1) = kConfig1;
  cp0.at(kCp0Config, 2) = kConfig2;
  cp0.at(kCp0Config, 3) = 0;
  cp0.at(kCp0Core, 0) = kCoreConfig;
  cp0.at(kCp0Core, 6) = kCoreBlockBase;
  gpr[0] = 0;
  link = nullptr;
  __atomic_fetch_and(soft_bits, ~(1u << (8 + (cpu_id & 1))), __ATOMIC_ACQ_REL);
  jump(0x80000000u);
}

}  // namespace sim
