// The state of one simulated CPU (hardware thread): its coprocessor 0 and
// TLB, its register file for interpreted code, and the native context it
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "cp0.h"
#include "fiber.h"
#include "tlb.h"

namespace sim {

// Plain storage of CP0: 32 registers with 8 selects each. Registers with
// behaviour (Count, Random, Cause, the TLB registers) are served by
// cp0_read/cp0_write around this storage.
struct Cp0 {
  uint32_t reg[32][8] = {};

  uint32_t& at(uint32_t r, uint32_t sel) { return reg[r & 31][sel & 7]; }
  uint32_t at(uint32_t r, uint32_t sel) const { return reg[r & 31][sel & 7]; }
};

enum class CpuState {
  kDormant,  // held in reset until released
  kRunning,
  kWaiting,  // in WAIT, until an interrupt is pending
};

// What the CPU's surroundings want to hear of: writes to CP0 22 (thread
// release, clock divider), TLB writes, and changes of the interrupt state that an
// interpreter running this CPU must look at before its next instruction.
struct CpuHooks {
  std::function<void(uint32_t sel, uint32_t value)> core_register_written;
  // A TLB entry was written over another (the board mirrors kernel
  // mappings of RAM).
  std::function<void(const TlbEntry& old, const TlbEntry& now)> tlb_written;
  // The CPU's own code changed what it translates or lets in (Status,
  // EntryHi, ERET): called on the CPU's own thread.
  std::function<void()> attention;
  // An interrupt line of this CPU was raised from outside (a device, the
  // timer, the other thread's software interrupt): may be called from any
  // host thread, so it only flags the change and wakes the CPU.
  std::function<void()> interrupt;
  // This CPU wrote the software-interrupt pair that both threads share.
  std::function<void()> soft_interrupts_written;
};

struct Cpu {
  Cpu() = default;
  // Hooks and the software-interrupt pointer refer to this very object.
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  int id = 0;
  // Read by the other CPU's thread in parallel mode.
  std::atomic<CpuState> state{CpuState::kDormant};
  Cp0 cp0;
  Tlb tlb;
  uint32_t gpr[32] = {};
  uint32_t hi = 0, lo = 0;
  // The instruction to run next and the one after it: a taken branch sets
  // next_pc to its target while its delay slot runs.
  uint32_t pc = 0, next_pc = 4;
  bool in_delay_slot = false;

  // The load-linked word (host address of its RAM) while the link holds,
  // and the value the load found. Another CPU's store to the word clears
  // the link, from its own thread. Every store of the other CPU reads the
  // link, so it sits on a cache line of its own, which only LL, SC and a
  // live link's end write.
  alignas(64) std::atomic<uint8_t*> link{nullptr};
  uint32_t link_value = 0;

  // The software-interrupt pair of Cause (bits 9..8), one word that both
  // threads read and write: bit 8 interrupts thread 0 (IP0), bit 9 thread 1
  // (IP1). Points at the CPU's own word until the board shares one. Reached
  // only with atomic operations (cp0.h), as are the interrupt lines of Cause.
  alignas(64) uint32_t own_soft_bits = 0;
  uint32_t* soft_bits = &own_soft_bits;

  // Count = board clock / 2 - count_offset. Compare matches are scheduled on
  // the clock; a later write of Compare makes older schedules stale (the
  // match may be seen from the other CPU's thread, which runs the event).
  uint32_t count_offset = 0;
  std::atomic<uint64_t> compare_generation{0};
  // The board cycle of the newest schedule's match. A read of Cause past it
  // sees the match pending even while the event that raises the line waits
  // for a thread to run it: in parallel mode the other CPU moves time on
  // without running this CPU's events.
  std::atomic<uint64_t> compare_due{UINT64_MAX};

  CpuHooks hooks;
  // The native context that runs for this CPU when it is not the current one.
  Context* context = nullptr;

  // Reset values: kernel mode with BEV and ERL set; identification.
  void reset(int cpu_id);
  // Continues at address (no delay slot pending).
  void jump(uint32_t address) {
    pc = address;
    next_pc = address + 4;
    in_delay_slot = false;
  }
  // ERET: back to ErrorEPC when ERL is set, else to EPC; the link breaks.
  void eret() {
    uint32_t& status = cp0.at(kCp0Status, 0);
    uint32_t target;
    if (status & kStatusERL) {
      target = cp0.at(kCp0ErrorEpc, 0);
      status &= ~kStatusERL;
    } else {
      target = cp0.at(kCp0Epc, 0);
      status &= ~kStatusEXL;
    }
    break_link();
    jump(target);
  }
  // Ends the link, writing its word only while the link holds.
  void break_link() {
    if (link.load(std::memory_order_relaxed)) link.store(nullptr, std::memory_order_relaxed);
  }
  bool user_mode() const {
    uint32_t s = cp0.at(kCp0Status, 0);
    return (s & kStatusKSU) && !(s & (kStatusEXL | kStatusERL));
  }
  void poke() {
    if (hooks.attention) hooks.attention();
  }
  // An interrupt line changed from outside (any thread).
  void signal_interrupt() {
    if (hooks.interrupt) hooks.interrupt();
    else poke();
  }
};

// The exception base of this core with BEV clear, and the single vector
// used while BEV is set.
inline constexpr uint32_t kEbase = 0x80000400;
inline constexpr uint32_t kBevVector = 0x80000380;
// CP0 22 select 6: the physical base of the core's register block.
inline constexpr uint32_t kCoreBlockBase = 0x1FF00000;

}  // namespace sim
