// Helpers of the USB host controllers' hand-off that controller drivers
// use too: the UHCI reset, the port routing of switchable xHCI controllers
// and the PLL workaround of AMD chipsets.
#pragma once

#include <zelvo/pci.h>

namespace zelvo {

// Turns a UHCI controller's legacy routing and SMIs off and resets it;
// base is its I/O port base.
void uhci_reset_hc(pci_dev* pdev, unsigned long base);
// Resets the controller when firmware left it in any other state than
// stopped, configured, suspended with only the resume interrupt enabled:
// 1 when it did, 0 otherwise.
int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base);

// Whether the function is an xHCI controller of a chipset that can route
// its ports between xHCI and EHCI.
bool usb_is_intel_switchable_xhci(pci_dev* pdev);
// With no xHCI driver in the system, both leave every port on EHCI.
void usb_enable_xhci_ports(pci_dev* xhci_pdev);
void usb_disable_xhci_ports(pci_dev* xhci_pdev);

// AMD SB600/SB700/SB800-class chipsets: 1 when the PLL workaround applies
// (the chipset is found once and counted per caller; each caller ends with
// usb_amd_dev_put). Disable while isochronous transfers run: the first
// disable and the last enable change the PLL settings.
int usb_amd_find_chipset_info();
void usb_amd_quirk_pll_disable();
void usb_amd_quirk_pll_enable();
void usb_amd_dev_put();

}  // namespace zelvo
