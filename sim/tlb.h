// The software-refilled TLB of one hardware thread.
//
// Each entry maps an aligned pair of virtual pages (even and odd) for one
// ASID or, with G set, for all. Page sizes run from 4 KB to 256 MB. Each
// thread has its own array: the kernel hands out ASIDs per CPU, so two
// address spaces on the two threads may hold the same ASID at once, and a
// shared array would let one of them hit the other's entries.
#pragma once

#include <cstdint>

namespace sim {

struct TlbEntry {
  uint32_t page_mask = 0;  // PageMask as written (bits 28..13)
  uint32_t entry_hi = 0;   // VPN2 (bits 31..13) and ASID (bits 7..0)
  uint32_t lo[2] = {};     // EntryLo0/1 without G (PFN, C, D, V)
  bool global = false;

  // Address bits compared with VPN2 (page offset and even/odd bit cleared).
  uint32_t vpn_mask() const { return ~(page_mask | 0x1fffu); }
  // Offset bits within one page of the pair.
  uint32_t offset_mask() const { return (page_mask >> 1) | 0xfffu; }
};

inline constexpr uint32_t kEntryLoValid = 1u << 1;
inline constexpr uint32_t kEntryLoDirty = 1u << 2;
inline constexpr uint32_t kEntryLoGlobal = 1u << 0;
inline constexpr uint32_t kEntryLoMask = 0x3fffffffu;
inline constexpr uint32_t kEntryHiMask = 0xffffe0ffu;
inline constexpr uint32_t kPageMaskMask = 0x1fffe000u;
inline constexpr uint32_t kIndexProbeFailed = 1u << 31;

class Tlb {
 public:
  static constexpr int kEntries = 32;

  Tlb() { reset(); }
  // Every entry at a distinct unmapped address, so that none can match.
  void reset();

  struct Match {
    int index = -1;       // -1: no entry maps the address
    bool valid = false;
    bool dirty = false;
    uint64_t phys = 0;    // physical address (36 bits)
  };
  // Looks up a virtual address (kuseg or kseg2/3) for an ASID.
  Match lookup(uint32_t vaddr, uint8_t asid) const;

  // The index of the entry whose pair EntryHi names, or -1.
  int probe(uint32_t entry_hi) const;
  // Whether writing e at index would give an address two matching entries.
  bool conflicts(const TlbEntry& e, int index) const;

  const TlbEntry& entry(int i) const { return entries_[i & (kEntries - 1)]; }
  void write(int i, const TlbEntry& e);

  // Bumped on every write, so that cached translations can be dropped.
  uint64_t generation() const { return generation_; }

 private:
  TlbEntry entries_[kEntries];
  uint64_t generation_ = 0;
};

}  // namespace sim
