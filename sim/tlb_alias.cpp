#include "tlb_alias.h"

namespace sim {

namespace {

// The even page of an entry of 4 KB pages in the window, else 0.
uint32_t alias_pair(const TlbEntry& e) {
  uint32_t vpn2 = e.entry_hi & 0xffffe000u;
  if (e.page_mask || vpn2 < ZS_TLB_ALIAS_BASE || vpn2 - ZS_TLB_ALIAS_BASE >= ZS_TLB_ALIAS_SIZE) return 0;
  return vpn2;
}

}  // namespace

void mirror_alias_entry(Window& window, const TlbEntry& old, const TlbEntry& now) {
  if (uint32_t pair = alias_pair(old))
    for (uint32_t half = 0; half < 2; ++half) window.unmap_page(pair + half * 4096);
  if (uint32_t pair = alias_pair(now)) {
    for (uint32_t half = 0; half < 2; ++half) {
      uint32_t lo = now.lo[half];
      if (lo & kEntryLoValid) window.map_page(pair + half * 4096, ((lo & kEntryLoMask) >> 6) << 12);
      else window.unmap_page(pair + half * 4096);
    }
  }
}

}  // namespace sim
