// Module areas of the hosted kernel: whole pages of unmapped kernel memory.
// Module code is run by the board's processor, and the board starts a call
// from native code into interpreted code only at an unmapped kernel address;
// the code and the relocations are the same wherever the area lies.
#include "internal.h"

#include <zelvo/gfp.h>
#include <zelvo/mm.h>

namespace zelvo {

void* module_alloc(unsigned long size) { return alloc_pages_exact(size, GFP_KERNEL); }

void module_free(void* area, unsigned long size) {
  if (area) free_pages_exact(area, size);
}

}  // namespace zelvo
