// Walking a scatter list page by page, to copy bytes between a linear
// buffer and the pages.
#include "internal.h"

#include <asm/cacheflush.h>
#include <zelvo/mm.h>
#include <zelvo/pagefault.h>

namespace zelvo {

namespace {

page* scatterwalk_page(const scatter_walk* walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

// Data written through the kernel mapping must reach other mappings of
// the page; slab pages have none.
void scatterwalk_flush(const scatter_walk* walk) {
  page* pg = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
  if (!PageSlab(pg) && flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
}

void scatterwalk_pagedone(scatter_walk* walk, int out, int more) {
  if (out) scatterwalk_flush(walk);
  if (!more) return;
  walk->offset = (walk->offset + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  if (walk->offset >= walk->sg->offset + walk->sg->length) scatterwalk_start(walk, sg_next(walk->sg));
}

}  // namespace

void scatterwalk_start(scatter_walk* walk, scatterlist* sg) {
  walk->sg = sg;
  walk->offset = sg->offset;
}

unsigned int scatterwalk_pagelen(const scatter_walk* walk) {
  unsigned int in_entry = walk->sg->offset + walk->sg->length - walk->offset;
  unsigned int in_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
  return in_entry < in_page ? in_entry : in_page;
}

// No high memory: a page's direct mapping is all there is to map.
void* scatterwalk_map(scatter_walk* walk) {
  pagefault_disable();
  return static_cast<u8*>(page_address(scatterwalk_page(walk))) + (walk->offset & (PAGE_SIZE - 1));
}

void scatterwalk_unmap(void* vaddr) { pagefault_enable(); }

void scatterwalk_done(scatter_walk* walk, int out, int more) {
  if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more) scatterwalk_pagedone(walk, out, more);
}

void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out) {
  auto* p = static_cast<u8*>(buf);
  for (;;) {
    unsigned int len_this_page = scatterwalk_pagelen(walk);
    if (len_this_page > nbytes) len_this_page = static_cast<unsigned int>(nbytes);
    u8* vaddr = static_cast<u8*>(scatterwalk_map(walk));
    if (out) memcpy(vaddr, p, len_this_page);
    else memcpy(p, vaddr, len_this_page);
    scatterwalk_unmap(vaddr);
    walk->offset += len_this_page;
    if (nbytes == len_this_page) break;
    p += len_this_page;
    nbytes -= len_this_page;
    scatterwalk_pagedone(walk, out, 1);
  }
}

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned int start, unsigned int nbytes, int out) {
  if (!nbytes) return;
  unsigned int offset = 0;
  for (;;) {
    scatter_walk walk;
    scatterwalk_start(&walk, sg);
    if (start < offset + sg->length) {
      walk.offset += start - offset;
      scatterwalk_copychunks(buf, &walk, nbytes, out);
      scatterwalk_done(&walk, out, 0);
      return;
    }
    offset += sg->length;
    sg = sg_next(sg);
  }
}

}  // namespace zelvo
