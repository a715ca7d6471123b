#include "tlb_ops.h"

namespace sim {

namespace {

TlbEntry entry_from_registers(const Cpu& cpu) {
  const Cp0& c = cpu.cp0;
  uint32_t lo0 = c.at(kCp0EntryLo0, 0), lo1 = c.at(kCp0EntryLo1, 0);
  TlbEntry e;
  e.page_mask = c.at(kCp0PageMask, 0);
  e.entry_hi = c.at(kCp0EntryHi, 0) & ~e.page_mask;
  e.lo[0] = lo0 & ~kEntryLoGlobal;
  e.lo[1] = lo1 & ~kEntryLoGlobal;
  e.global = (lo0 & lo1 & kEntryLoGlobal) != 0;
  return e;
}

bool write_at(Cpu& cpu, int index) {
  TlbEntry e = entry_from_registers(cpu);
  if (cpu.tlb.conflicts(e, index)) {
    cpu.cp0.at(kCp0Status, 0) |= kStatusTS;
    return false;
  }
  TlbEntry old = cpu.tlb.entry(index);
  cpu.tlb.write(index, e);
  if (cpu.hooks.tlb_written) cpu.hooks.tlb_written(old, e);
  cpu.poke();
  return true;
}

}  // namespace

void tlb_probe(Cpu& cpu) {
  int i = cpu.tlb.probe(cpu.cp0.at(kCp0EntryHi, 0));
  uint32_t& index = cpu.cp0.at(kCp0Index, 0);
  index = i < 0 ? (kIndexProbeFailed | (index & (Tlb::kEntries - 1))) : uint32_t(i);
}

void tlb_read(Cpu& cpu) {
  const TlbEntry& e = cpu.tlb.entry(int(cpu.cp0.at(kCp0Index, 0) & (Tlb::kEntries - 1)));
  uint32_t g = e.global ? kEntryLoGlobal : 0;
  cpu.cp0.at(kCp0EntryHi, 0) = e.entry_hi;
  cpu.cp0.at(kCp0EntryLo0, 0) = e.lo[0] | g;
  cpu.cp0.at(kCp0EntryLo1, 0) = e.lo[1] | g;
  cpu.cp0.at(kCp0PageMask, 0) = e.page_mask;
  cpu.poke();  // the ASID in EntryHi may have changed
}

bool tlb_write_indexed(Cpu& cpu) { return write_at(cpu, int(cpu.cp0.at(kCp0Index, 0) & (Tlb::kEntries - 1))); }

// Random counts down from the top entry to Wired, one step per TLBWR, so
// that runs are reproducible.
bool tlb_write_random(Cpu& cpu) {
  uint32_t& random = cpu.cp0.at(kCp0Random, 0);
  uint32_t wired = cpu.cp0.at(kCp0Wired, 0);
  int index = int(random);
  bool ok = write_at(cpu, index);
  random = (random <= wired || random == 0) ? Tlb::kEntries - 1 : random - 1;
  return ok;
}

}  // namespace sim
