// The kernel tests run with the memory manager up over test RAM.
#include <zelvo/ktest.h>

#include "ktest_largest_block.h"
#include "ktest_memory.h"

namespace zelvo::ktest {

namespace {

page* largest_block;

page* take_largest_block() { return alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, MAX_ORDER - 1); }

}  // namespace

void setup_memory() {
  bring_up_test_memory();
  set_largest_block_aside();
}

void set_largest_block_aside() { largest_block = take_largest_block(); }

void free_largest_block() {
  if (!largest_block) return;
  __free_pages(largest_block, MAX_ORDER - 1);
  largest_block = nullptr;
}

void take_largest_block_back() {
  // What the body freed page by page waits on this CPU's list, outside the
  // buddy block it belongs to.
  drain_local_pages(nullptr);
  largest_block = take_largest_block();
  KEXPECT(largest_block != nullptr);
}

}  // namespace zelvo::ktest
