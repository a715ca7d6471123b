// The MIPS PCI host controller record: what the platform's PCI set-up fills
// in for each controller. Only the fields read so far are here.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct pci_controller {
  // Kernel address of port 0 of the controller's I/O window; 0 = not set.
  u32 io_map_base;
  int index;  // the PCI domain number
};

}  // namespace zelvo
