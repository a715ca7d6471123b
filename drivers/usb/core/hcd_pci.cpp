// Host controllers on a PCI bus: the probe, remove and shutdown steps a
// controller driver's PCI driver uses. The id's driver data names the
// controller driver; the glue claims and maps the registers, enables the
// function and adds the controller with the function's interrupt line.
#include <zelvo/interrupt.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/usb.h>
#include <zelvo/usb_hcd.h>
#include <asm/io.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

constexpr int PCI_STD_RESOURCES = 6;

// Region 0 as memory, mapped uncached, for controllers with memory-mapped
// registers; else the first I/O-port region that can be claimed.
int claim_registers(pci_dev* dev, usb_hcd* hcd, const hc_driver* driver) {
  if (driver->flags & HCD_MEMORY) {
    hcd->rsrc_start = static_cast<u32>(pci_resource_start(dev, 0));
    hcd->rsrc_len = static_cast<u32>(pci_resource_len(dev, 0));
    if (!__request_region(&iomem_resource, hcd->rsrc_start, hcd->rsrc_len, driver->description, 0))
      return -EBUSY;
    hcd->regs = ioremap_nocache(hcd->rsrc_start, hcd->rsrc_len);
    if (!hcd->regs) {
      __release_region(&iomem_resource, hcd->rsrc_start, hcd->rsrc_len);
      return -EFAULT;
    }
    return 0;
  }
  for (int region = 0; region < PCI_STD_RESOURCES; ++region) {
    if (!(pci_resource_flags(dev, region) & IORESOURCE_IO)) continue;
    hcd->rsrc_start = static_cast<u32>(pci_resource_start(dev, region));
    hcd->rsrc_len = static_cast<u32>(pci_resource_len(dev, region));
    if (__request_region(&ioport_resource, hcd->rsrc_start, hcd->rsrc_len, driver->description, 0)) {
      hcd->regs = reinterpret_cast<void __iomem*>(static_cast<uintptr_t>(hcd->rsrc_start));
      return 0;
    }
  }
  return -EBUSY;
}

void release_registers(usb_hcd* hcd) {
  if (hcd->driver->flags & HCD_MEMORY) {
    iounmap(hcd->regs);
    __release_region(&iomem_resource, hcd->rsrc_start, hcd->rsrc_len);
  } else {
    __release_region(&ioport_resource, hcd->rsrc_start, hcd->rsrc_len);
  }
}

bool is_usb3_driver(const hc_driver* driver) { return (driver->flags & HCD_MASK) == HCD_USB3; }

}  // namespace

int usb_hcd_pci_probe(pci_dev* dev, const pci_device_id* id) {
  if (usb_disabled()) return -ENODEV;
  if (!id) return -EINVAL;
  const auto* driver = reinterpret_cast<const hc_driver*>(id->driver_data);
  if (!driver) return -EINVAL;
  if (pci_enable_device(dev) < 0) return -ENODEV;
  int retval = 0;
  usb_hcd* hcd = nullptr;
  if (!dev->irq && !is_usb3_driver(driver)) {
    dev_err(&dev->dev, "Found HC with no IRQ. Check BIOS/PCI %s setup!\n", pci_name(dev));
    retval = -ENODEV;
    goto disable;
  }
  hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
  if (!hcd) {
    retval = -ENOMEM;
    goto disable;
  }
  retval = claim_registers(dev, hcd, driver);
  if (retval) goto put_hcd;
  pci_set_master(dev);
  retval = usb_add_hcd(hcd, dev->irq, IRQF_SHARED);
  if (retval) {
    release_registers(hcd);
    goto put_hcd;
  }
  return 0;
put_hcd:
  // The function must not keep pointing at the freed controller.
  pci_set_drvdata(dev, nullptr);
  usb_put_hcd(hcd);
disable:
  pci_disable_device(dev);
  dev_err(&dev->dev, "init %s fail, %d\n", pci_name(dev), retval);
  return retval;
}

void usb_hcd_pci_remove(pci_dev* dev) {
  auto* hcd = static_cast<usb_hcd*>(pci_get_drvdata(dev));
  if (!hcd) return;
  // A controller that went away (a card pulled) is noticed by its driver
  // in the interrupt handler before the teardown talks to it.
  u32 flags = arch_local_irq_save();
  usb_hcd_irq(0, hcd);
  arch_local_irq_restore(flags);
  usb_remove_hcd(hcd);
  release_registers(hcd);
  pci_set_drvdata(dev, nullptr);
  usb_put_hcd(hcd);
  pci_disable_device(dev);
}

void usb_hcd_pci_shutdown(pci_dev* dev) {
  auto* hcd = static_cast<usb_hcd*>(pci_get_drvdata(dev));
  if (!hcd) return;
  if (HCD_HW_ACCESSIBLE(hcd) && hcd->driver->shutdown) {
    hcd->driver->shutdown(hcd);
    pci_disable_device(dev);
  }
}

}  // namespace zelvo
