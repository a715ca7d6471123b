// The boot-time allocator. Until the memory map is handed to it, it serves
// the few start-up allocations (the command-line copies, a larger log
// buffer) from one reserve in the image; nothing is ever freed.
#include <zelvo/bootmem.h>
#include <zelvo/kseg0.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr size_t BOOTMEM_RESERVE = 256 * 1024;
struct bootmem_reserve {
  u8 bytes[BOOTMEM_RESERVE];
};
KSEG0_OBJECT_ALIGNED(bootmem_reserve, reserve, 4096);
size_t reserve_used;

}  // namespace

void* __alloc_bootmem_nopanic(size_t size, size_t align, u32 goal) {
  if (!align) align = 1;
  size_t start = (reserve_used + align - 1) & ~(align - 1);
  if (start > BOOTMEM_RESERVE || size > BOOTMEM_RESERVE - start) return nullptr;
  reserve_used = start + size;
  u8* p = reserve->bytes + start;
  memset(p, 0, size);
  return p;
}

void* __alloc_bootmem(size_t size, size_t align, u32 goal) {
  void* p = __alloc_bootmem_nopanic(size, align, goal);
  if (!p) panic("Out of memory");
  return p;
}

}  // namespace zelvo
