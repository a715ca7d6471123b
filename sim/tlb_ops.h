// The TLB instructions, acting on a CPU's TLB through its CP0 registers.
// Shared by the interpreter and the kernel's seam.
#pragma once

#include "cpu.h"

namespace sim {

// TLBP: Index = the entry matching EntryHi, or bit 31 set when none does.
void tlb_probe(Cpu& cpu);
// TLBR: EntryHi, EntryLo0/1 and PageMask = the entry at Index.
void tlb_read(Cpu& cpu);
// TLBWI / TLBWR: write EntryHi, EntryLo0/1 and PageMask to the entry at
// Index or at Random. Return false, writing nothing, when the entry would
// match an address that another entry matches (a machine check: the caller
// raises it; Status.TS is set here).
bool tlb_write_indexed(Cpu& cpu);
bool tlb_write_random(Cpu& cpu);

}  // namespace sim
