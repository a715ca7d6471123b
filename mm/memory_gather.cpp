// Batched freeing of unmapped pages: a tear-down gathers the pages whose
// entries it cleared and frees them only after the TLB flush, so that no
// CPU can reach a freed page through a stale entry. A page that was the last
// mapping of a swap-cache page leaves the cache too, freeing its slot.
#include <zelvo/cpumask.h>
#include <zelvo/swapfile.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

// An extra batch fills one page: its header, then page pointers.
constexpr u32 MAX_GATHER_BATCH = static_cast<u32>((PAGE_SIZE - sizeof(mmu_gather_batch)) / sizeof(page*));

bool one_cpu_possible() {
  int n = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) n += cpu_possible(cpu);
  return n == 1;
}

bool tlb_next_batch(mmu_gather* tlb) {
  mmu_gather_batch* batch = tlb->active;
  if (batch->next) {
    tlb->active = batch->next;
    return true;
  }
  if (tlb->batch_count == MAX_GATHER_BATCH_COUNT) return false;
  unsigned long addr = __get_free_pages(__GFP_NOWARN, 0);
  if (!addr) return false;
  tlb->batch_count++;
  batch = reinterpret_cast<mmu_gather_batch*>(addr);
  batch->next = nullptr;
  batch->nr = 0;
  batch->max = MAX_GATHER_BATCH;
  batch->pages = reinterpret_cast<page**>(batch + 1);
  tlb->active->next = batch;
  tlb->active = batch;
  return true;
}

}  // namespace

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, bool fullmm) {
  tlb->mm = mm;
  tlb->start = 0xffffffffu;
  tlb->end = 0;
  tlb->need_flush = false;
  tlb->fullmm = fullmm;
  tlb->fast_mode = one_cpu_possible();
  tlb->local.next = nullptr;
  tlb->local.nr = 0;
  tlb->local.max = MMU_GATHER_BUNDLE;
  tlb->local.pages = tlb->local_pages;
  tlb->active = &tlb->local;
  tlb->batch_count = 0;
}

int __tlb_remove_page(mmu_gather* tlb, page* pg) {
  if (tlb->fast_mode) {
    free_page_and_swap_cache(pg);
    return 1;
  }
  mmu_gather_batch* batch = tlb->active;
  batch->pages[batch->nr++] = pg;
  if (batch->nr == batch->max) {
    if (!tlb_next_batch(tlb)) return 0;
    batch = tlb->active;
  }
  return static_cast<int>(batch->max - batch->nr);
}

void tlb_flush_mmu(mmu_gather* tlb) {
  if (!tlb->need_flush) return;
  tlb->need_flush = false;
  flush_tlb_mm(tlb->mm);
  if (tlb->fast_mode) return;
  for (mmu_gather_batch* batch = &tlb->local; batch; batch = batch->next) {
    free_pages_and_swap_cache(batch->pages, static_cast<int>(batch->nr));
    batch->nr = 0;
  }
  tlb->active = &tlb->local;
}

void tlb_finish_mmu(mmu_gather* tlb, u32 start, u32 end) {
  tlb->start = start;
  tlb->end = end;
  tlb_flush_mmu(tlb);
  mmu_gather_batch* next;
  for (mmu_gather_batch* batch = tlb->local.next; batch; batch = next) {
    next = batch->next;
    free_page(reinterpret_cast<unsigned long>(batch));
  }
  tlb->local.next = nullptr;
}

}  // namespace zelvo
