// The page allocator's start-up steps.
#pragma once

namespace zelvo {

// Builds the fallback order of the memory zones.
void build_all_zonelists();
// Registers the page allocator's CPU hotplug handling.
void page_alloc_init();

}  // namespace zelvo
