#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SIM_ASAN 1
#endif
#endif

namespace sim {

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

constexpr uint64_t kWindowSize = 1ull << 32;

}  // namespace

Ram::Ram(uint64_t size) : size_(size) {
  fd_ = memfd_create("zelvo-ram", 0);
  if (fd_ < 0) die("sim: memfd_create");
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) die("sim: ftruncate");
  void* v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (v == MAP_FAILED) die("sim: mmap ram");
  view_ = static_cast<uint8_t*>(v);
}

Ram::~Ram() {
  munmap(view_, size_);
  close(fd_);
}

uint8_t* Ram::phys(uint32_t phys, uint64_t len) {
  uint64_t end = uint64_t{phys} + len;
  if (end <= low_size()) return view_ + phys;
  if (phys >= kHighRamPhys && end - kHighRamPhys <= high_size())
    return view_ + low_size() + (phys - kHighRamPhys);
  return nullptr;
}

Window::Window(Ram& ram) : ram_(ram) {
  void* want = reinterpret_cast<void*>(kKwinBase);
  void* got = mmap(want, kWindowSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) die("sim: cannot reserve the kernel window");
  map_file(kKseg0, 0, ram.low_size());
  map_file(kKseg1, 0, ram.low_size());
}

Window::~Window() {
#ifdef SIM_ASAN
  // Kernel stacks and poisoned objects left marks in the shadow memory; the
  // next board maps fresh RAM at the same addresses.
  __asan_unpoison_memory_region(kwin(kKseg0), ram_.low_size());
  __asan_unpoison_memory_region(kwin(kKseg1), ram_.low_size());
  if (ram_.high_size()) {
    __asan_unpoison_memory_region(kwin(kKseg2), ram_.high_size());
    __asan_unpoison_memory_region(kwin(kKseg2 + 0x10000000), ram_.high_size());
  }
#endif
  munmap(reinterpret_cast<void*>(kKwinBase), kWindowSize);
}

void Window::map_high_ram() {
  if (!ram_.high_size()) return;
  map_file(kKseg2, ram_.low_size(), ram_.high_size());
  map_file(kKseg2 + 0x10000000, ram_.low_size(), ram_.high_size());
  high_mapped_ = true;
}

uint8_t* Window::direct(uint32_t phys, uint64_t len) {
#ifdef SIM_ASAN
  // The kernel's maps carry the sanitizer's marks of the kernel's objects,
  // which an access at a user address must not be judged by (a user page
  // may be one that also holds kernel objects); the RAM's view has none.
  return ram_.phys(phys, len);
#else
  uint64_t end = uint64_t{phys} + len;
  if (end <= ram_.low_size()) return kwin(kKseg0 + phys);
  if (high_mapped_ && phys >= kHighRamPhys && end - kHighRamPhys <= ram_.high_size())
    return kwin(kKseg2 + (phys - kHighRamPhys));
  return ram_.phys(phys, len);
#endif
}

void Window::map_page(uint32_t kaddr, uint32_t phys) {
  if (!ram_.phys(phys & ~0xFFFu, 4096)) {
    unmap_page(kaddr);
    return;
  }
  uint64_t offset = phys < kHighRamPhys ? phys : ram_.low_size() + (phys - kHighRamPhys);
  map_file(kaddr & ~0xFFFu, offset & ~0xFFFull, 4096);
#ifdef SIM_ASAN
  // The page's shadow belongs to its new contents.
  __asan_unpoison_memory_region(kwin(kaddr & ~0xFFFu), 4096);
#endif
}

void Window::unmap_page(uint32_t kaddr) {
  void* want = kwin(kaddr & ~0xFFFu);
  void* got = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (got != want) die("sim: unmap from the kernel window");
#ifdef SIM_ASAN
  __asan_unpoison_memory_region(want, 4096);
#endif
}

void Window::map_file(uint32_t kaddr, uint64_t offset, uint64_t len) {
  void* want = kwin(kaddr);
  void* got = mmap(want, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_.fd(), static_cast<off_t>(offset));
  if (got != want) die("sim: mmap into the kernel window");
}

}  // namespace sim
