// Quirk passes: rows of (vendor, device, class) with a hook, run on each
// function at the pass's point of its life.
#include <zelvo/pci.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

constexpr int kMaxFixups = 64;
constexpr int kPasses = pci_fixup_enable + 1;
const pci_fixup* fixups[kPasses][kMaxFixups];

bool matches(const pci_fixup* f, const pci_dev* dev) {
  return (f->class_ == (dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
         (f->vendor == dev->vendor || f->vendor == static_cast<u16>(PCI_ANY_ID)) &&
         (f->device == dev->device || f->device == static_cast<u16>(PCI_ANY_ID));
}

}  // namespace

void pci_register_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) return;
  for (const pci_fixup*& slot : fixups[pass])
    if (!slot) {
      slot = fixup;
      return;
    }
  WARN_ON(true);
}

void pci_unregister_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) slot = nullptr;
}

void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev) {
  for (const pci_fixup* f : fixups[pass])
    if (f && matches(f, dev)) f->hook(dev);
}

}  // namespace zelvo
