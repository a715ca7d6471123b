// The one memory node. Its span is the frames that have page records.
#include <zelvo/mmzone.h>

namespace zelvo {

pglist_data contig_page_data = {.node_id = 0, .node_start_pfn = 0, .node_spanned_pages = LOW_RAM_PAGES};

pglist_data* first_online_pgdat() { return &contig_page_data; }

pglist_data* next_online_pgdat(pglist_data*) { return nullptr; }

bool pfn_valid(u32 pfn) { return pfn < LOW_RAM_PAGES; }

}  // namespace zelvo
