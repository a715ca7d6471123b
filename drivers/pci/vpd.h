// The PCI 2.2 VPD state behind a function's VPD handle.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/pci.h>

namespace zelvo {

struct pci_vpd_pci22 {
  pci_vpd base;
  struct mutex lock;  // one whole transfer at a time
  u16 flag;           // the value the F bit must reach for completion
  bool busy;          // an operation was started and not yet seen complete
  u8 cap;
};

}  // namespace zelvo
