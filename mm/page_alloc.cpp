// The page allocator's start-up steps.
#include <zelvo/mm.h>

namespace zelvo {

// The zones exist once the memory map is handed over; until then there is
// nothing to order.
void build_all_zonelists() {}

// With the second CPU not started, no CPU can go away.
void page_alloc_init() {}

}  // namespace zelvo
