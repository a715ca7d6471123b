// Swap space as page reclaim sees it. No swap area can be activated yet
// (the swap-area calls come with block devices), so there are no slots:
// anonymous pages cannot be given one and stay in memory.
#include <zelvo/swap.h>

namespace zelvo {

long nr_swap_pages;
long total_swap_pages;

int add_to_swap(page*) { return 0; }

// Only pages in the swap cache hold slots, and none can be there.
int try_to_free_swap(page*) { return 0; }

}  // namespace zelvo
