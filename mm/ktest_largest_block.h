// A free block of the largest order for the tests that ask the allocator for
// one. There is no compaction: the pages earlier tests leave in use by
// design (the caches' kept slabs and objects, the swap cache's tree nodes,
// the page sets) end up spread over the whole RAM after a run under memory
// pressure, and then no block of the largest order is free however much
// memory is. Such a block is set aside as test memory comes up, and handed
// to the allocator around the tests that need it.
#pragma once

namespace zelvo::ktest {

// At set-up, before the first test.
void set_largest_block_aside();

// The block set aside goes back to the allocator for body; after it, a
// block of the largest order is set aside again, which fails the test when
// body kept the one it took.
void free_largest_block();
void take_largest_block_back();

template <typename Body> void with_largest_block_free(Body body) {
  free_largest_block();
  body();
  take_largest_block_back();
}

}  // namespace zelvo::ktest
