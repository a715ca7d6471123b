// Coprocessor 0 of one simulated CPU: register numbers, the bits the board
// acts on, exception codes, and reads and writes with their side effects
// (Count and Compare on the board's clock, Random, the shared software
// interrupt bits, the write masks of each register).
#pragma once

#include <cstdint>

namespace sim {

class Clock;
struct Cpu;

enum Cp0Reg : uint32_t {
  kCp0Index = 0,
  kCp0Random = 1,
  kCp0EntryLo0 = 2,
  kCp0EntryLo1 = 3,
  kCp0Context = 4,
  kCp0PageMask = 5,
  kCp0Wired = 6,
  kCp0BadVAddr = 8,
  kCp0Count = 9,
  kCp0EntryHi = 10,
  kCp0Compare = 11,
  kCp0Status = 12,
  kCp0Cause = 13,
  kCp0Epc = 14,
  kCp0Prid = 15,
  kCp0Config = 16,
  kCp0WatchLo = 18,
  kCp0WatchHi = 19,
  kCp0Core = 22,  // the SoC core's own register: configuration, threads, clock
  kCp0TagLo = 28,
  kCp0ErrorEpc = 30,
};

inline constexpr uint32_t kStatusIE = 1u << 0;
inline constexpr uint32_t kStatusEXL = 1u << 1;
inline constexpr uint32_t kStatusERL = 1u << 2;
inline constexpr uint32_t kStatusKSU = 3u << 3;
inline constexpr uint32_t kStatusIM = 0xffu << 8;
inline constexpr uint32_t kStatusNMI = 1u << 19;
inline constexpr uint32_t kStatusTS = 1u << 21;
inline constexpr uint32_t kStatusBEV = 1u << 22;
inline constexpr uint32_t kStatusCU0 = 1u << 28;

inline constexpr uint32_t kCauseExcShift = 2;
inline constexpr uint32_t kCauseExcMask = 0x1fu << 2;
inline constexpr uint32_t kCauseIP = 0xffu << 8;
inline constexpr uint32_t kCauseSoftIP = 3u << 8;
inline constexpr uint32_t kCauseIP7 = 1u << 15;
inline constexpr uint32_t kCauseIV = 1u << 23;
inline constexpr uint32_t kCauseCEShift = 28;
inline constexpr uint32_t kCauseBD = 1u << 31;

enum class Exc : uint32_t {
  kInt = 0,
  kMod = 1,
  kTlbL = 2,
  kTlbS = 3,
  kAdEL = 4,
  kAdES = 5,
  kIbe = 6,
  kDbe = 7,
  kSys = 8,
  kBp = 9,
  kRi = 10,
  kCpU = 11,
  kOv = 12,
  kTr = 13,
  kWatch = 23,
  kMCheck = 24,
};

// CP0 22: the select of thread control, and its bit that releases thread 1.
inline constexpr uint32_t kCoreThreadSel = 2;
inline constexpr uint32_t kCoreReleaseThread1 = 1u << 0;

// MFC0 and MTC0 as the instructions behave, for the interpreter and the seam.
// clock is the board's time base (Count runs at half its rate).
uint32_t cp0_read(Cpu& cpu, Clock& clock, uint32_t reg, uint32_t sel);
void cp0_write(Cpu& cpu, Clock& clock, uint32_t reg, uint32_t sel, uint32_t value);

// Count now, and the interrupt lines (Cause.IP with the shared software
// bits routed to this CPU) that Status.IM lets through.
uint32_t cp0_count(const Cpu& cpu, Clock& clock);
uint32_t cp0_pending_interrupts(const Cpu& cpu);
// Whether the CPU takes an interrupt before its next instruction.
bool cp0_interrupt_enabled(const Cpu& cpu);

// The Cause register as software reads it (the shared software bits merged).
uint32_t cp0_cause(const Cpu& cpu);

// Cause's own word changes from outside the CPU (interrupt lines raised by
// devices and the timer, possibly from the other CPU's host thread), so
// every change of it is one atomic update: the bits in clear go, those in
// set come.
void cp0_cause_update(Cpu& cpu, uint32_t clear, uint32_t set);
// Raises or lowers the hardware interrupt line ip (2..7) in Cause.
void cp0_set_line(Cpu& cpu, int ip, bool asserted);

}  // namespace sim
