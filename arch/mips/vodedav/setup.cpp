// The board's devices: the UARTs, the USB hosts with the USB control block's
// settings, and the Ethernet MACs with their addresses; and the board's part
// of the platform set-up.
#include <asm/io.h>
#include <asm/srvt_board.h>
#include <asm/vodedav.h>
#include <zelvo/console.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

char serial_options[] = "115200";

constexpr u32 UART_CLOCK_HZ = 81000000;

// The SoC's UARTs, probed and mapped by the 8250 driver.
serial8250_platform_port uart_ports[] = {
    {.phys_base = 0x10400B00, .irq = 22, .uartclk = UART_CLOCK_HZ, .reg_shift = 2, .io_type = UPIO_MEM32,
     .flags = PORTF_IOREMAP | PORTF_BOOT_AUTOCONF},
    {.phys_base = 0x10400B40, .irq = 66, .uartclk = UART_CLOCK_HZ, .reg_shift = 2, .io_type = UPIO_MEM32,
     .flags = PORTF_IOREMAP | PORTF_BOOT_AUTOCONF},
    {.phys_base = 0x10400B80, .irq = 67, .uartclk = UART_CLOCK_HZ, .reg_shift = 2, .io_type = UPIO_MEM32,
     .flags = PORTF_IOREMAP | PORTF_BOOT_AUTOCONF},
    {},
};

platform_device uart_device = {
    .name = "serial8250", .id = 0, .dev = {.platform_data = uart_ports, .release = srvt_bogus_release}};

resource emac_resources[2][2] = {
    {{0x10080000, 0x100834F7, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
     {16, 16, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr}},
    {{0x10090000, 0x100934F7, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
     {65, 65, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr}},
};
srvt_emac_platform_data emac_data[2] = {{1, -1, {}, {}}, {2, -1, {}, {}}};
platform_device emac_devices[2] = {
    {.name = "svtemac",
     .id = 0,
     .dev = {.platform_data = &emac_data[0], .release = srvt_bogus_release},
     .num_resources = 2,
     .resource = emac_resources[0]},
    {.name = "svtemac",
     .id = 1,
     .dev = {.platform_data = &emac_data[1], .release = srvt_bogus_release},
     .num_resources = 2,
     .resource = emac_resources[1]},
};

constexpr u32 USB_CTRL_0 = 0x10480218, USB_CTRL_1 = 0x1048021C, USB_CTRL_2 = 0x10480220,
              USB_CTRL_SETUP = 0x10480228;
constexpr u32 USB_IOC = 1u << 4, USB_IPP = 1u << 5;

u64 usb_dma_mask = 0xFFFFFFFF;

// Every control-register write is read back before the next one.
void usb_update(u32 phys, u32 clear, u32 set) {
  u32 addr = KSEG1ADDR(phys);
  __raw_writel((__raw_readl(addr) & ~clear) | set, addr);
  __raw_readl(addr);
}

}  // namespace

void srvt_bogus_release(device*) {}

int srvt_alloc_macaddr(u8* dst) {
  memcpy(dst, srvt_primary_macaddr, 6);
  srvt_primary_macaddr[4]++;  // the next caller gets the next address, without carry
  return 0;
}

void bchip_usb_init() {
  usb_update(USB_CTRL_SETUP, 0xf, 0x3);
  if (!(__raw_readl(KSEG1ADDR(USB_CTRL_SETUP)) & USB_IOC)) {
    printk(KERN_WARNING "USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
    usb_update(USB_CTRL_SETUP, 0, USB_IOC);
    usb_update(USB_CTRL_SETUP, 0, USB_IPP);
  }
  u32 setup = __raw_readl(KSEG1ADDR(USB_CTRL_SETUP));
  printk(KERN_INFO "USB%d: power enable is active %s; overcurrent is active %s\n", 0,
         (setup & USB_IPP) ? "low" : "high", (setup & USB_IOC) ? "low" : "high");
  usb_update(USB_CTRL_2, 1, 0);
  usb_update(USB_CTRL_1, 1, 0);
  usb_update(USB_CTRL_1, 0x1f << 7, 1u << 10);
  usb_update(USB_CTRL_0, 0, 1u << 5);
}

platform_device* srvt_new_usb_host(const char* name, int id, u32 offset, u32 irq) {
  platform_device* pdev = platform_device_alloc(name, id);
  if (!pdev) return nullptr;
  const resource res[2] = {
      {0x10000000u | offset, (0x10000000u | offset) + 0xff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
      {irq, irq, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr},
  };
  if (platform_device_add_resources(pdev, res, 2)) {
    platform_device_put(pdev);
    return nullptr;
  }
  pdev->dev.dma_mask = &usb_dma_mask;
  pdev->dev.coherent_dma_mask = 0xFFFFFFFF;
  return pdev;
}

int platform_devices_setup() {
  platform_device_register(&uart_device);
  if (srvt_usb_enabled) {
    bchip_usb_init();
    platform_device* hosts[4] = {
        srvt_new_usb_host("ehci-srvt", 0, 0x480300, 62),
        srvt_new_usb_host("ehci-srvt", 1, 0x480500, 57),
        srvt_new_usb_host("ohci-srvt", 0, 0x480400, 63),
        srvt_new_usb_host("ohci-srvt", 1, 0x480600, 64),
    };
    for (platform_device* host : hosts)
      if (host && platform_device_add(host)) platform_device_put(host);
  }
  srvt_alloc_macaddr(emac_data[0].macaddr);
  platform_device_register(&emac_devices[0]);
  if (srvt_enet1_enabled) {
    srvt_alloc_macaddr(emac_data[1].macaddr);
    if (srvt_enet_no_mdio) emac_data[1].phy_id = -2;
    platform_device_register(&emac_devices[1]);
  }
  return 0;
}
arch_initcall(platform_devices_setup);

void plat_mem_setup() {
  vodedav_reset_setup();
  panic_timeout = 180;
  add_preferred_console("ttyS", 0, serial_options);
}

void bus_error_init() {}

}  // namespace zelvo
