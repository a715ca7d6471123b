#include "cpu.h"

namespace sim {

namespace {

// Identification of the core: company 0x02, implementation 0xA0, revision 0x44.
constexpr uint32_t kPrid = 0x0002A044;
// Config0: M, MT = 1 (TLB), K0 = 3 (cacheable).
constexpr uint32_t kConfig0 = 0x80000000u | (1u << 7) | 3u;
// Config1: M, 32 TLB entries, 64-byte lines, write-back caches, no FPU.
constexpr uint32_t kConfig1 = 0x80000000u | (31u << 25) | (2u << 22) | (5u << 19) | (1u << 16) |
                              (2u << 13) | (5u << 10) | (1u << 7) | (1u << 3);
// Config2: M, no secondary cache.
constexpr uint32_t kConfig2 = 0x80000000u;

}  // namespace

void Cpu::reset(int cpu_id) {
  id = cpu_id;
  cp0 = Cp0{};
  cp0.at(kCp0Status, 0) = kStatusBEV | kStatusERL;
  cp0.at(kCp0Prid, 0) = kPrid;
  cp0.at(kCp0Config, 0) = kConfig0;
  cp0.at(kCp0Config, 1) = kConfig1;
  cp0.at(kCp0Config, 2) = kConfig2;
  cp0.at(kCp0Config, 3) = 0;
}

}  // namespace sim
