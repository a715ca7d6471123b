// Simulated RAM and the kernel window.
//
// RAM is one memory file. The host process reserves a 4 GiB window at a fixed
// address; kernel address A is host address kKwinBase + A. Physical 0-256 MB
// is mapped at 0x80000000 (cached) and 0xA0000000 (uncached); DRAM above
// 256 MB (physical 0x20000000 up) at 0xC0000000 and 0xD0000000 once the
// kernel's wired entry asks for it. Everything else in the window stays
// inaccessible, so that a stray dereference faults at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelvo/seam.h>

namespace sim {

inline constexpr uint64_t kKwinBase = ZS_KWIN_BASE;
inline constexpr uint32_t kLowRamLimit = 0x10000000;   // 256 MB
inline constexpr uint32_t kHighRamPhys = 0x20000000;
inline constexpr uint32_t kKseg0 = 0x80000000;
inline constexpr uint32_t kKseg1 = 0xA0000000;
inline constexpr uint32_t kKseg2 = 0xC0000000;

// Host pointer of a kernel address.
inline uint8_t* kwin(uint32_t kaddr) { return reinterpret_cast<uint8_t*>(kKwinBase + kaddr); }

class Ram {
 public:
  explicit Ram(uint64_t size);
  ~Ram();
  Ram(const Ram&) = delete;
  Ram& operator=(const Ram&) = delete;

  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  uint64_t low_size() const { return size_ < kLowRamLimit ? size_ : kLowRamLimit; }
  uint64_t high_size() const { return size_ - low_size(); }

  // Host pointer of [phys, phys + len) when all of it is RAM, else null.
  uint8_t* phys(uint32_t phys, uint64_t len);

 private:
  uint64_t size_;
  int fd_ = -1;
  uint8_t* view_ = nullptr;  // the whole file, for the board's own accesses
};

class Window {
 public:
  explicit Window(Ram& ram);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Maps DRAM above 256 MB at 0xC0000000 and 0xD0000000 (the wired entry).
  void map_high_ram();
  // Host pointer of [phys, phys + len) through the kernel's cached direct
  // map (KSEG0, or 0xC0000000 once high RAM is mapped there), else through
  // the RAM's own view; null when not all of it is RAM. Bulk moves that
  // the kernel's native code also makes to the same pages use this one:
  // each host mapping of a page costs the host its own first touch, which
  // can be far dearer than the copy.
  uint8_t* direct(uint32_t phys, uint64_t len);
  // Maps the 4 KB page at kaddr onto the RAM frame at phys, or leaves it
  // inaccessible when phys is no RAM; unmap_page always does the latter.
  void map_page(uint32_t kaddr, uint32_t phys);
  void unmap_page(uint32_t kaddr);

 private:
  void map_file(uint32_t kaddr, uint64_t offset, uint64_t len);

  Ram& ram_;
  bool high_mapped_ = false;
};

}  // namespace sim
