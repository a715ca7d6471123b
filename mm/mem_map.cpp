// The per-frame records. For now they cover low RAM, physical 0 to 256 MB,
// where all kernel memory lies until the memory map and the high window are
// set up; a frame outside it has no record yet, and asking for one is a bug.
#include <zelvo/bug.h>
#include <zelvo/kseg0.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>

namespace zelvo {

namespace {

struct low_mem_map {
  page pages[LOW_RAM_PAGES];
};

// In simulated RAM, so that records have 32-bit kernel addresses.
KSEG0_OBJECT(low_mem_map, mem_map);

}  // namespace

page* pfn_to_page(u32 pfn) {
  BUG_ON(pfn >= LOW_RAM_PAGES);
  return &mem_map->pages[pfn];
}

u32 page_to_pfn(const page* pg) { return static_cast<u32>(pg - mem_map->pages); }

}  // namespace zelvo
