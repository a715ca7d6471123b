#include "tlb.h"

namespace sim {

namespace {

// Entries whose VPN2 lies in kseg0/kseg1 are never looked up; the kernel
// parks removed entries there.
bool unmapped_vpn(uint32_t entry_hi) { return entry_hi >= 0x80000000u && entry_hi < 0xC0000000u; }

bool same_space(const TlbEntry& a, const TlbEntry& b) {
  return a.global || b.global || (a.entry_hi & 0xff) == (b.entry_hi & 0xff);
}

}  // namespace

void Tlb::reset() {
  for (int i = 0; i < kEntries; ++i) entries_[i] = TlbEntry{0, 0x80000000u + (uint32_t(i) << 13), {0, 0}, false};
  ++generation_;
}

Tlb::Match Tlb::lookup(uint32_t vaddr, uint8_t asid) const {
  for (int i = 0; i < kEntries; ++i) {
    const TlbEntry& e = entries_[i];
    uint32_t mask = e.vpn_mask();
    if (((vaddr ^ e.entry_hi) & mask) != 0) continue;
    if (!e.global && (e.entry_hi & 0xff) != asid) continue;
    if (unmapped_vpn(e.entry_hi)) continue;
    uint32_t off = e.offset_mask();
    uint32_t lo = e.lo[(vaddr & (off + 1)) ? 1 : 0];
    Match m;
    m.index = i;
    m.valid = lo & kEntryLoValid;
    m.dirty = lo & kEntryLoDirty;
    uint64_t frame = uint64_t{lo >> 6} << 12;
    m.phys = (frame & ~uint64_t{off}) | (vaddr & off);
    return m;
  }
  return Match{};
}

int Tlb::probe(uint32_t entry_hi) const {
  uint8_t asid = entry_hi & 0xff;
  for (int i = 0; i < kEntries; ++i) {
    const TlbEntry& e = entries_[i];
    if (((entry_hi ^ e.entry_hi) & e.vpn_mask()) != 0) continue;
    if (!e.global && (e.entry_hi & 0xff) != asid) continue;
    return i;
  }
  return -1;
}

bool Tlb::conflicts(const TlbEntry& e, int index) const {
  if (unmapped_vpn(e.entry_hi)) return false;
  for (int i = 0; i < kEntries; ++i) {
    if (i == (index & (kEntries - 1))) continue;
    const TlbEntry& o = entries_[i];
    if (unmapped_vpn(o.entry_hi) || !same_space(e, o)) continue;
    // The larger of the two pairs decides whether their ranges meet.
    uint32_t mask = e.vpn_mask() & o.vpn_mask();
    if (((e.entry_hi ^ o.entry_hi) & mask) == 0) return true;
  }
  return false;
}

void Tlb::write(int i, const TlbEntry& e) {
  entries_[i & (kEntries - 1)] = e;
  ++generation_;
}

}  // namespace sim
