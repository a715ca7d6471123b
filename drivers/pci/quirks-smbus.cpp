// Functions that some boards' firmware hides: the ICH SMBus controller
// (found by the host bridge and board subsystem IDs) and the VIA AC'97
// and MC'97 functions.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "quirks.h"

namespace zelvo {

int asus_hides_smbus;
void __iomem* asus_rcba_base;

namespace {

// Boards, by their subsystem vendor and device and their host bridge,
// whose firmware hides the SMBus controller.
struct hidden_smbus_board {
  u16 subsystem_vendor, host_bridge, subsystem_device;
};

constexpr hidden_smbus_board hidden_smbus_boards[] = {
    {0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088}, {0x1043, 0x1a30, 0x1626},
    {0x1043, 0x2530, 0x8030}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x255d, 0x8070}, {0x1043, 0x2560, 0x8093},
    {0x1043, 0x2560, 0x80b1}, {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2570, 0x80f2}, {0x1043, 0x2590, 0x1882},
    {0x1043, 0x2590, 0x1977}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x3580, 0x1751},
    {0x1043, 0x3580, 0x1821}, {0x1043, 0x3580, 0x1897}, {0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890},
    {0x103c, 0x2570, 0x006a}, {0x103c, 0x2570, 0x12bc}, {0x103c, 0x2570, 0x12bd}, {0x103c, 0x2578, 0x12bf},
    {0x144d, 0x3340, 0xc00c}, {0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16a}, {0x0e11, 0x24c2, 0x00b8},
    {0x0e11, 0x24c2, 0x00b9}, {0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

constexpr int kRcbaFd2 = 0x3418;  // function disable register of the root complex block

}  // namespace

void asus_hides_smbus_hostbridge(pci_dev* dev) {
  for (const hidden_smbus_board& b : hidden_smbus_boards)
    if (b.subsystem_vendor == dev->subsystem_vendor && b.host_bridge == dev->device &&
        b.subsystem_device == dev->subsystem_device)
      asus_hides_smbus = 1;
}

// The LPC bridge's hide bit for the SMBus function, cleared.
void asus_hides_smbus_lpc(pci_dev* dev) {
  if (!asus_hides_smbus) return;
  u16 val = 0;
  pci_read_config_word(dev, 0xf2, &val);
  if (!(val & 0x8)) return;
  pci_write_config_word(dev, 0xf2, static_cast<u16>(val & ~0x8));
  pci_read_config_word(dev, 0xf2, &val);
  if (val & 0x8) dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
  else dev_info(&dev->dev, "Enabled i801 SMBus device\n");
}

// The ICH6 hides the SMBus function in its root complex register block:
// mapped, the disable bit cleared, unmapped.
void asus_hides_smbus_lpc_ich6_suspend(pci_dev* dev) {
  if (!asus_hides_smbus) return;
  // A second suspend without the resume keeps the block already mapped.
  if (WARN_ON(asus_rcba_base)) return;
  u32 rcba = 0;
  pci_read_config_dword(dev, 0xf0, &rcba);
  asus_rcba_base = ioremap_nocache(rcba & 0xffffc000u, 0x4000);
}

void asus_hides_smbus_lpc_ich6_resume_early(pci_dev*) {
  if (!asus_rcba_base) return;
  auto* fd2 = static_cast<u8 __iomem*>(asus_rcba_base) + kRcbaFd2;
  writel(readl(fd2) & ~0x8u, fd2);
}

void asus_hides_smbus_lpc_ich6_resume(pci_dev* dev) {
  if (!asus_rcba_base) return;
  iounmap(asus_rcba_base);
  asus_rcba_base = nullptr;
  dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

void asus_hides_smbus_lpc_ich6(pci_dev* dev) {
  asus_hides_smbus_lpc_ich6_suspend(dev);
  asus_hides_smbus_lpc_ich6_resume_early(dev);
  asus_hides_smbus_lpc_ich6_resume(dev);
}

// VIA south bridges of one board maker hide the AC'97 and MC'97 functions.
void asus_hides_ac97_lpc(pci_dev* dev) {
  if (dev->subsystem_vendor != 0x1043) return;
  u8 val = 0;
  pci_read_config_byte(dev, 0x50, &val);
  if (!(val & 0xc0)) return;
  pci_write_config_byte(dev, 0x50, static_cast<u8>(val & ~0xc0));
  pci_read_config_byte(dev, 0x50, &val);
  if (val & 0xc0) dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
  else dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
}

}  // namespace zelvo
