// Resources: ranges of I/O ports, memory, interrupts, DMA channels and bus
// numbers, kept as trees.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using resource_size_t = u32;

enum : u32 {
  IORESOURCE_FIXED = 0x00000010,  // may not move
  IORESOURCE_TYPE_BITS = 0x00001f00,
  IORESOURCE_IO = 0x00000100,
  IORESOURCE_MEM = 0x00000200,
  IORESOURCE_IRQ = 0x00000400,
  IORESOURCE_DMA = 0x00000800,
  IORESOURCE_BUS = 0x00001000,
  IORESOURCE_PREFETCH = 0x00002000,
  IORESOURCE_READONLY = 0x00004000,
  IORESOURCE_CACHEABLE = 0x00008000,
  IORESOURCE_SIZEALIGN = 0x00040000,   // aligned to its size
  IORESOURCE_STARTALIGN = 0x00080000,  // aligned to its start
  IORESOURCE_MEM_64 = 0x00100000,
  IORESOURCE_WINDOW = 0x00200000,
  IORESOURCE_MUXED = 0x00400000,      // taken by several drivers in turn
  IORESOURCE_EXCLUSIVE = 0x08000000,  // no user-space mapping
  IORESOURCE_DISABLED = 0x10000000,
  IORESOURCE_BUSY = 0x80000000,  // claimed by a driver
};

struct resource {
  resource_size_t start;
  resource_size_t end;  // inclusive
  const char* name;
  u32 flags;
  resource* parent;
  resource* sibling;
  resource* child;
};

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
inline u32 resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }

// The roots of the I/O-port and the physical memory address spaces.
extern resource ioport_resource;
extern resource iomem_resource;

// Claims [start, start + n) under parent as a busy range named name, going
// down into the non-busy ranges that hold it; null on a conflict or when
// memory runs out.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           u32 flags);
// Releases a range claimed by __request_region.
void __release_region(resource* parent, resource_size_t start, resource_size_t n);

struct device;
// __request_region recorded as a managed resource of dev: released when the
// driver detaches, or earlier by __devm_release_region.
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n);

// Set by "iomem=": mappings of exclusive busy ranges are refused.
extern int strict_iomem_checks;

// Places new_res as a direct child of root: null, or what is in the way
// (root itself when it does not fit in root); the code form gives -EBUSY.
resource* request_resource_conflict(resource* root, resource* new_res);
int request_resource(resource* root, resource* new_res);
// Unlinks a resource from its parent (its children stay with it): 0 or
// -EINVAL when it is not there.
int release_resource(resource* old);
// Detaches every descendant; each keeps its size but starts at 0.
void release_child_resources(resource* r);
// Places new_res below parent as deep as a resource holds it whole,
// adopting the resources it covers: null or the conflict; -EBUSY.
resource* insert_resource_conflict(resource* parent, resource* new_res);
int insert_resource(resource* parent, resource* new_res);
// Inserts new_res, widening it over whatever conflicts, until it fits.
void insert_resource_expand_to_fit(resource* root, resource* new_res);
// Finds size bytes of free space in root within [min, max], aligned (and
// placed by alignf when given), and claims it for new_res; a new_res
// already in a tree is moved or resized. 0 or -EBUSY.
int allocate_resource(resource* root, resource* new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                      void* alignf_data);
// Moves or resizes a resource in place: 0, or -EBUSY when it would leave
// its parent, meet a sibling or not hold its children.
int adjust_resource(resource* res, resource_size_t start, resource_size_t size);
// root's direct child starting at start, or null.
resource* lookup_resource(resource* root, resource_size_t start);
// The alignment the resource asks for: its size, its start, or 0.
resource_size_t resource_alignment(const resource* res);
// 0 when [start, start + n) could be claimed under parent, else -EBUSY.
int __check_region(resource* parent, resource_size_t start, resource_size_t n);

// Calls func(first pfn, pages, arg) for the whole pages of "System RAM" in
// the range, until it returns non-zero; its last result, or -1.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*));
// Whether addr's page is claimed busy and exclusive (only with strict
// checks).
int iomem_is_exclusive(u64 addr);
// -1 (with a warning) when a mapping of [addr, addr + size) would cut
// through a range nobody claimed, else 0.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
// Start-up: claims [start, end] as busy pieces around what is there.
void reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name);

}  // namespace zelvo
