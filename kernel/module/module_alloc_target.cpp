// Module areas on the board: executable mapped kernel memory.
#include "internal.h"

#include <zelvo/vmalloc.h>

namespace zelvo {

void* module_alloc(unsigned long size) { return vmalloc_exec(size); }

void module_free(void* area, unsigned long) { vfree(area); }

}  // namespace zelvo
