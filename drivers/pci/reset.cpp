// Function resets: a function-level reset through the PCI Express
// capability, or the soft reset a function does on its way from D3hot to
// D0; the configuration header is saved around either.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/timer.h>

#include "pci_internal.h"

namespace zelvo {

// Waits for a function's outstanding transactions (bit of the status word
// at where) before a reset: read at once, then after 100, 200 and 400 ms.
namespace {

template <typename Read>
void wait_for_pending(pci_dev* dev, Read pending) {
  for (int i = 0; i < 4; ++i) {
    if (i) msleep((1 << (i - 1)) * 100);
    if (!pending()) return;
  }
  dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
}

void pci_wait_for_pending_byte(pci_dev* dev, int where, unsigned bit) {
  wait_for_pending(dev, [&] {
    u8 status = 0;
    pci_read_config_byte(dev, where, &status);
    return status & bit;
  });
}

}  // namespace

void pci_wait_for_pending(pci_dev* dev, int where, u16 bit) {
  wait_for_pending(dev, [&] {
    u16 status = 0;
    pci_read_config_word(dev, where, &status);
    return status & bit;
  });
}

namespace {

int pcie_flr(pci_dev* dev, int probe) {
  if (!dev->pcie_cap) return -ENOTTY;
  u32 cap = 0;
  pci_read_config_dword(dev, dev->pcie_cap + PCI_EXP_DEVCAP, &cap);
  if (!(cap & PCI_EXP_DEVCAP_FLR)) return -ENOTTY;
  if (probe) return 0;
  pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
  u16 ctl = 0;
  pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, &ctl);
  pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, static_cast<u16>(ctl | PCI_EXP_DEVCTL_BCR_FLR));
  msleep(100);
  return 0;
}

// The function-level reset of a conventional function that lists it in
// its advanced-features capability, with transactions-pending reporting.
int pci_af_flr(pci_dev* dev, int probe) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
  if (!pos) return -ENOTTY;
  u8 cap = 0;
  pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
  if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR)) return -ENOTTY;
  if (probe) return 0;
  pci_wait_for_pending_byte(dev, pos + PCI_AF_STATUS, PCI_AF_STATUS_TP);
  pci_write_config_byte(dev, pos + PCI_AF_CTRL, static_cast<u8>(PCI_AF_CTRL_FLR));
  msleep(100);
  return 0;
}

int pci_pm_reset(pci_dev* dev, int probe) {
  if (!dev->pm_cap) return -ENOTTY;
  u16 csr = 0;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
  if (csr & PCI_PM_CTRL_NO_SOFT_RESET) return -ENOTTY;
  if (probe) return 0;
  if (dev->power_state != PCI_D0 && dev->power_state != PCI_UNKNOWN) return -EINVAL;
  csr = static_cast<u16>((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  msleep(pci_dev_d3_delay(dev));
  csr = static_cast<u16>(csr & ~PCI_PM_CTRL_STATE_MASK);
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  msleep(pci_dev_d3_delay(dev));
  return 0;
}

// The bridge above resets its secondary bus, when the function is alone
// there.
int pci_parent_bus_reset(pci_dev* dev, int probe) {
  pci_dev* bridge = dev->bus->self;
  if (pci_is_root_bus(dev->bus) || dev->child_bus || !bridge) return -ENOTTY;
  pci_dev* other;
  list_for_each_entry(other, &dev->bus->devices, bus_node) {
    if (other != dev) return -ENOTTY;
  }
  if (probe) return 0;
  u16 ctrl = 0;
  pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, static_cast<u16>(ctrl | PCI_BRIDGE_CTL_BUS_RESET));
  msleep(100);
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, static_cast<u16>(ctrl & ~PCI_BRIDGE_CTL_BUS_RESET));
  msleep(100);
  return 0;
}

int reset_methods(pci_dev* dev, int probe) {
  int (*const methods[])(pci_dev*, int) = {pci_dev_specific_reset, pcie_flr, pci_af_flr, pci_pm_reset, pci_parent_bus_reset};
  for (auto method : methods) {
    int rc = method(dev, probe);
    if (rc != -ENOTTY) return rc;
  }
  return -ENOTTY;
}

}  // namespace

int pci_probe_reset_function(pci_dev* dev) { return reset_methods(dev, 1); }

int __pci_dev_reset(pci_dev* dev, int probe) { return reset_methods(dev, probe); }

// User configuration access is blocked first, then the device lock keeps
// drivers from binding or unbinding while the function is reset.
int __pci_reset_function(pci_dev* dev) {
  pci_cfg_access_lock(dev);
  device_lock(&dev->dev);
  int rc = reset_methods(dev, 0);
  device_unlock(&dev->dev);
  pci_cfg_access_unlock(dev);
  return rc;
}

int __pci_reset_function_locked(pci_dev* dev) { return reset_methods(dev, 0); }

int pci_reset_function(pci_dev* dev) {
  int rc = reset_methods(dev, 1);
  if (rc) return rc;
  pci_save_state(dev);
  // Neither interrupts nor DMA from the function while it is reset.
  pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
  rc = __pci_reset_function(dev);
  pci_restore_state(dev);
  return rc;
}

// A fundamental reset needs the platform, and this board has no way to
// give one.
int pcibios_set_pcie_reset_state(pci_dev*, pcie_reset_state) { return -EINVAL; }

int pci_set_pcie_reset_state(pci_dev* dev, pcie_reset_state state) { return pcibios_set_pcie_reset_state(dev, state); }

}  // namespace zelvo
