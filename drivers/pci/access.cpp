// Configuration cycles: every access goes to the host bridge's accessors
// under one global lock. The user accessors serve sysfs and /proc on behalf
// of programs and sleep while a device's space is blocked around a reset.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

namespace zelvo {

spinlock pci_lock;

namespace {

waitqueue_head pci_cfg_wait;

waitqueue_head* cfg_wait_queue() {
  if (!pci_cfg_wait.task_list.next) init_waitqueue_head(&pci_cfg_wait);
  return &pci_cfg_wait;
}

constexpr u32 size_mask(int size) { return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffff; }

bool misaligned(int where, int size) { return (size == 2 && (where & 1)) || (size == 4 && (where & 3)); }

int bus_read(pci_bus* bus, u32 devfn, int where, int size, u32* out) {
  if (misaligned(where, size)) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 data = 0;
  u32 flags = spin_lock_irqsave(&pci_lock);
  int res = bus->ops->read(bus, devfn, where, size, &data);
  // A read the host did not complete reads as 0.
  *out = data & size_mask(size);
  spin_unlock_irqrestore(&pci_lock, flags);
  return res;
}

int bus_write(pci_bus* bus, u32 devfn, int where, int size, u32 value) {
  if (misaligned(where, size)) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 flags = spin_lock_irqsave(&pci_lock);
  int res = bus->ops->write(bus, devfn, where, size, value & size_mask(size));
  spin_unlock_irqrestore(&pci_lock, flags);
  return res;
}

// Entered and left with pci_lock held and interrupts off.
void wait_while_blocked(pci_dev* dev) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(cfg_wait_queue(), &wait);
  do {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&pci_lock);
    schedule();
    spin_lock_irq(&pci_lock);
  } while (dev->cfg_blocked);
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(cfg_wait_queue(), &wait);
}

int user_access(pci_dev* dev, int pos, int size, u32* read_out, u32 write_value) {
  if (misaligned(pos, size)) return -EINVAL;
  u32 data = 0xffffffff;
  spin_lock_irq(&pci_lock);
  if (dev->cfg_blocked) wait_while_blocked(dev);
  int res = read_out ? dev->bus->ops->read(dev->bus, dev->devfn, pos, size, &data)
                     : dev->bus->ops->write(dev->bus, dev->devfn, pos, size, write_value & size_mask(size));
  spin_unlock_irq(&pci_lock);
  if (read_out) *read_out = data & size_mask(size);
  return res > 0 ? -EINVAL : res;
}

}  // namespace

// A misaligned access returns before the caller's value is touched.
int pci_bus_read_config_byte(pci_bus* bus, u32 devfn, int where, u8* val) {
  u32 v;
  int res = bus_read(bus, devfn, where, 1, &v);
  *val = static_cast<u8>(v);
  return res;
}

int pci_bus_read_config_word(pci_bus* bus, u32 devfn, int where, u16* val) {
  if (misaligned(where, 2)) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 v;
  int res = bus_read(bus, devfn, where, 2, &v);
  *val = static_cast<u16>(v);
  return res;
}

int pci_bus_read_config_dword(pci_bus* bus, u32 devfn, int where, u32* val) {
  return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus* bus, u32 devfn, int where, u8 val) { return bus_write(bus, devfn, where, 1, val); }
int pci_bus_write_config_word(pci_bus* bus, u32 devfn, int where, u16 val) { return bus_write(bus, devfn, where, 2, val); }
int pci_bus_write_config_dword(pci_bus* bus, u32 devfn, int where, u32 val) { return bus_write(bus, devfn, where, 4, val); }

pci_ops* pci_bus_set_ops(pci_bus* bus, pci_ops* ops) {
  u32 flags = spin_lock_irqsave(&pci_lock);
  pci_ops* old = bus->ops;
  bus->ops = ops;
  spin_unlock_irqrestore(&pci_lock, flags);
  return old;
}

int pci_user_read_config_byte(pci_dev* dev, int pos, u8* val) {
  u32 v;
  int res = user_access(dev, pos, 1, &v, 0);
  *val = static_cast<u8>(v);
  return res;
}

int pci_user_read_config_word(pci_dev* dev, int pos, u16* val) {
  if (misaligned(pos, 2)) return -EINVAL;
  u32 v;
  int res = user_access(dev, pos, 2, &v, 0);
  *val = static_cast<u16>(v);
  return res;
}

int pci_user_read_config_dword(pci_dev* dev, int pos, u32* val) {
  if (misaligned(pos, 4)) return -EINVAL;
  return user_access(dev, pos, 4, val, 0);
}

int pci_user_write_config_byte(pci_dev* dev, int pos, u8 val) { return user_access(dev, pos, 1, nullptr, val); }
int pci_user_write_config_word(pci_dev* dev, int pos, u16 val) { return user_access(dev, pos, 2, nullptr, val); }
int pci_user_write_config_dword(pci_dev* dev, int pos, u32 val) { return user_access(dev, pos, 4, nullptr, val); }

void pci_cfg_access_lock(pci_dev* dev) {
  spin_lock_irq(&pci_lock);
  if (dev->cfg_blocked) wait_while_blocked(dev);
  dev->cfg_blocked = 1;
  spin_unlock_irq(&pci_lock);
}

bool pci_cfg_access_trylock(pci_dev* dev) {
  u32 flags = spin_lock_irqsave(&pci_lock);
  bool locked = !dev->cfg_blocked;
  if (locked) dev->cfg_blocked = 1;
  spin_unlock_irqrestore(&pci_lock, flags);
  return locked;
}

void pci_cfg_access_unlock(pci_dev* dev) {
  u32 flags = spin_lock_irqsave(&pci_lock);
  WARN_ON(!dev->cfg_blocked);
  dev->cfg_blocked = 0;
  wake_up_all(cfg_wait_queue());
  spin_unlock_irqrestore(&pci_lock, flags);
}

// ---- PCI Express capability registers ----
// Which registers a function has follows from the capability's version and
// the port type: version 1 ports leave out the link, slot and root groups
// they do not use, and an access to a missing register reads 0 and writes
// nothing instead of reaching whatever follows the capability.

namespace {

int pcie_version(const pci_dev* dev) { return dev->pcie_flags & 0xf; }
int pcie_type(const pci_dev* dev) { return (dev->pcie_flags >> 4) & 0xf; }

bool pcie_reg_implemented(const pci_dev* dev, int pos) {
  int type = pcie_type(dev);
  bool v2 = pcie_version(dev) > 1;
  switch (pos) {
    case PCI_EXP_FLAGS: case PCI_EXP_DEVCAP: case PCI_EXP_DEVCTL: case PCI_EXP_DEVSTA:
      return true;
    case PCI_EXP_LNKCAP: case PCI_EXP_LNKCTL: case PCI_EXP_LNKSTA:
      return v2 || type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT;
    case PCI_EXP_SLTCAP: case PCI_EXP_SLTCTL: case PCI_EXP_SLTSTA:
      return v2 || type == PCI_EXP_TYPE_ROOT_PORT ||
             (type == PCI_EXP_TYPE_DOWNSTREAM && (dev->pcie_flags & PCI_EXP_FLAGS_SLOT));
    case PCI_EXP_RTCTL: case PCI_EXP_RTCAP: case PCI_EXP_RTSTA:
      return v2 || type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
    case PCI_EXP_DEVCAP2: case PCI_EXP_DEVCTL2: case PCI_EXP_LNKCAP2: case PCI_EXP_LNKCTL2: case PCI_EXP_LNKSTA2:
      return v2;
    default:
      return false;
  }
}

// A downstream port without a slot reports a card present, so that its
// link is still brought up and scanned.
u32 pcie_missing_reg(const pci_dev* dev, int pos, int size) {
  if (pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM) return 0;
  if ((size == 2 && pos == PCI_EXP_SLTSTA) || (size == 4 && pos == PCI_EXP_SLTCTL)) return PCI_EXP_SLTSTA_PDS;
  return 0;
}

int pcie_cap_read(pci_dev* dev, int pos, int size, u32* val) {
  *val = 0;
  if (misaligned(pos, size)) return -EINVAL;
  if (!dev->pcie_cap) return 0;
  if (!pcie_reg_implemented(dev, pos)) {
    *val = pcie_missing_reg(dev, pos, size);
    return 0;
  }
  int ret = bus_read(dev->bus, dev->devfn, dev->pcie_cap + pos, size, val);
  if (ret) *val = 0;
  return ret;
}

int pcie_cap_write(pci_dev* dev, int pos, int size, u32 val) {
  if (misaligned(pos, size)) return -EINVAL;
  if (!dev->pcie_cap || !pcie_reg_implemented(dev, pos)) return 0;
  return bus_write(dev->bus, dev->devfn, dev->pcie_cap + pos, size, val);
}

int pcie_cap_clear_and_set(pci_dev* dev, int pos, int size, u32 clear, u32 set) {
  u32 val;
  int ret = pcie_cap_read(dev, pos, size, &val);
  if (ret) return ret;
  return pcie_cap_write(dev, pos, size, ((val & ~clear) | set) & size_mask(size));
}

}  // namespace

int pcie_capability_read_word(pci_dev* dev, int pos, u16* val) {
  u32 v;
  int ret = pcie_cap_read(dev, pos, 2, &v);
  *val = static_cast<u16>(v);
  return ret;
}

int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val) { return pcie_cap_read(dev, pos, 4, val); }
int pcie_capability_write_word(pci_dev* dev, int pos, u16 val) { return pcie_cap_write(dev, pos, 2, val); }
int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val) { return pcie_cap_write(dev, pos, 4, val); }

int pcie_capability_clear_and_set_word(pci_dev* dev, int pos, u16 clear, u16 set) {
  return pcie_cap_clear_and_set(dev, pos, 2, clear, set);
}

int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set) {
  return pcie_cap_clear_and_set(dev, pos, 4, clear, set);
}

}  // namespace zelvo
