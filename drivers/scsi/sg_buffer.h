// Data buffers of the SCSI generic driver: pieces of 2^order pages, built
// for a descriptor's reserve or for one request, and walked when data are
// copied out or a mapped page is looked up.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct page;

struct sg_scatter_hold {
  u16 k_use_sg;     // pieces in use
  u32 sglist_len;   // bytes of the page-pointer array
  u32 bufflen;      // bytes the buffer carries
  page** pages;     // the first page of every piece
  int page_order;   // each piece is 4096 << page_order bytes
  bool dio_in_use;  // the data go through the user's own pages
};

// The "scatter_elem_sz" parameter: the preferred size of one piece.
extern int sg_scatter_elem_sz;

inline u32 sg_piece_len(const sg_scatter_hold* schp) { return 4096u << schp->page_order; }

// Builds a buffer of at least n bytes (rounded up to 512) from at most
// tablesize pieces: 0, -EFAULT for a negative n, or -ENOMEM. What was
// built stays in the hold either way; sg_remove_scat frees it.
int sg_build_indirect(sg_scatter_hold* schp, int n, u32 tablesize, bool low_dma);
void sg_remove_scat(sg_scatter_hold* schp);

// A reserve buffer of about size bytes, halved after each failure down to
// 4096; an empty hold when even that fails.
void sg_build_reserve(sg_scatter_hold* schp, int size, u32 tablesize, bool low_dma);

// The page at byte offset off of the buffer, or null past its end.
page* sg_hold_page(const sg_scatter_hold* schp, u32 off);

// Copies the first len bytes of the buffer to the user: 0 or -EFAULT.
int sg_hold_to_user(const sg_scatter_hold* schp, u32 uaddr, u32 len);

}  // namespace zelvo
