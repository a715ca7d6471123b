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

inline constexpr u32 IORESOURCE_BUSY = 0x80000000;

// The roots of the I/O-port and memory trees.
extern resource ioport_resource;
extern resource iomem_resource;

// Places new under root; 0, or -16 (EBUSY) when it overlaps a child of root
// or does not fit inside root.
int request_resource(resource* root, resource* new_res);
// Places new in the tree below parent, as deep as an entry contains it
// whole; 0, or -16 (EBUSY) when it overlaps an entry partly.
int insert_resource(resource* parent, resource* new_res);

}  // namespace zelvo
