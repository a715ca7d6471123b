#include "cp0.h"

#include "clock.h"
#include "cpu.h"

namespace sim {

namespace {

// Status bits software may write: CU3..0, RP, BEV, TS, SR, NMI, IM, KSU,
// ERL, EXL, IE. The rest (FR, RE, MX, PX, KX...) do not exist on this core.
constexpr uint32_t kStatusWritable = 0xF878FF1Fu;
// Cause bits software may write: IV, WP and the software interrupts.
constexpr uint32_t kCauseWritable = (1u << 23) | (1u << 22);
// WatchHi: G, ASID and mask are stored; the three status bits clear by
// writing ones.
constexpr uint32_t kWatchHiStored = (1u << 30) | (0xffu << 16) | (0x1ffu << 3);
constexpr uint32_t kCoreDividerBits = 7u << 28;

uint32_t clock_count(Clock& clock) { return static_cast<uint32_t>(clock.cycles() / 2); }

uint32_t cause_word(const Cpu& cpu) {
  return __atomic_load_n(&cpu.cp0.reg[kCp0Cause][0], __ATOMIC_ACQUIRE);
}

// The Count == Compare match due at cycle due, and every 2^32 counts after
// it while no newer schedule replaced it. The match may be seen by the
// other CPU's thread, so it reads nothing of the CPU but the generation.
void schedule_match(Cpu& cpu, Clock& clock, uint64_t due, uint64_t generation) {
  clock.at(due, [&cpu, &clock, generation] {
    if (cpu.compare_generation.load(std::memory_order_acquire) != generation) return;
    cp0_cause_update(cpu, 0, kCauseIP7);
    cpu.signal_interrupt();
    schedule_match(cpu, clock, (clock.cycles() / 2 + (uint64_t{1} << 32)) * 2, generation);  // Count wraps and matches again
  });
}

// Schedules the interrupt of the next Count == Compare match. A newer
// schedule (a write of Count or Compare) makes this one stale.
void schedule_compare(Cpu& cpu, Clock& clock) {
  uint64_t generation = cpu.compare_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  uint32_t delta = cpu.cp0.at(kCp0Compare, 0) - cp0_count(cpu, clock);
  uint64_t counts = delta ? delta : (uint64_t{1} << 32);
  uint64_t due = (clock.cycles() / 2 + counts) * 2;
  cpu.compare_due.store(due, std::memory_order_relaxed);
  schedule_match(cpu, clock, due, generation);
}

// Registers that hold what software writes (beyond those with behaviour).
bool plain_storage(uint32_t reg, uint32_t sel) {
  switch (reg) {
    case kCp0Epc:
    case kCp0ErrorEpc:
    case kCp0WatchLo:
      return sel == 0;
    case kCp0TagLo:
      return sel == 0 || sel == 2;
    case kCp0Config:
      return sel == 7;
    default:
      return false;
  }
}

void write_core(Cpu& cpu, uint32_t sel, uint32_t value) {
  uint32_t& r = cpu.cp0.at(kCp0Core, sel);
  switch (sel) {
    case 0: r = value | (1u << 6); break;
    case 1:
    case 2: r = value; break;
    case 5: r = value & kCoreDividerBits; break;
    default: return;  // selects 3, 4, 6 and 7 are read-only
  }
  if (cpu.hooks.core_register_written) cpu.hooks.core_register_written(sel, r);
}

}  // namespace

uint32_t cp0_count(const Cpu& cpu, Clock& clock) { return clock_count(clock) - cpu.count_offset; }

uint32_t cp0_cause(const Cpu& cpu) {
  return (cause_word(cpu) & ~kCauseSoftIP) | (__atomic_load_n(cpu.soft_bits, __ATOMIC_ACQUIRE) & kCauseSoftIP);
}

void cp0_cause_update(Cpu& cpu, uint32_t clear, uint32_t set) {
  uint32_t* word = &cpu.cp0.at(kCp0Cause, 0);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(word, &old, (old & ~clear) | set, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}

void cp0_set_line(Cpu& cpu, int ip, bool asserted) {
  uint32_t bit = 1u << (8 + ip);
  cp0_cause_update(cpu, asserted ? 0 : bit, asserted ? bit : 0);
}

uint32_t cp0_pending_interrupts(const Cpu& cpu) {
  uint32_t lines = cause_word(cpu) & kCauseIP & ~kCauseSoftIP;
  lines |= __atomic_load_n(cpu.soft_bits, __ATOMIC_ACQUIRE) & (1u << (8 + (cpu.id & 1)));
  return lines & cpu.cp0.at(kCp0Status, 0) & kStatusIM;
}

bool cp0_interrupt_enabled(const Cpu& cpu) {
  uint32_t s = cpu.cp0.at(kCp0Status, 0);
  if ((s & (kStatusIE | kStatusEXL | kStatusERL)) != kStatusIE) return false;
  return cp0_pending_interrupts(cpu) != 0;
}

uint32_t cp0_read(Cpu& cpu, Clock& clock, uint32_t reg, uint32_t sel) {
  reg &= 31;
  sel &= 7;
  if (reg == kCp0Count && sel == 0) return cp0_count(cpu, clock);
  if (reg == kCp0Cause && sel == 0) {
    // Count has reached Compare: the match is pending whether or not its
    // event has run yet.
    if (clock.cycles() >= cpu.compare_due.load(std::memory_order_relaxed)) cp0_cause_update(cpu, 0, kCauseIP7);
    return cp0_cause(cpu);
  }
  return cpu.cp0.at(reg, sel);
}

void cp0_write(Cpu& cpu, Clock& clock, uint32_t reg, uint32_t sel, uint32_t value) {
  reg &= 31;
  sel &= 7;
  if (reg == kCp0Core) return write_core(cpu, sel, value);
  if (plain_storage(reg, sel)) {
    cpu.cp0.at(reg, sel) = value;
    return;
  }
  if (sel != 0 && !(reg == kCp0Config)) return;
  uint32_t& r = cpu.cp0.at(reg, 0);
  switch (reg) {
    case kCp0Index: r = value & (Tlb::kEntries - 1); break;
    case kCp0EntryLo0:
    case kCp0EntryLo1: r = value & kEntryLoMask; break;
    case kCp0Context: r = (value & 0xff800000u) | (r & 0x007ffff0u); break;
    case kCp0PageMask: r = value & kPageMaskMask; break;
    case kCp0Wired:
      r = value & (Tlb::kEntries - 1);
      cpu.cp0.at(kCp0Random, 0) = Tlb::kEntries - 1;
      break;
    case kCp0Count:
      cpu.count_offset = clock_count(clock) - value;
      schedule_compare(cpu, clock);
      break;
    case kCp0EntryHi:
      r = value & kEntryHiMask;
      cpu.poke();
      break;
    case kCp0Compare:
      r = value;
      cp0_cause_update(cpu, kCauseIP7, 0);
      schedule_compare(cpu, clock);
      break;
    case kCp0Status:
      r = (value & kStatusWritable) | (r & ~kStatusWritable);
      cpu.poke();
      break;
    case kCp0Cause: {
      cp0_cause_update(cpu, kCauseWritable, value & kCauseWritable);
      uint32_t soft = value & kCauseSoftIP;
      bool changed = __atomic_exchange_n(cpu.soft_bits, soft, __ATOMIC_ACQ_REL) != soft;
      cpu.poke();
      // The pair is the other thread's too: it must look at it again.
      if (changed && cpu.hooks.soft_interrupts_written) cpu.hooks.soft_interrupts_written();
      break;
    }
    case kCp0Config:
      if (sel == 0) r = (r & ~7u) | (value & 7u);
      break;
    case kCp0WatchHi: r = (value & kWatchHiStored) | (r & ~value & 7u); break;
    default: break;  // read-only or absent
  }
}

}  // namespace sim
