// Buffers of the SCSI generic driver: pieces of 2^order pages allocated
// without sleeping, each order tried from the preferred piece size down to
// single pages, the reserve buffer that shrinks until it can be built, and
// the walks over the pieces.
#include "sg_buffer.h"

#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>
#include <asm/uaccess.h>

namespace zelvo {

int sg_scatter_elem_sz = 32768;
module_param_named_full("sg.scatter_elem_sz", scatter_elem_sz, sg_scatter_elem_sz, int, 0644);

namespace {

// The piece size last taken from the parameter: a change of the parameter
// is noticed by comparing with it.
int scatter_elem_sz_prev = 32768;

int load(const int* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
void store(int* v, int x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }

// The piece size to use now, taking a changed parameter (at least a page).
int current_piece_size() {
  int want = load(&sg_scatter_elem_sz);
  if (want == load(&scatter_elem_sz_prev)) return want;
  if (want < static_cast<int>(PAGE_SIZE)) {
    want = PAGE_SIZE;
    store(&sg_scatter_elem_sz, want);
  }
  store(&scatter_elem_sz_prev, want);
  return want;
}

// The smallest order whose block holds size bytes, below MAX_ORDER.
int order_for(int size) {
  int order = 0;
  while ((static_cast<u32>(PAGE_SIZE) << order) < static_cast<u32>(size) && order < static_cast<int>(MAX_ORDER) - 1)
    ++order;
  return order;
}

void free_pieces(page** pages, u32 count, int order) {
  for (u32 k = 0; k < count; ++k) {
    __free_pages(pages[k], static_cast<u32>(order));
    pages[k] = nullptr;
  }
}

}  // namespace

int sg_build_indirect(sg_scatter_hold* schp, int n, u32 tablesize, bool low_dma) {
  if (n < 0) return -EFAULT;
  if (n == 0) n = 1;
  u32 blk_size = (static_cast<u32>(n) + 511) & ~511u;
  u32 array_len = tablesize * sizeof(page*);
  auto* pages = static_cast<page**>(kzalloc(array_len, GFP_ATOMIC));
  if (!pages) return -ENOMEM;
  schp->pages = pages;
  schp->sglist_len = array_len;
  int piece = current_piece_size();
  gfp_t gfp = GFP_ATOMIC | __GFP_COMP | __GFP_NOWARN;
  if (low_dma) gfp |= __GFP_DMA;
  // A privileged caller sees the old contents; everyone else gets zeroes.
  if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) gfp |= __GFP_ZERO;
  for (int order = order_for(piece); order >= 0; --order) {
    u32 block = static_cast<u32>(PAGE_SIZE) << order;
    u32 k = 0;
    u32 rem = blk_size;
    bool failed = false;
    for (; rem > 0 && k < tablesize; ++k) {
      pages[k] = alloc_pages(gfp, static_cast<u32>(order));
      if (!pages[k]) {
        failed = true;
        break;
      }
      // A full piece came in a larger block: later pieces use the block.
      if (rem >= static_cast<u32>(piece) && block > static_cast<u32>(piece)) {
        piece = static_cast<int>(block);
        store(&sg_scatter_elem_sz, piece);
        store(&scatter_elem_sz_prev, piece);
      }
      rem = rem > block ? rem - block : 0;
    }
    if (failed) {
      free_pieces(pages, k, order);
      continue;
    }
    schp->page_order = order;
    schp->k_use_sg = static_cast<u16>(k);
    schp->bufflen = blk_size;
    return rem ? -ENOMEM : 0;
  }
  return -ENOMEM;
}

void sg_remove_scat(sg_scatter_hold* schp) {
  if (schp->pages && !schp->dio_in_use) free_pieces(schp->pages, schp->k_use_sg, schp->page_order);
  kfree(schp->pages);
  memset(schp, 0, sizeof *schp);
}

void sg_build_reserve(sg_scatter_hold* schp, int size, u32 tablesize, bool low_dma) {
  do {
    if (size < static_cast<int>(PAGE_SIZE)) size = PAGE_SIZE;
    if (sg_build_indirect(schp, size, tablesize, low_dma) == 0) return;
    sg_remove_scat(schp);
    size >>= 1;
  } while (size > static_cast<int>(PAGE_SIZE / 2));
}

page* sg_hold_page(const sg_scatter_hold* schp, u32 off) {
  if (off >= schp->bufflen || !schp->pages) return nullptr;
  u32 k = off / sg_piece_len(schp);
  if (k >= schp->k_use_sg) return nullptr;
  return schp->pages[k] + (off % sg_piece_len(schp)) / PAGE_SIZE;
}

int sg_hold_to_user(const sg_scatter_hold* schp, u32 uaddr, u32 len) {
  u32 piece = sg_piece_len(schp);
  for (u32 k = 0, done = 0; k < schp->k_use_sg && done < len; ++k) {
    u32 n = min(piece, len - done);
    if (copy_to_user(uaddr + done, page_address(schp->pages[k]), n)) return -EFAULT;
    done += n;
  }
  return 0;
}

}  // namespace zelvo
