// The page pool shared by the page allocator and the heap.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 POOL_PAGES = 4096;
inline constexpr u32 POOL_MAX_ORDER = 5;

// A run of npages pages whose index is a multiple of align_pages, or null.
u8* pool_alloc_run(u32 npages, u32 align_pages, gfp_t gfp_mask);
// The pages of the run that starts at p (a bug when none does).
u32 pool_run_pages(const void* p);
void pool_free_run(void* p);
// Marks the bytes of the run past used_bytes unusable for the sanitizers.
void pool_poison_tail(void* p, size_t used_bytes);
// Pages of the pool not in any run.
u32 pool_free_pages();

}  // namespace zelvo
