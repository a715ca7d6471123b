// The general allocator, for now: objects are cut from one fixed pool in the
// image and never reused. It stands until the page and slab allocators
// exist; it takes no lock, as only the boot CPU runs.
#include <zelvo/kseg0.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

namespace {

constexpr size_t pool_size = 256 * 1024;
constexpr size_t object_align = 8;

struct pool {
  u8 bytes[pool_size];
};

KSEG0_OBJECT_ALIGNED(pool, kmalloc_pool, object_align);
size_t pool_used;

// Each object is preceded by its size, so that kfree knows what to retire.
struct object_header {
  size_t size;
  size_t pad;
};
static_assert(sizeof(object_header) % object_align == 0);

}  // namespace

void* __kmalloc(size_t size, gfp_t flags) {
  size_t need = sizeof(object_header) + ((size + object_align - 1) & ~(object_align - 1));
  if (size > pool_size || need > pool_size - pool_used) return nullptr;
  u8* at = kmalloc_pool->bytes + pool_used;
  pool_used += need;
  auto* header = reinterpret_cast<object_header*>(at);
  header->size = size;
  void* object = at + sizeof(object_header);
  if (flags & __GFP_ZERO) memset(object, 0, size);
  return object;
}

void kfree(const void* p) {
  if (!p) return;
#ifdef ZELVO_HOSTED
  auto* header = reinterpret_cast<const object_header*>(static_cast<const u8*>(p) - sizeof(object_header));
  // Freed objects stay unusable, so that the sanitizers catch late uses.
  zs_poison(to_kaddr(header), static_cast<u32>(sizeof(object_header) + header->size));
#endif
}

}  // namespace zelvo
