// Command-register services for drivers: the latency timer that goes with
// bus mastering, the cache-line size and memory write and invalidate,
// testing and masking INTx, interrupt pins across bridges and VGA routing.
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>

#include "pci_internal.h"

namespace zelvo {

u8 pcibios_max_latency = 255;

namespace {

int (*arch_set_vga_state)(pci_dev* dev, bool decode, u32 command_bits, u32 flags);

constexpr u32 kStatusInterrupt = 1u << 19;  // in the dword at the command register

}  // namespace

void pcibios_set_master(pci_dev* dev) {
  if (dev->is_pcie) return;
  u8 lat = 0;
  pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
  u8 set;
  if (lat < 16) set = pcibios_max_latency <= 64 ? pcibios_max_latency : 64;
  else if (lat > pcibios_max_latency) set = pcibios_max_latency;
  else return;
  dev_printk(KERN_DEBUG, &dev->dev, "setting latency timer to %d\n", set);
  pci_write_config_byte(dev, PCI_LATENCY_TIMER, set);
}

int pci_set_cacheline_size(pci_dev* dev) {
  if (!pci_cache_line_size) return -EINVAL;
  u8 cls = 0;
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
  if (cls >= pci_cache_line_size && cls % pci_cache_line_size == 0) return 0;
  pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
  if (cls == pci_cache_line_size) return 0;
  dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
  return -EINVAL;
}

int pci_set_mwi(pci_dev* dev) {
  int rc = pci_set_cacheline_size(dev);
  if (rc) return rc;
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (!(cmd & PCI_COMMAND_INVALIDATE)) {
    dev_printk(KERN_DEBUG, &dev->dev, "enabling Mem-Wr-Inval\n");
    pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd | PCI_COMMAND_INVALIDATE));
  }
  return 0;
}

int pci_try_set_mwi(pci_dev* dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev* dev) {
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (cmd & PCI_COMMAND_INVALIDATE)
    pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_INVALIDATE));
}

// One dword read decides and the write follows under pci_lock, so that no
// other configuration access comes between them.
bool pci_check_and_set_intx_mask(pci_dev* dev, bool mask) {
  pci_bus* bus = dev->bus;
  bool changed = false;
  u32 flags = spin_lock_irqsave(&pci_lock);
  u32 cmd_status = 0;
  bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status);
  if (!!(cmd_status & kStatusInterrupt) == mask) {
    u16 origcmd = static_cast<u16>(cmd_status);
    u16 newcmd = mask ? static_cast<u16>(origcmd | PCI_COMMAND_INTX_DISABLE)
                      : static_cast<u16>(origcmd & ~PCI_COMMAND_INTX_DISABLE);
    if (newcmd != origcmd) bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
    changed = true;
  }
  spin_unlock_irqrestore(&pci_lock, flags);
  return changed;
}

bool pci_check_and_mask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, false); }

bool pci_intx_mask_supported(pci_dev* dev) {
  if (dev->broken_intx_masking) return false;
  bool supported = false;
  pci_cfg_access_lock(dev);
  u16 orig = 0, now = 0;
  pci_read_config_word(dev, PCI_COMMAND, &orig);
  pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(orig ^ PCI_COMMAND_INTX_DISABLE));
  pci_read_config_word(dev, PCI_COMMAND, &now);
  if ((now ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
    dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig, now);
  } else if ((now ^ orig) & PCI_COMMAND_INTX_DISABLE) {
    supported = true;
    pci_write_config_word(dev, PCI_COMMAND, orig);
  }
  pci_cfg_access_unlock(dev);
  return supported;
}

u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin) {
  u32 slot = dev->bus->self && dev->bus->self->ari_enabled ? 0 : PCI_SLOT(dev->devfn);
  return static_cast<u8>(((pin - 1 + slot) % 4) + 1);
}

int pci_get_interrupt_pin(pci_dev* dev, pci_dev** bridge) {
  u8 pin = dev->pin;
  if (!pin) return -1;
  while (dev->bus->self) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *bridge = dev;
  return pin;
}

void pci_register_set_vga_state(int (*func)(pci_dev* dev, bool decode, u32 command_bits, u32 flags)) {
  arch_set_vga_state = func;
}

int pci_set_vga_state(pci_dev* dev, bool decode, u32 command_bits, u32 flags) {
  if (arch_set_vga_state) {
    int rc = arch_set_vga_state(dev, decode, command_bits, flags);
    if (rc) return rc;
  }
  if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
    u16 cmd = 0;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    cmd = decode ? static_cast<u16>(cmd | command_bits) : static_cast<u16>(cmd & ~command_bits);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE)) return 0;
  for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
    pci_dev* bridge = bus->self;
    if (!bridge) continue;
    u16 ctl = 0;
    pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
    ctl = decode ? static_cast<u16>(ctl | PCI_BRIDGE_CTL_VGA) : static_cast<u16>(ctl & ~PCI_BRIDGE_CTL_VGA);
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
  }
  return 0;
}

}  // namespace zelvo
