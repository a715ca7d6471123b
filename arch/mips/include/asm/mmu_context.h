// Address-space identifiers (ASIDs) and the switch of the address space a
// CPU runs. Each CPU hands out ASIDs from its own counter (asid_cache): the
// low 8 bits are the ASID, the bits above a generation; an address space's
// context word for a CPU is current when its generation is the CPU's.
#pragma once

#include <asm/cpu-info.h>
#include <zelvo/mm_types.h>

namespace zelvo {

inline constexpr u32 ASID_MASK = 0xff;
inline constexpr u32 ASID_VERSION_MASK = ~ASID_MASK;
inline constexpr u32 ASID_FIRST_VERSION = 0x100;

inline u32& asid_cache(int cpu) { return cpu_data[cpu].asid_cache; }
inline u32 cpu_context(int cpu, const mm_struct* mm) { return mm->context[cpu]; }
inline u32 cpu_asid(int cpu, const mm_struct* mm) { return mm->context[cpu] & ASID_MASK; }

// Gives mm the next ASID of this CPU; a used-up generation flushes the TLB
// first and starts the next one.
void assign_new_asid(mm_struct* mm, int cpu);

// Makes next the address space of this CPU at a context switch (a new ASID
// when its one is of an old generation).
void switch_address_space(mm_struct* prev, mm_struct* next);
// The same for exec and for a kernel thread adopting an address space:
// always a new ASID.
void activate_address_space(mm_struct* prev, mm_struct* next);

// A new address space has no ASID on any CPU.
inline void init_new_context(mm_struct* mm) {
  for (u32& c : mm->context) c = 0;
}

}  // namespace zelvo

namespace zelvo {

// Nothing is kept per address space beyond its context words.
inline void destroy_context(mm_struct*) {}

}  // namespace zelvo
