// Scatter-gather entries, tables and their walk.
#include <zelvo/errno.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

void sg_init_table(scatterlist* sgl, unsigned int nents) {
  if (!nents) return;
  memset(sgl, 0, sizeof(*sgl) * nents);
  sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_buf(sg, buf, buflen);
}

scatterlist* sg_next(scatterlist* sg) {
  if (sg_is_last(sg)) return nullptr;
  ++sg;
  if (sg_is_chain(sg)) sg = sg_chain_ptr(sg);
  return sg;
}

int sg_nents(scatterlist* sg) {
  int n = 0;
  for (; sg; sg = sg_next(sg)) ++n;
  return n;
}

// Arrays are never chained on this platform, so the last entry is at the
// end of the one array.
scatterlist* sg_last(scatterlist* sgl, unsigned int nents) { return &sgl[nents - 1]; }

namespace {

// One page for a full array, the heap for any other size.
scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp_mask) {
  if (nents == SG_MAX_SINGLE_ALLOC) return reinterpret_cast<scatterlist*>(__get_free_page(gfp_mask));
  return static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), gfp_mask));
}

void sg_kfree(scatterlist* sg, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC) free_page(reinterpret_cast<unsigned long>(sg));
  else kfree(sg);
}

}  // namespace

int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask, sg_alloc_fn alloc_fn) {
  *table = {};
  if (nents == 0) return -EINVAL;  // a list has at least one entry
  if (WARN_ON_ONCE(nents > max_ents)) return -EINVAL;
  scatterlist* sg = alloc_fn(nents, gfp_mask);
  if (!sg) return -ENOMEM;
  sg_init_table(sg, nents);
  table->nents = table->orig_nents = nents;
  table->sgl = sg;
  return 0;
}

int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp_mask) {
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp_mask, sg_kmalloc);
  if (ret) __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
  return ret;
}

void __sg_free_table(sg_table* table, unsigned int max_ents, sg_free_fn free_fn) {
  scatterlist* sgl = table->sgl;
  if (!sgl) return;
  while (table->orig_nents) {
    unsigned int count = table->orig_nents;
    scatterlist* next = nullptr;
    if (count > max_ents) {
      // A full array whose last entry links to the next one.
      next = sg_chain_ptr(&sgl[max_ents - 1]);
      count = max_ents;
      table->orig_nents -= max_ents - 1;
    } else {
      table->orig_nents = 0;
    }
    free_fn(sgl, count);
    sgl = next;
  }
  table->sgl = nullptr;
}

void sg_free_table(sg_table* table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree); }

int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask) {
  if (!n_pages) return -EINVAL;
  auto follows = [&](unsigned int i) { return page_to_pfn(pages[i]) == page_to_pfn(pages[i - 1]) + 1; };
  unsigned int chunks = 1;
  for (unsigned int i = 1; i < n_pages; ++i)
    if (!follows(i)) ++chunks;
  int ret = sg_alloc_table(sgt, chunks, gfp_mask);
  if (ret) return ret;

  unsigned int cur = 0;
  for (scatterlist* s = sgt->sgl; s; s = sg_next(s)) {
    unsigned int end = cur + 1;
    while (end < n_pages && follows(end)) ++end;
    unsigned long chunk_size = static_cast<unsigned long>(end - cur) * PAGE_SIZE - offset;
    unsigned long len = size < chunk_size ? size : chunk_size;
    sg_set_page(s, pages[cur], static_cast<unsigned int>(len), offset);
    size -= len;  // never below 0: a short size leaves later entries empty
    offset = 0;
    cur = end;
  }
  return 0;
}

}  // namespace zelvo
