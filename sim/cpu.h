// The state of one simulated CPU (hardware thread): its coprocessor 0, its
// register file for interpreted code, and the native context it runs.
#pragma once

#include <cstdint>

#include "fiber.h"

namespace sim {

// Coprocessor 0 register numbers the board itself needs.
enum Cp0Reg : uint32_t {
  kCp0Context = 4,
  kCp0Count = 9,
  kCp0Compare = 11,
  kCp0Status = 12,
  kCp0Cause = 13,
  kCp0Prid = 15,
  kCp0Config = 16,
};

inline constexpr uint32_t kStatusIE = 1u << 0;
inline constexpr uint32_t kStatusERL = 1u << 2;
inline constexpr uint32_t kStatusBEV = 1u << 22;

// Plain storage of CP0: 32 registers with 8 selects each. Registers with
// behaviour (Count, Random, the TLB registers) are served by the board and
// the interpreter around this storage.
struct Cp0 {
  uint32_t reg[32][8] = {};

  uint32_t& at(uint32_t r, uint32_t sel) { return reg[r & 31][sel & 7]; }
};

enum class CpuState {
  kDormant,  // held in reset until released
  kRunning,
  kWaiting,  // in WAIT, until an interrupt is pending
};

struct Cpu {
  int id = 0;
  CpuState state = CpuState::kDormant;
  Cp0 cp0;
  uint32_t gpr[32] = {};
  uint32_t hi = 0, lo = 0, pc = 0;
  // The native context that runs for this CPU when it is not the current one.
  Context* context = nullptr;

  // Reset values: kernel mode with BEV and ERL set; identification.
  void reset(int cpu_id);
};

}  // namespace sim
