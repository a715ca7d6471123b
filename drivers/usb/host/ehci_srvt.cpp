// The SoC's USB host glue: the two EHCI platform devices ("ehci-srvt") run
// the EHCI driver through the host-controller framework, sharing the "usb"
// clock; the controller's own reset writes the SoC's vendor words.
#include <zelvo/clk.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <asm/bitops.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/platform_device.h>

#include "ehci.h"

namespace zelvo {

namespace {

clk* usb_clk;

int ehci_srvt_reset(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  ehci->caps = hcd->regs;
  ehci->regs = static_cast<u8 __iomem*>(hcd->regs) + (ehci_readl(ehci, ehci->caps) & 0xff);
  ehci->hcs_params = ehci_readl(ehci, static_cast<u8 __iomem*>(ehci->caps) + 4);
  ehci->sbrn = 0x20;
  ehci_writel(ehci, CMD_RESET, ehci_reg(ehci, EHCI_USBCMD));
  for (int i = 0; i < 10; ++i) mdelay(1);
  // The SoC's vendor words, written once at reset.
  ehci_writel(ehci, 0x00800040, ehci_reg(ehci, 0x84));
  ehci_writel(ehci, 0x00000001, ehci_reg(ehci, 0x8C));
  ehci_halt(ehci);
  return ehci_init(hcd);
}

void ehci_srvt_shutdown(usb_hcd* hcd) {
  if (HCD_HW_ACCESSIBLE(hcd)) ehci_shutdown(hcd);
}

// Whether a GetPortStatus for the port will end its resume signalling:
// its deadline is set and has passed, and the port still resumes.
bool ends_resume(ehci_hcd* ehci, u16 typeReq, u16 wIndex) {
  int index = (wIndex & 0xff) - 1;
  if (typeReq != GetPortStatus || index < 0 || index >= static_cast<int>(HCS_N_PORTS(ehci->hcs_params))) return false;
  u32 deadline = ehci->reset_done[index];
  if (!deadline || !time_after_eq(jiffies, deadline)) return false;
  return ehci_readl(ehci, ehci_reg(ehci, EHCI_PORTSC + 4 * static_cast<u32>(index))) & PORT_RESUME;
}

// The SoC's ports end resume signalling just after a microframe boundary:
// with local interrupts off, wait for FRINDEX to move on (at most two
// microframes) and 5 microseconds more before the request ends it.
int ehci_srvt_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  if (!ends_resume(ehci, typeReq, wIndex)) return ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
  u32 flags = arch_local_irq_save();
  void __iomem* frindex = ehci_reg(ehci, EHCI_FRINDEX);
  u32 start = ehci_readl(ehci, frindex);
  for (int waited = 0; waited < 250 && ehci_readl(ehci, frindex) == start; ++waited) udelay(1);
  udelay(5);
  int retval = ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
  arch_local_irq_restore(flags);
  return retval;
}

const hc_driver ehci_srvt_hc_driver = {
    .description = "ehci_hcd",
    .product_desc = "Sarvento STB EHCI",
    .hcd_priv_size = EHCI_PRIV_SIZE,
    .irq = ehci_irq,
    .flags = HCD_MEMORY | HCD_USB2,
    .reset = ehci_srvt_reset,
    .start = ehci_run,
    .pci_suspend = nullptr,
    .pci_resume = nullptr,
    .stop = ehci_stop,
    .shutdown = ehci_srvt_shutdown,
    .get_frame_number = ehci_get_frame,
    .urb_enqueue = ehci_urb_enqueue,
    .urb_dequeue = ehci_urb_dequeue,
    .map_urb_for_dma = nullptr,
    .unmap_urb_for_dma = nullptr,
    .endpoint_disable = ehci_endpoint_disable,
    .endpoint_reset = ehci_endpoint_reset,
    .hub_status_data = ehci_hub_status_data,
    .hub_control = ehci_srvt_hub_control,
    .bus_suspend = nullptr,
    .bus_resume = nullptr,
    .start_port_reset = nullptr,
    .relinquish_port = ehci_relinquish_port,
    .port_handed_over = ehci_port_handed_over,
    .clear_tt_buffer_complete = ehci_clear_tt_buffer_complete,
    .alloc_dev = nullptr,
    .free_dev = nullptr,
};

}  // namespace

int srvt_usb_probe(platform_device* pdev, const char* bus_name, const hc_driver* driver) {
  if (usb_disabled()) return -ENODEV;
  if (!usb_clk) usb_clk = clk_get(nullptr, "usb");
  if (!IS_ERR_OR_NULL(usb_clk)) clk_enable(usb_clk);
  auto disable_clock = [] {
    if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
  };
  resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res) {
    dev_err(&pdev->dev, "platform_get_resource error.\n");
    disable_clock();
    return -ENODEV;
  }
  int irq = platform_get_irq(pdev, 0);
  if (irq < 0) {
    dev_err(&pdev->dev, "platform_get_irq error.\n");
    disable_clock();
    return -ENODEV;
  }
  usb_hcd* hcd = usb_create_hcd(driver, &pdev->dev, bus_name);
  if (!hcd) {
    dev_err(&pdev->dev, "Failed to create hcd");
    disable_clock();
    return -ENOMEM;
  }
  hcd->rsrc_start = static_cast<u32>(res->start);
  hcd->rsrc_len = static_cast<u32>(res->end - res->start + 1);
  hcd->regs = ioremap_nocache(hcd->rsrc_start, hcd->rsrc_len);
  int ret = usb_add_hcd(hcd, static_cast<u32>(irq), 0x20);
  if (ret == 0) return 0;
  dev_err(&pdev->dev, "Failed to add hcd");
  iounmap(hcd->regs);
  usb_put_hcd(hcd);
  disable_clock();
  return ret;
}

int srvt_usb_remove(platform_device* pdev) {
  auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(&pdev->dev));
  if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
  usb_remove_hcd(hcd);
  iounmap(hcd->regs);
  usb_put_hcd(hcd);
  return 0;
}

// Power hooks for a module that stops a controller's clock. The line is
// disabled first, which waits for a running handler, so no handler sees the
// controller become inaccessible under it; resume undoes it in reverse.
int srvt_usb_suspend(usb_hcd* hcd) {
  if (hcd->irq) disable_irq(hcd->irq);
  clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
  if (!IS_ERR_OR_NULL(usb_clk)) clk_disable(usb_clk);
  return 0;
}

int srvt_usb_resume(usb_hcd* hcd) {
  if (!IS_ERR_OR_NULL(usb_clk)) clk_enable(usb_clk);
  set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
  if (hcd->irq) enable_irq(hcd->irq);
  return 0;
}

namespace {

int ehci_hcd_srvt_probe(platform_device* pdev) { return srvt_usb_probe(pdev, "ehci_hcd", &ehci_srvt_hc_driver); }
int ehci_hcd_srvt_remove(platform_device* pdev) { return srvt_usb_remove(pdev); }

platform_driver ehci_hcd_srvt_driver = {
    .probe = ehci_hcd_srvt_probe,
    .remove = ehci_hcd_srvt_remove,
    .shutdown = usb_hcd_platform_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ehci-srvt"},
    .id_table = nullptr,
};

}  // namespace

int ehci_hcd_init() {
  if (usb_disabled()) return -ENODEV;
  printk(KERN_INFO "%s: USB 2.0 'Enhanced' Host Controller (EHCI) Driver\n", "ehci_hcd");
  usb_hcds_loaded |= 1u << 2;
  if (usb_hcds_loaded & 3)
    printk(KERN_WARNING "Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after\n");
  int retval = platform_driver_register(&ehci_hcd_srvt_driver);
  if (retval < 0) usb_hcds_loaded &= ~(1u << 2);
  return retval;
}

void ehci_hcd_cleanup() {
  platform_driver_unregister(&ehci_hcd_srvt_driver);
  usb_hcds_loaded &= ~(1u << 2);
}

static int ehci_hcd_init_call() { return ehci_hcd_init(); }
device_initcall(ehci_hcd_init_call);

}  // namespace zelvo
