// The kernel's alias window (ZS_TLB_ALIAS_BASE): pages the kernel maps
// there by writing TLB entries, mirrored into the kernel window so that
// native code reaches them through the same addresses.
#pragma once

#include "memory.h"
#include "tlb.h"

namespace sim {

// Called for each TLB write: the pages old mapped in the window become
// inaccessible, those now maps (valid halves) map its RAM frames.
void mirror_alias_entry(Window& window, const TlbEntry& old, const TlbEntry& now);

}  // namespace sim
