// The copy buffers of the journal: which cache a block size takes (none
// for a page), shared by every journal of that size, and buffers aligned
// so that a block never straddles two pages.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {
namespace {

KTEST(jbd2_caches, block_sizes_take_their_copy_cache) {
  KASSERT_EQ(jbd2_journal_init_caches(), 0);
  static const struct {
    u32 size;
    int result;
    const char* cache;  // null: none
  } cases[] = {
      {512, 0, "jbd2_1k"},  {1024, 0, "jbd2_1k"},  {2048, 0, "jbd2_2k"},   {4096, 0, nullptr},
      {8192, 0, "jbd2_8k"}, {3000, 0, "jbd2_4k"},  {131072, 0, "jbd2_128k"}, {262144, -EINVAL, nullptr},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(jbd2_journal_create_slab(c.size), c.result);
    kmem_cache* made = jbd2_copy_cache(c.size);
    if (!c.cache) {
      KEXPECT(made == nullptr);
      continue;
    }
    KASSERT(made != nullptr);
    KEXPECT_STREQ(made->name, c.cache);
    // A second journal of the size shares the cache.
    KEXPECT_EQ(jbd2_journal_create_slab(c.size), 0);
    KEXPECT(jbd2_copy_cache(c.size) == made);
  }
}

KTEST(jbd2_caches, copy_buffers_are_aligned_to_their_size) {
  static const u32 sizes[] = {1024, 2048, 4096, 8192, 16384, 65536};
  for (u32 size : sizes) {
    KASSERT_EQ(jbd2_journal_create_slab(size), 0);
    // Several at once, so that a cache hands out more than its first slot.
    void* bufs[5];
    for (void*& b : bufs) {
      b = jbd2_alloc(size, GFP_KERNEL);
      KASSERT(b != nullptr);
      u32 align = size < PAGE_SIZE ? size : PAGE_SIZE;
      KEXPECT_EQ(reinterpret_cast<uintptr_t>(b) & (align - 1), 0u);
      memset(b, 0x5A, size);
    }
    for (void* b : bufs) jbd2_free(b, size);
  }
}

}  // namespace
}  // namespace zelvo
