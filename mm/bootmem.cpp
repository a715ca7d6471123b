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

u32 min_low_pfn, max_low_pfn, max_pfn;

namespace {
u64 freed_bytes;
}  // namespace

// The allocator keeps serving from its reserve in the image; the memory map
// handed to it is only accounted for.
u32 init_bootmem_node(pglist_data* pgdat, u32 mapstart, u32 start, u32 end) {
  pgdat->node_start_pfn = start;
  pgdat->node_spanned_pages = end - start;
  pgdat->bootmem_map_pfn = mapstart;
  u32 bytes = (end - start + 7) / 8;
  return (bytes + sizeof(u32) - 1) & ~static_cast<u32>(sizeof(u32) - 1);
}

void free_bootmem(u32, u32 size) { freed_bytes += size; }

int reserve_bootmem(u32, u32, int) { return 0; }

u64 bootmem_free_bytes() { return freed_bytes; }

}  // namespace zelvo
