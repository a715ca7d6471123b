// The PLL workaround of AMD SB600/SB700/SB800-class chipsets, for USB
// controller drivers that run isochronous transfers there: while any
// stream runs, the south bridge and north bridge PLL settings are changed
// so that the controllers' transfers are not starved. Nothing in the image
// calls it; drivers count themselves in and out.
#include <asm/io.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/pci.h>
#include <zelvo/pci_usb_quirks.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

constexpr u16 VENDOR_ATI = 0x1002, VENDOR_AMD = 0x1022;
constexpr u16 ATI_SBX00_SMBUS = 0x4385, AMD_HUDSON2_SMBUS = 0x780b;
constexpr u16 NB_TYPE1 = 0x9601, NB_TYPE2 = 0x1510, NB_TYPE3 = 0x9600;
// The power-management index/data ports that hold the register window's
// base on south bridges of types 1 and 2; configuration dword 0xF0 of the
// SMBus function holds it on type 3.
constexpr u16 PM_INDEX = 0xcd6, PM_DATA = 0xcd7;
constexpr u8 PM_WINDOW_LO = 0xe0, PM_WINDOW_HI = 0xe1;
constexpr int SMBUS_WINDOW_BASE = 0xf0;
// The window: an index port and a data port.
constexpr int WINDOW_INDEX = 0, WINDOW_DATA = 4;
constexpr u32 SB_PLL_STEP = 0x30, SB_PLL_STEP_VALUE = 0x40, SB_PLL_CONTROL = 0x34;
constexpr u32 SB_PLL_DISABLE_CLEAR = 1u << 3, SB_PLL_DISABLE_SET = 1u << 4 | 1u << 9;
// North bridge registers through the index/data pair in configuration
// space.
constexpr int NB_INDEX = 0xe0, NB_DATA = 0xe4;
constexpr u32 NB_PIF0_PWRDOWN_0 = 0x01100012, NB_PIF0_PWRDOWN_1 = 0x01100013, NB_PIF0_BITS = 0x1f80;
constexpr u32 NB_PLL_CONTROL = 0x00010040, NB_PLL_TIMING = 0x00010002;

struct amd_chipset_info {
  pci_dev* nb_dev;
  pci_dev* smbus_dev;
  int nb_type;
  int sb_type;
  int isoc_reqs;
  int probe_count;
  int probe_result;
};

amd_chipset_info amd_chipset;
spinlock amd_lock;

// The south bridge type of an SMBus function: 1 (ATI, revision 0x40 or
// above), 3 (ATI, revision 0x30 to 0x3B), 2 (AMD, revision 0x11 to 0x18),
// 0 none. The function's reference is kept in info.
void probe_south_bridge(amd_chipset_info& info) {
  info.smbus_dev = pci_get_device(VENDOR_ATI, ATI_SBX00_SMBUS, nullptr);
  if (info.smbus_dev) {
    u8 rev = info.smbus_dev->revision;
    info.sb_type = rev >= 0x40 ? 1 : rev >= 0x30 && rev <= 0x3b ? 3 : 0;
    if (info.sb_type) return;
    pci_dev_put(info.smbus_dev);
  }
  info.smbus_dev = pci_get_device(VENDOR_AMD, AMD_HUDSON2_SMBUS, nullptr);
  if (info.smbus_dev) {
    u8 rev = info.smbus_dev->revision;
    info.sb_type = rev >= 0x11 && rev <= 0x18 ? 2 : 0;
    if (info.sb_type) return;
    pci_dev_put(info.smbus_dev);
  }
  info.smbus_dev = nullptr;
}

void probe_north_bridge(amd_chipset_info& info) {
  static const struct {
    u16 device;
    int type;
  } bridges[] = {{NB_TYPE1, 1}, {NB_TYPE2, 2}, {NB_TYPE3, 3}};
  for (const auto& b : bridges) {
    info.nb_dev = pci_get_device(VENDOR_AMD, b.device, nullptr);
    if (info.nb_dev) {
      info.nb_type = b.type;
      return;
    }
  }
}

void put_devices(amd_chipset_info& info) {
  if (info.nb_dev) pci_dev_put(info.nb_dev);
  if (info.smbus_dev) pci_dev_put(info.smbus_dev);
}

// The south bridge's register window base.
u32 south_bridge_window() {
  if (amd_chipset.sb_type == 3) {
    u32 base = 0;
    pci_read_config_dword(amd_chipset.smbus_dev, SMBUS_WINDOW_BASE, &base);
    return base;
  }
  void __iomem* index = ioport_map(PM_INDEX, 1);
  void __iomem* data = ioport_map(PM_DATA, 1);
  u32 base = 0;
  if (index && data) {
    iowrite8(PM_WINDOW_LO, index);
    base = ioread8(data);
    iowrite8(PM_WINDOW_HI, index);
    base |= u32{ioread8(data)} << 8;
  }
  if (index) ioport_unmap(index);
  if (data) ioport_unmap(data);
  return base;
}

void south_bridge_pll(bool disable) {
  void __iomem* w = ioport_map(south_bridge_window(), 8);
  if (!w) return;
  void __iomem* index = static_cast<u8 __iomem*>(w) + WINDOW_INDEX;
  void __iomem* data = static_cast<u8 __iomem*>(w) + WINDOW_DATA;
  iowrite32(SB_PLL_STEP, index);
  iowrite32(SB_PLL_STEP_VALUE, data);
  iowrite32(SB_PLL_CONTROL, index);
  u32 val = ioread32(data);
  if (disable) val = (val & ~SB_PLL_DISABLE_CLEAR) | SB_PLL_DISABLE_SET;
  else val = (val & ~SB_PLL_DISABLE_SET) | SB_PLL_DISABLE_CLEAR;
  iowrite32(val, data);
  ioport_unmap(w);
}

u32 nb_read(u32 reg) {
  u32 val = 0;
  pci_write_config_dword(amd_chipset.nb_dev, NB_INDEX, reg);
  pci_read_config_dword(amd_chipset.nb_dev, NB_DATA, &val);
  return val;
}

void nb_write(u32 reg, u32 val) {
  pci_write_config_dword(amd_chipset.nb_dev, NB_INDEX, reg);
  pci_write_config_dword(amd_chipset.nb_dev, NB_DATA, val);
}

void north_bridge_pll(bool disable) {
  if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
    u32 val = nb_read(NB_PLL_CONTROL) & ~(1u << 0 | 1u << 3 | 1u << 4 | 1u << 9 | 1u << 12);
    val |= disable ? 1u << 4 | 1u << 9 : 1u << 0 | 1u << 3 | 1u << 12;
    nb_write(NB_PLL_CONTROL, val);
    val = nb_read(NB_PLL_TIMING);
    nb_write(NB_PLL_TIMING, disable ? val & ~(1u << 8) : val | 1u << 8);
  } else if (amd_chipset.nb_type == 2) {
    static const u32 regs[] = {NB_PIF0_PWRDOWN_0, NB_PIF0_PWRDOWN_1};
    for (u32 reg : regs) {
      u32 val = nb_read(reg);
      nb_write(reg, disable ? val & ~NB_PIF0_BITS : val | NB_PIF0_BITS);
    }
  }
}

// The first disable and the last enable act; the ones between only count.
void usb_amd_quirk_pll(bool disable) {
  u32 flags = spin_lock_irqsave(&amd_lock);
  amd_chipset.isoc_reqs += disable ? 1 : -1;
  if (amd_chipset.isoc_reqs != (disable ? 1 : 0)) {
    spin_unlock_irqrestore(&amd_lock, flags);
    return;
  }
  south_bridge_pll(disable);
  if (amd_chipset.nb_dev) north_bridge_pll(disable);
  spin_unlock_irqrestore(&amd_lock, flags);
}

}  // namespace

int usb_amd_find_chipset_info() {
  u32 flags = spin_lock_irqsave(&amd_lock);
  if (amd_chipset.probe_count > 0) {
    amd_chipset.probe_count++;
    int result = amd_chipset.probe_result;
    spin_unlock_irqrestore(&amd_lock, flags);
    return result;
  }
  spin_unlock_irqrestore(&amd_lock, flags);
  // The bus is searched without the lock: finding devices may sleep.
  amd_chipset_info info{};
  probe_south_bridge(info);
  if (info.sb_type) {
    probe_north_bridge(info);
    info.probe_result = 1;
    printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
  }
  flags = spin_lock_irqsave(&amd_lock);
  if (amd_chipset.probe_count > 0) {
    // Another caller probed meanwhile: its record stands.
    amd_chipset.probe_count++;
    int result = amd_chipset.probe_result;
    spin_unlock_irqrestore(&amd_lock, flags);
    put_devices(info);
    return result;
  }
  info.probe_count = 1;
  amd_chipset = info;
  spin_unlock_irqrestore(&amd_lock, flags);
  return info.probe_result;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

void usb_amd_quirk_pll_disable() { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable() { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

void usb_amd_dev_put() {
  u32 flags = spin_lock_irqsave(&amd_lock);
  if (amd_chipset.probe_count == 0 || --amd_chipset.probe_count > 0) {
    spin_unlock_irqrestore(&amd_lock, flags);
    return;
  }
  amd_chipset_info gone = amd_chipset;
  amd_chipset = amd_chipset_info{};
  spin_unlock_irqrestore(&amd_lock, flags);
  put_devices(gone);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

}  // namespace zelvo
