// Shared between the resource trees and their /proc files and options.
#pragma once

#include <zelvo/ioport.h>
#include <zelvo/spinlock.h>

namespace zelvo {

// Guards both trees: writers change them, walks and /proc readers read.
extern rwlock resource_lock;

// What allocate_resource may choose from.
struct resource_constraint {
  resource_size_t min, max, align;
  resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t);
  void* alignf_data;
};

// The next resource of a depth-first walk (child, else next sibling, else
// the nearest ancestor's next sibling); null after the last.
resource* next_resource(resource* p);

// Start-up: the /proc files; the option handlers.
int ioresources_init();
int reserve_setup(char* str);
int strict_iomem(char* str);

}  // namespace zelvo
