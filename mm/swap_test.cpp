// The LRU lists: per-CPU batches of additions and moves, two-access
// activation, deactivation, and dropping the last reference of a listed page.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/mm_inline.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
unsigned long listed(int lru) { return zone_page_state_snapshot(normal_zone(), lru_counter(lru)); }
u32 event(vm_event_item item) {
  u32 ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  return ev[item];
}
bool on_list(page* pg, int lru) {
  for (list_head* l = normal_zone()->lruvec.lists[lru].next; l != &normal_zone()->lruvec.lists[lru]; l = l->next)
    if (l == &pg->lru) return true;
  return false;
}

// File pages on their way to the inactive file list, released at the end.
struct file_pages {
  static constexpr int N = 16;
  page* pg[N];
  int n;
  explicit file_pages(int count) : n(count) {
    for (int i = 0; i < n; ++i) pg[i] = alloc_page(GFP_KERNEL);
  }
  ~file_pages() {
    lru_add_drain();
    for (int i = 0; i < n; ++i) {
      pg[i]->flags &= ~((1u << PG_dirty) | (1u << PG_reclaim) | (1u << PG_referenced));
      pg[i]->_mapcount = -1;
      put_page(pg[i]);
    }
  }
};

KTEST(lru, additions_reach_the_list_when_the_batch_drains) {
  lru_add_drain();
  unsigned long before = listed(LRU_INACTIVE_FILE);
  {
    file_pages p(15);
    for (int i = 0; i < 14; ++i) lru_cache_add_file(p.pg[i]);
    KEXPECT(!PageLRU(p.pg[0]) && !PageLRU(p.pg[13]));
    KEXPECT_EQ(listed(LRU_INACTIVE_FILE), before);
    // The 15th drains the first 14.
    lru_cache_add_file(p.pg[14]);
    KEXPECT(PageLRU(p.pg[0]) && PageLRU(p.pg[13]) && !PageLRU(p.pg[14]));
    KEXPECT_EQ(listed(LRU_INACTIVE_FILE), before + 14);
    KEXPECT_EQ(page_count(p.pg[0]), 1);  // the batch's reference is gone
    lru_add_drain();
    KEXPECT(PageLRU(p.pg[14]));
    KEXPECT_EQ(normal_zone()->lruvec.lists[LRU_INACTIVE_FILE].next, &p.pg[14]->lru);
    KEXPECT_EQ(listed(LRU_INACTIVE_FILE), before + 15);
  }
  // The last put takes each page off its list.
  KEXPECT_EQ(listed(LRU_INACTIVE_FILE), before);
}

KTEST(lru, second_access_activates_a_listed_page_only) {
  file_pages p(2);
  lru_cache_add_file(p.pg[0]);
  lru_add_drain();
  lru_cache_add_file(p.pg[1]);  // still in this CPU's batch
  u32 activations = event(PGACTIVATE);
  for (int i = 0; i < 2; ++i) {
    mark_page_accessed(p.pg[i]);
    KEXPECT(test_page_flag(p.pg[i], PG_referenced));
    mark_page_accessed(p.pg[i]);
  }
  lru_add_drain();
  KEXPECT(test_page_flag(p.pg[0], PG_active) && on_list(p.pg[0], LRU_ACTIVE_FILE));
  KEXPECT(!test_page_flag(p.pg[0], PG_referenced));
  KEXPECT(!test_page_flag(p.pg[1], PG_active) && test_page_flag(p.pg[1], PG_referenced));
  KEXPECT_EQ(event(PGACTIVATE), activations + 1);
}

KTEST(lru, move_batches_drain_when_full) {
  file_pages p(14);
  for (int i = 0; i < 14; ++i) lru_cache_add_file(p.pg[i]);
  lru_add_drain();
  for (int i = 0; i < 13; ++i) activate_page(p.pg[i]);
  KEXPECT(!test_page_flag(p.pg[0], PG_active));
  activate_page(p.pg[13]);
  KEXPECT(test_page_flag(p.pg[0], PG_active) && test_page_flag(p.pg[13], PG_active));
}

KTEST(lru, deactivation_rotates_clean_pages_and_spares_mapped_ones) {
  file_pages p(3);
  page* clean = p.pg[0];
  page* dirty = p.pg[1];
  page* mapped = p.pg[2];
  page* three[] = {clean, dirty, mapped};
  for (page* pg : three) {
    set_page_flag(pg, PG_active);
    lru_cache_add_lru(pg, LRU_ACTIVE_FILE);
  }
  lru_add_drain();
  // lru_cache_add_lru queues for the list asked, clearing the flag.
  KEXPECT(on_list(clean, LRU_ACTIVE_FILE) && test_page_flag(clean, PG_active));
  set_page_flag(dirty, PG_dirty);
  mapped->_mapcount = 0;
  u32 rotated = event(PGROTATED), deactivated = event(PGDEACTIVATE);
  for (page* pg : three) deactivate_page(pg);
  lru_add_drain();
  list_head* inactive = &normal_zone()->lruvec.lists[LRU_INACTIVE_FILE];
  KEXPECT_EQ(inactive->prev, &clean->lru);  // the tail, reclaimed first
  KEXPECT_EQ(inactive->next, &dirty->lru);  // the head, rotated when written
  KEXPECT(test_page_flag(dirty, PG_reclaim) && !test_page_flag(clean, PG_reclaim));
  KEXPECT(on_list(mapped, LRU_ACTIVE_FILE));
  KEXPECT_EQ(event(PGROTATED), rotated + 1);
  KEXPECT_EQ(event(PGDEACTIVATE), deactivated + 2);
}

KTEST(lru, kernel_pages_are_pinned_only_as_whole_pages) {
  page* pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  page* out[2] = {};
  kvec whole_then_part[] = {{page_address(pg[0]), PAGE_SIZE}, {page_address(pg[1]), 100}};
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(get_kernel_pages(whole_then_part, 2, 0, out), 1);
  KEXPECT_EQ(out[0], pg[0]);
  KEXPECT_EQ(page_count(pg[0]), 2);
  KEXPECT(strstr(ktest::log_since(mark), "WARNING") != nullptr);
  KEXPECT_EQ(get_kernel_pages(&whole_then_part[1], 1, 0, out), 0);
  KEXPECT_EQ(page_count(pg[1]), 1);
  put_page(pg[0]);
  for (page* p : pg) __free_page(p);
}

// A compound block whose destructor counts its calls.
int compound_frees;
void counting_compound_dtor(page* head) {
  ++compound_frees;
  free_compound_page(head);
}

KTEST(lru, tail_references_pin_the_head_and_the_last_put_frees_the_block_once) {
  unsigned long free_before = zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES);
  page* head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
  KASSERT(head != nullptr);
  set_compound_page_dtor(head, counting_compound_dtor);
  compound_frees = 0;
  page* t1 = head + 1;
  page* t3 = head + 3;
  get_page(t1);
  get_page(t1);
  get_page(t3);
  // Tail pins count on the head and stay visible on each tail; a tail's
  // own count never moves.
  KEXPECT_EQ(page_count_raw(head), 4);
  KEXPECT_EQ(page_count(t3), 4);
  KEXPECT_EQ(t1->_mapcount, 1);
  KEXPECT_EQ(t3->_mapcount, 0);
  KEXPECT_EQ(head[2]._mapcount, -1);
  KEXPECT_EQ(page_count_raw(t1), 0);
  // The allocation's own reference goes first: the tail pins keep the block.
  put_page(head);
  KEXPECT_EQ(compound_frees, 0);
  page* rest[] = {t1, t3, t1};
  release_pages(rest, 2, 0);
  KEXPECT_EQ(compound_frees, 0);
  KEXPECT_EQ(page_count_raw(head), 1);
  KEXPECT_EQ(t1->_mapcount, 0);
  KEXPECT_EQ(t3->_mapcount, -1);
  release_pages(&rest[2], 1, 0);
  KEXPECT_EQ(compound_frees, 1);
  // Freed whole: every frame passed the free checks.
  KEXPECT_EQ(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES), free_before);
}

KTEST(lru, a_tail_of_a_dying_head_is_not_pinned_through_it) {
  page* head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
  KASSERT(head != nullptr);
  page* tail = head + 1;
  struct {
    s32 head_count;
    bool pinned;
  } cases[] = {{1, true}, {0, false}};
  for (auto& c : cases) {
    set_page_count(head, c.head_count);
    KEXPECT_EQ(__get_page_tail(tail), c.pinned);
    KEXPECT_EQ(page_count_raw(head), c.pinned ? c.head_count + 1 : c.head_count);
    KEXPECT_EQ(tail->_mapcount, c.pinned ? 0 : -1);
    if (c.pinned) put_page(tail);
    KEXPECT_EQ(page_count_raw(head), c.head_count);
  }
  set_page_count(head, 1);
  put_page(head);
}

KTEST(lru, swap_read_ahead_cluster_follows_memory_size) {
  unsigned long saved = totalram_pages;
  struct {
    unsigned long pages;
    int cluster;
  } cases[] = {{4095, 2}, {4096, 3}};
  for (auto& c : cases) {
    totalram_pages = c.pages;
    swap_setup();
    KEXPECT_EQ(page_cluster, c.cluster);
  }
  totalram_pages = saved;
  swap_setup();
}

}  // namespace
}  // namespace zelvo
