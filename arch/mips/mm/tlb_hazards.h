// The instruction hazards around TLB writes: what must separate a write of
// EntryHi, EntryLo or Index from the TLB instruction that reads it, and the
// TLB instruction from a use of its result. The board's interpreter has no
// pipeline, so the hosted build needs nothing.
#pragma once

namespace zelvo {

// After writing EntryHi, EntryLo or Index, before tlbp, tlbwi or tlbwr.
inline void mtc0_tlbw_hazard() {
#ifndef ZELVO_HOSTED
  __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
#endif
}

// After tlbp, tlbwi or tlbwr, before using the result or restoring EntryHi.
inline void tlbw_use_hazard() {
#ifndef ZELVO_HOSTED
  __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
#endif
}

}  // namespace zelvo
