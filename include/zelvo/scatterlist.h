// Scatter-gather lists: a buffer made of pieces of pages, one entry per
// piece, handed to hardware or walked piece by piece.
#pragma once

#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/types.h>

namespace zelvo {

// One entry: four 32-bit words on every build. page_link is the kernel
// address of the piece's first page record, with the chain mark (bit 0: the
// entry links to the next entry array and carries no data) and the end mark
// (bit 1: the last entry of the list).
struct scatterlist {
  u32 page_link;
  u32 offset;
  u32 length;
  u32 dma_address;
};
static_assert(sizeof(scatterlist) == 16);

inline constexpr u32 SG_CHAIN_MARK = 0x01;
inline constexpr u32 SG_END_MARK = 0x02;
inline constexpr u32 SG_MARKS = SG_CHAIN_MARK | SG_END_MARK;

// Entries in one array: one page of them.
inline constexpr unsigned int SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist);

struct sg_table {
  scatterlist* sgl;
  unsigned int nents;
  unsigned int orig_nents;
};

inline bool sg_is_chain(const scatterlist* sg) { return sg->page_link & SG_CHAIN_MARK; }
inline bool sg_is_last(const scatterlist* sg) { return sg->page_link & SG_END_MARK; }
inline scatterlist* sg_chain_ptr(const scatterlist* sg) { return from_kaddr<scatterlist>(sg->page_link & ~SG_MARKS); }
inline page* sg_page(const scatterlist* sg) { return from_kaddr<page>(sg->page_link & ~SG_MARKS); }

// Stores a page pointer, keeping the entry's marks.
inline void sg_assign_page(scatterlist* sg, page* pg) {
  u32 k = to_kaddr(pg);
  BUG_ON(k & SG_MARKS);
  sg->page_link = (sg->page_link & SG_MARKS) | k;
}
inline void sg_set_page(scatterlist* sg, page* pg, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, pg);
  sg->offset = offset;
  sg->length = len;
}
inline void sg_set_buf(scatterlist* sg, const void* buf, unsigned int len) {
  sg_set_page(sg, virt_to_page(buf), len, offset_in_page(buf));
}
inline void sg_mark_end(scatterlist* sg) {
  sg->page_link |= SG_END_MARK;
  sg->page_link &= ~SG_CHAIN_MARK;
}
inline void* sg_virt(const scatterlist* sg) { return static_cast<u8*>(page_address(sg_page(sg))) + sg->offset; }

void sg_init_table(scatterlist* sgl, unsigned int nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen);
scatterlist* sg_next(scatterlist* sg);
int sg_nents(scatterlist* sg);
scatterlist* sg_last(scatterlist* sgl, unsigned int nents);

using sg_alloc_fn = scatterlist* (*)(unsigned int nents, gfp_t gfp_mask);
using sg_free_fn = void (*)(scatterlist* sgl, unsigned int nents);

int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask, sg_alloc_fn alloc_fn);
int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp_mask);
int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask);
void __sg_free_table(sg_table* table, unsigned int max_ents, sg_free_fn free_fn);
void sg_free_table(sg_table* table);

// Walks the pages of a list.
struct sg_page_iter {
  page* page;
  scatterlist* sg;
  unsigned int sg_pgoffset;  // page index within the entry
  unsigned int __nents;      // entries left
  int __pg_advance;          // pages to step next time
};

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter* piter);

// Visits a list piece by piece at kernel addresses, at most a page at a time.
inline constexpr unsigned int SG_MITER_ATOMIC = 1;   // page faults disabled while mapped
inline constexpr unsigned int SG_MITER_TO_SG = 2;    // data will be written into the list
inline constexpr unsigned int SG_MITER_FROM_SG = 4;  // data will be read from the list

struct sg_mapping_iter {
  page* page;
  void* addr;
  size_t length;    // bytes available at addr
  size_t consumed;  // bytes taken; lowered by the user when it took less
  sg_page_iter piter;
  unsigned int __offset;     // byte offset in the current page
  unsigned int __remaining;  // bytes left in the current page
  unsigned int __flags;
};

void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags);
bool sg_miter_next(sg_mapping_iter* miter);
void sg_miter_stop(sg_mapping_iter* miter);

// Copies between a list and a linear buffer; returns the bytes copied.
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);

}  // namespace zelvo
