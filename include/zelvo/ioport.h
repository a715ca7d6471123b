// Resources: ranges of I/O ports, memory, interrupts, DMA channels and bus
// numbers, kept as trees.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using resource_size_t = u32;

enum : u32 {
  IORESOURCE_TYPE_BITS = 0x00001f00,
  IORESOURCE_IO = 0x00000100,
  IORESOURCE_MEM = 0x00000200,
  IORESOURCE_IRQ = 0x00000400,
  IORESOURCE_DMA = 0x00000800,
  IORESOURCE_BUS = 0x00001000,
  IORESOURCE_PREFETCH = 0x00002000,
  IORESOURCE_CACHEABLE = 0x00008000,
  IORESOURCE_MEM_64 = 0x00100000,
  IORESOURCE_WINDOW = 0x00200000,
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

// Places new under root; 0, or -16 (EBUSY) when it overlaps a child of root
// or does not fit inside root.
int request_resource(resource* root, resource* new_res);
// Places new in the tree below parent, as deep as an entry contains it
// whole; 0, or -16 (EBUSY) when it overlaps an entry partly.
int insert_resource(resource* parent, resource* new_res);
// Takes an entry placed by request_resource or insert_resource out of its
// tree; 0, or -EINVAL when it is in none.
int release_resource(resource* old);

}  // namespace zelvo
