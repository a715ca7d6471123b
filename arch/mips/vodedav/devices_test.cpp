// The board's devices, driven through the chip's option flags and the
// external bus's chip-select registers; the board device's attributes.
#include <asm/io.h>
#include <asm/srvt_board.h>
#include <asm/vodedav.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

#include "../../../drivers/base/ktest_base.h"
#include "../../../kernel/printk/log_capture.h"

namespace zelvo {
namespace {

// Takes every device of these names off the bus again.
void remove_devices(const char* const* names, int n) {
  for (int i = 0; i < n; ++i)
    for (int id = -1; id < 8; ++id)
      if (platform_device* p = platform_device_find(names[i], id)) platform_device_del(p);
}

const char* const board_names[] = {"serial8250", "ehci-srvt", "ohci-srvt", "svtemac"};

KTEST(board_devices, macs_get_consecutive_addresses) {
  ktest::driver_model_up();
  u8 saved[6];
  memcpy(saved, srvt_primary_macaddr, 6);
  u32 saved_usb = srvt_usb_enabled, saved_enet1 = srvt_enet1_enabled, saved_mdio = srvt_enet_no_mdio;
  static const u8 base[6] = {0x02, 0x11, 0x22, 0x33, 0xFF, 0x55};
  memcpy(srvt_primary_macaddr, base, 6);
  srvt_usb_enabled = 0;
  srvt_enet1_enabled = 1;
  srvt_enet_no_mdio = 1;
  u32 usb_before = __raw_readl(KSEG1ADDR(0x10480228));
  __raw_writel(0xabc0, KSEG1ADDR(0x10480228));
  KEXPECT_EQ(platform_devices_setup(), 0);
  KEXPECT_EQ(__raw_readl(KSEG1ADDR(0x10480228)), 0xabc0u);  // USB block untouched
  KEXPECT(platform_device_find("ehci-srvt", 0) == nullptr);

  platform_device* uart = platform_device_find("serial8250", 0);
  KASSERT(uart);
  auto* ports = static_cast<serial8250_platform_port*>(uart->dev.platform_data);
  KEXPECT_EQ(ports[2].phys_base, 0x10400B80u);
  KEXPECT_EQ(ports[2].irq, 67u);
  KEXPECT_EQ(ports[3].flags, 0u);

  platform_device* mac0 = platform_device_find("svtemac", 0);
  platform_device* mac1 = platform_device_find("svtemac", 1);
  KASSERT(mac0 && mac1);
  auto* d0 = static_cast<srvt_emac_platform_data*>(mac0->dev.platform_data);
  auto* d1 = static_cast<srvt_emac_platform_data*>(mac1->dev.platform_data);
  KEXPECT_EQ(memcmp(d0->macaddr, base, 6), 0);
  static const u8 next[6] = {0x02, 0x11, 0x22, 0x33, 0x00, 0x55};
  KEXPECT_EQ(memcmp(d1->macaddr, next, 6), 0);
  KEXPECT_EQ(d0->phy_id, -1);
  KEXPECT_EQ(d1->phy_id, -2);
  KEXPECT_EQ(mac1->resource[0].end, 0x100934F7u);

  remove_devices(board_names, 4);
  __raw_writel(usb_before, KSEG1ADDR(0x10480228));
  memcpy(srvt_primary_macaddr, saved, 6);
  srvt_usb_enabled = saved_usb;
  srvt_enet1_enabled = saved_enet1;
  srvt_enet_no_mdio = saved_mdio;
}

KTEST(board_devices, usb_hosts_and_control_block) {
  ktest::driver_model_up();
  u32 saved_usb = srvt_usb_enabled;
  srvt_usb_enabled = 1;
  __raw_writel(0xf, KSEG1ADDR(0x10480228));
  __raw_writel(0xffffffff, KSEG1ADDR(0x1048021C));
  u64 seq = log_capture::mark();
  platform_devices_setup();
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "USB0: IOC was not set by the bootloader; forcing default settings\n"));
  KEXPECT(log_capture::contains(log, "USB0: power enable is active low; overcurrent is active low\n"));
  KEXPECT_EQ(__raw_readl(KSEG1ADDR(0x10480228)), 0x33u);
  KEXPECT_EQ(__raw_readl(KSEG1ADDR(0x1048021C)), 0xfffff47eu);
  platform_device* ohci1 = platform_device_find("ohci-srvt", 1);
  KASSERT(ohci1);
  KEXPECT_EQ(ohci1->resource[0].start, 0x10480600u);
  KEXPECT_EQ(ohci1->resource[0].end, 0x104806FFu);
  KEXPECT_EQ(ohci1->resource[1].start, 64u);
  KEXPECT_EQ(*ohci1->dev.dma_mask, 0xFFFFFFFFull);
  remove_devices(board_names, 4);
  srvt_usb_enabled = saved_usb;
}

const char* const flash_names[] = {"srvtnand", "physmap-flash"};

void set_chip_select(int c, u32 base, u32 config) {
  __raw_writel(base, KSEG1ADDR(0x10000800 + 8 * c));
  __raw_writel(config, KSEG1ADDR(0x10000804 + 8 * c));
}

KTEST(board_devices, flash_chip_selects) {
  ktest::driver_model_up();
  for (int c = 0; c < NUM_CHIP_SELECTS; ++c) set_chip_select(c, 0, 0);
  set_chip_select(1, 0x1c000003, 0x11);  // NOR, 16 bits wide, size code 3: 64 KB
  __raw_writel(1u << (8 + 2), KSEG1ADDR(0x10002814));  // the NAND controller owns CS2
  char opt[] = "=3,7";
  nandcs_setup(opt);
  u64 seq = log_capture::mark();
  vodedav_mtd_setup();
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "EBI CS0: setting up NAND flash (primary)\n"));
  KEXPECT(log_capture::contains(log, "EBI CS1: setting up NOR flash\n"));
  KEXPECT(log_capture::contains(log, "EBI CS2: setting up NAND flash\n"));
  KEXPECT(log_capture::contains(log, "EBI CS3: setting up NAND flash\n"));
  KEXPECT(!log_capture::contains(log, "CS4"));
  KEXPECT_EQ(cs_info[1].size, 0x10000u);
  KEXPECT_EQ(cs_info[1].base, 0x1c000000u);
  KEXPECT_EQ(cs_info[1].width, 2u);

  platform_device* nand0 = platform_device_find("srvtnand", 0);
  KASSERT(nand0);
  auto* nd = static_cast<srvtnand_platform_data*>(nand0->dev.platform_data);
  KEXPECT_EQ(nd->chip_select, 0);
  KEXPECT_EQ(nd->nr_parts, 9);
  KEXPECT_STREQ(nd->parts[8].name, "data");
  KEXPECT_EQ(nd->parts[8].offset, 0x20000000ull);
  platform_device* nor = platform_device_find("physmap-flash", 0);
  KASSERT(nor);
  KEXPECT_EQ(nor->resource[0].end, 0x1c00ffffu);
  KEXPECT_EQ(static_cast<physmap_flash_data*>(nor->dev.platform_data)->width, 2u);

  remove_devices(flash_names, 2);
  memset(nandcs, 0, sizeof(nandcs));
  __raw_writel(0, KSEG1ADDR(0x10002814));
  set_chip_select(1, 0, 0);

  // "noflash" leaves even chip select 0 without a device.
  char none[] = "";
  noflash_setup(none);
  vodedav_mtd_setup();
  KEXPECT(platform_device_find("srvtnand", 1) == nullptr);
  noflash = 0;
}

KTEST(board_devices, board_device_attributes) {
  ktest::driver_model_up();
  if (!srvt_pdev) KASSERT_EQ(srvt_pdev_init(), 0);
  device* dev = &srvt_pdev->dev;
  char page[4096];
  device_attribute* a = device_find_attribute(dev, "chip_rev");
  KASSERT(a);
  a->show(dev, a, page);
  char expected[8];
  snprintf(expected, sizeof(expected), "%02X\n", bchip_rev(bchip_read_id_word()) + 0xA0);
  KEXPECT_STREQ(page, expected);

  a = device_find_attribute(dev, "svmips-d_core_regs");
  KASSERT(a);
  long n = a->show(dev, a, page);
  KEXPECT_EQ(n, 15 * 11);
  KEXPECT_EQ(page[n - 1], '\n');
  KEXPECT_EQ(page[n], '\0');
  KEXPECT_EQ(strchr(page, '\n'), page + n - 1);

  a = device_find_attribute(dev, "cpu_div");
  KASSERT(a);
  KEXPECT_EQ(a->store(dev, a, "7", 1), -EINVAL);
  a = device_find_attribute(dev, "time_at_wakeup");
  KASSERT(a);
  KEXPECT(a->store == nullptr);

  // A reserved-region attribute reads its region, or zeros once it is gone.
  device_attribute bmem = {{"bmem.3", 0444}, nullptr, nullptr};
  device_attribute* bmem0 = device_find_attribute(dev, "bmem.0");
  if (bmem0) {
    bmem.show = bmem0->show;
    bmem.show(dev, &bmem, page);
    KEXPECT_STREQ(page, "0x00000000 0x00000000\n");
  }
}

}  // namespace
}  // namespace zelvo
