// Scatter-gather tables, walks and copies.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/pagefault.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

void fill(u8* p, size_t n, u8 seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 7);
}

KTEST(scatterlist, alloc_table_limits_and_warns_once) {
  sg_table t;
  KASSERT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), 0);
  KEXPECT_EQ(t.nents, 256u);
  KEXPECT_EQ(t.orig_nents, 256u);
  KEXPECT_EQ(offset_in_page(t.sgl), 0u);
  KEXPECT_EQ(sg_nents(t.sgl), 256);
  KEXPECT(sg_is_last(&t.sgl[255]));
  KEXPECT(sg_next(&t.sgl[255]) == nullptr);
  sg_free_table(&t);
  KEXPECT(t.sgl == nullptr);
  KEXPECT_EQ(t.orig_nents, 0u);

  u64 before = ktest::log_mark();
  KEXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
  u64 after_first = ktest::log_mark();
  KEXPECT(t.sgl == nullptr && t.nents == 0 && t.orig_nents == 0);
  KEXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
  KEXPECT(after_first > before);                 // a warning the first time
  KEXPECT_EQ(ktest::log_mark(), after_first);  // and only then
  KEXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

KTEST(scatterlist, table_from_pages_one_entry_per_run) {
  page* pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(13), pfn_to_page(14)};
  sg_table t;
  KASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 16000, GFP_KERNEL), 0);
  KASSERT_EQ(t.nents, 2u);
  KEXPECT_EQ(page_to_pfn(sg_page(&t.sgl[0])), 10u);
  KEXPECT_EQ(t.sgl[0].offset, 100u);
  KEXPECT_EQ(t.sgl[0].length, 8092u);
  KEXPECT_EQ(page_to_pfn(sg_page(&t.sgl[1])), 13u);
  KEXPECT_EQ(t.sgl[1].offset, 0u);
  KEXPECT_EQ(t.sgl[1].length, 7908u);
  sg_free_table(&t);
}

// Chain links are followed by the walk and by the release.
unsigned int freed_counts[4];
int frees;
void record_free(scatterlist*, unsigned int n) { freed_counts[frees++] = n; }

KTEST(scatterlist, chains_are_followed) {
  scatterlist a[3], b[3];
  sg_init_table(a, 3);
  sg_init_table(b, 3);
  a[2].page_link = to_kaddr(b) | SG_CHAIN_MARK;  // a's last entry links to b
  KEXPECT(sg_next(&a[1]) == &b[0]);
  KEXPECT_EQ(sg_nents(a), 5);

  sg_table t{a, 5, 5};
  frees = 0;
  __sg_free_table(&t, 3, record_free);
  KEXPECT_EQ(frees, 2);
  KEXPECT_EQ(freed_counts[0], 3u);
  KEXPECT_EQ(freed_counts[1], 3u);
  KEXPECT(t.sgl == nullptr);
}

// Three pieces: one inside a page, one across a page boundary, one whole page.
struct three_pieces {
  unsigned long pages = __get_free_pages(GFP_KERNEL, 2);
  scatterlist sg[3];
  size_t total = 100 + 300 + 4096;

  three_pieces() {
    u8* base = reinterpret_cast<u8*>(pages);
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], base + 20, 100);
    sg_set_buf(&sg[1], base + 4000, 300);
    sg_set_buf(&sg[2], base + 2 * PAGE_SIZE, 4096);
  }
  ~three_pieces() { free_pages(pages, 2); }
};

KTEST(scatterlist, copies_round_trip_and_stop_at_either_end) {
  three_pieces l;
  KASSERT(l.pages != 0);
  // Static: the two would not fit the board's 8 KB kernel stack.
  static u8 in[4600], out[4600];
  fill(in, sizeof(in), 3);
  KEXPECT_EQ(sg_copy_from_buffer(l.sg, 3, in, sizeof(in)), l.total);  // list shorter than buffer
  memset(out, 0, sizeof(out));
  KEXPECT_EQ(sg_copy_to_buffer(l.sg, 3, out, sizeof(out)), l.total);
  KEXPECT_EQ(memcmp(in, out, l.total), 0);
  const u8* base = reinterpret_cast<const u8*>(l.pages);
  KEXPECT_EQ(memcmp(base + 4000, in + 100, 300), 0);  // across the page boundary

  // A buffer shorter than the list fills only its own length.
  memset(out, 0xee, sizeof(out));
  KEXPECT_EQ(sg_copy_to_buffer(l.sg, 3, out, 250), 250u);
  KEXPECT_EQ(memcmp(out, in, 250), 0);
  KEXPECT_EQ(out[250], 0xee);
  // Only the entries counted are walked.
  KEXPECT_EQ(sg_copy_to_buffer(l.sg, 1, out, sizeof(out)), 100u);
}

KTEST(scatterlist, mapping_iterator_pieces_and_misuse) {
  three_pieces l;
  KASSERT(l.pages != 0);
  sg_mapping_iter it;
  sg_miter_start(&it, l.sg, 3, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
  size_t lengths[5] = {}, n = 0;
  while (sg_miter_next(&it) && n < 5) {
    KEXPECT(pagefault_disabled());
    lengths[n++] = it.length;
  }
  sg_miter_stop(&it);
  KEXPECT(!pagefault_disabled());
  KEXPECT_EQ(n, 4u);  // the middle piece is mapped one page at a time
  KEXPECT_EQ(lengths[0], 100u);
  KEXPECT_EQ(lengths[1], 96u);
  KEXPECT_EQ(lengths[2], 204u);
  KEXPECT_EQ(lengths[3], 4096u);

  // Taking part of a piece leaves the rest for the next step.
  sg_miter_start(&it, l.sg, 3, SG_MITER_TO_SG);
  KASSERT(sg_miter_next(&it));
  it.consumed = 30;
  KASSERT(sg_miter_next(&it));
  KEXPECT_EQ(it.length, 70u);
  KEXPECT(it.addr == reinterpret_cast<u8*>(l.pages) + 50);

  // Claiming more than was offered warns and does not run past the piece.
  u64 before = ktest::log_mark();
  it.consumed = 1000;
  KASSERT(sg_miter_next(&it));
  KEXPECT(ktest::log_mark() > before);
  KEXPECT_EQ(it.length, 96u);
  sg_miter_stop(&it);

  before = ktest::log_mark();
  sg_miter_start(&it, l.sg, 3, 0);  // no direction
  KEXPECT(ktest::log_mark() > before);
}

}  // namespace
}  // namespace zelvo
