// Memory nodes: this machine has one, node 0.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Frames with page records: low RAM, physical 0 to 256 MB.
inline constexpr u32 LOW_RAM_PAGES = 0x10000000u >> 12;

struct pglist_data {
  int node_id;
  u32 node_start_pfn;
  u32 node_spanned_pages;
  u32 bootmem_map_pfn;  // where the boot allocator's bitmap lives
};

extern pglist_data contig_page_data;

pglist_data* first_online_pgdat();
// The node after pgdat, or null.
pglist_data* next_online_pgdat(pglist_data* pgdat);

#define for_each_online_pgdat(pgdat) \
  for (pgdat = ::zelvo::first_online_pgdat(); pgdat; pgdat = ::zelvo::next_online_pgdat(pgdat))

// Whether the frame has a page record.
bool pfn_valid(u32 pfn);

// Logs the page allocator's free-area report.
void show_free_areas(unsigned int filter);

}  // namespace zelvo
