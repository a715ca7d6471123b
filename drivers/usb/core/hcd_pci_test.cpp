// The PCI glue for host controllers, with the board's PCI EHCI function
// and a small controller driver of the test's own: probing claims and maps
// the function's registers and brings up a root hub the hub driver binds
// to; removing takes it down and frees the registers; refusals leave the
// function disabled.
#include <zelvo/ioport.h>
#include <zelvo/pci_ktest_seam.h>

#include <asm/io.h>

#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int PCI_HCD_SLOT = 13;  // a slot whose INTA is wired
constexpr u32 PCI_COMMAND_MASTER = 0x4;

// A root hub of one port with nothing on it; the calls the glue causes are
// counted.
struct pci_test_hc {
  static inline int starts, stops, irqs, shutdowns;
  static inline u32 capability_word;
  static int start(usb_hcd* hcd) {
    ++starts;
    capability_word = readl(hcd->regs);
    hcd->state = HC_STATE_RUNNING;
    return 0;
  }
  static void stop(usb_hcd*) { ++stops; }
  static irqreturn_t irq(usb_hcd*) { return ++irqs, IRQ_NONE; }
  static void shutdown(usb_hcd*) { ++shutdowns; }
  static int hub_status_data(usb_hcd*, char*) { return 0; }
  static int hub_control(usb_hcd*, u16 type_req, u16, u16, char* buf, u16 length) {
    switch (type_req) {
      case 0xa006: {  // GetHubDescriptor: one port, no power switching
        static const u8 desc[9] = {9, 0x29, 1, 0x02, 0x00, 10, 0, 0x00, 0xff};
        memcpy(buf, desc, length < sizeof desc ? length : sizeof desc);
        return length < sizeof desc ? length : sizeof desc;
      }
      case 0xa000:  // GetHubStatus
        memset(buf, 0, 4);
        return 4;
      case 0xa300:  // GetPortStatus: powered, nothing connected
        memset(buf, 0, 4);
        buf[1] = 0x01;
        return 4;
      default:
        return 0;
    }
  }
  static void reset() { starts = stops = irqs = shutdowns = 0; capability_word = 0; }
};

const hc_driver pci_test_hc_driver = {
    .description = "pci-test-hcd",
    .product_desc = "PCI test controller",
    .hcd_priv_size = 0,
    .irq = pci_test_hc::irq,
    .flags = HCD_MEMORY | HCD_USB2,
    .start = pci_test_hc::start,
    .stop = pci_test_hc::stop,
    .shutdown = pci_test_hc::shutdown,
    .hub_status_data = pci_test_hc::hub_status_data,
    .hub_control = pci_test_hc::hub_control,
};

// The EHCI function in the slot, found by a rescan, with its interrupt
// line assigned as start-up does.
pci_dev* plug_pci_ehci() {
  board_pci_up();
  if (zs_ktest_pci_function("slot=13 pin=1 vendor=0x1B7E device=0x4020 class=0x0c0320 bar0=mem32:0x400 "
                            "model=ehci usb_firmware=none"))
    return nullptr;
  pci_bus* bus = srvt_pci23_controller.bus;
  if (!pci_sleeping([&] { pci_rescan_bus(bus); })) return nullptr;
  pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
  return pci_get_slot(bus, PCI_DEVFN(PCI_HCD_SLOT, 0));
}

void unplug_pci_ehci(pci_dev* dev) {
  pci_dev_put(dev);
  pci_sleeping([dev] { pci_stop_and_remove_bus_device(dev); });
  zs_ktest_pci_clear();
}

int probe_in_thread(pci_dev* dev, const pci_device_id* id) {
  int ret = 1;
  run_in_thread([&] { ret = usb_hcd_pci_probe(dev, id); }, 200000, usb_tick);
  return ret;
}

// Whether BAR 0's range can be claimed: free, not held by a controller.
bool registers_free(pci_dev* dev) {
  u32 start = static_cast<u32>(pci_resource_start(dev, 0)), len = static_cast<u32>(pci_resource_len(dev, 0));
  if (!__request_region(&iomem_resource, start, len, "probe-check", 0)) return false;
  __release_region(&iomem_resource, start, len);
  return true;
}

KTEST(usb_devices, an_ehci_on_pci_is_probed_and_its_root_hub_appears) {
  usb_up();
  pci_dev* dev = plug_pci_ehci();
  KASSERT(dev != nullptr);
  pci_test_hc::reset();
  const pci_device_id id = {0x1B7E, 0x4020, PCI_ANY_ID, PCI_ANY_ID, 0, 0,
                            reinterpret_cast<unsigned long>(&pci_test_hc_driver)};
  KASSERT_EQ(probe_in_thread(dev, &id), 0);
  auto* hcd = static_cast<usb_hcd*>(pci_get_drvdata(dev));
  KASSERT(hcd != nullptr);
  KEXPECT_EQ(pci_test_hc::starts, 1);
  // The registers are BAR 0's: the capability length and the EHCI version.
  KEXPECT_EQ(pci_test_hc::capability_word, 0x01000020u);
  KEXPECT(pci_is_enabled(dev));
  u16 command = 0;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  KEXPECT(command & PCI_COMMAND_MASTER);
  KEXPECT(!registers_free(dev));
  KEXPECT(hcd->irq == dev->irq && dev->irq != 0);
  usb_device* root = hcd->self.root_hub;
  KASSERT(root != nullptr);
  KEXPECT(driver_wait([&] { return root->maxchild == 1; }, 20000));
  KEXPECT_EQ(root->state, USB_STATE_CONFIGURED);

  // Shutdown quiets the controller and disables the function.
  usb_hcd_pci_shutdown(dev);
  KEXPECT_EQ(pci_test_hc::shutdowns, 1);
  KEXPECT(!pci_is_enabled(dev));
  KASSERT_EQ(pci_enable_device(dev), 0);  // as the next start-up would

  run_in_thread([&] { usb_hcd_pci_remove(dev); }, 200000, usb_tick);
  KEXPECT_EQ(pci_test_hc::irqs, 1);  // the handler ran once before the teardown
  KEXPECT_EQ(pci_test_hc::stops, 1);
  KEXPECT(pci_get_drvdata(dev) == nullptr);
  KEXPECT(registers_free(dev));
  KEXPECT(!pci_is_enabled(dev));
  usb_hcd_pci_remove(dev);  // nothing attached any more: nothing happens
  unplug_pci_ehci(dev);
}

// Refusals: no id or no controller driver in it, a function without an
// interrupt line, registers someone else holds. Each leaves the function
// disabled and no controller behind (nor a pointer to the one dropped).
KTEST(usb_devices, a_pci_controller_the_glue_refuses_is_left_disabled) {
  usb_up();
  pci_dev* dev = plug_pci_ehci();
  KASSERT(dev != nullptr);
  const pci_device_id with_driver = {0x1B7E, 0x4020, PCI_ANY_ID, PCI_ANY_ID, 0, 0,
                                     reinterpret_cast<unsigned long>(&pci_test_hc_driver)};
  const pci_device_id without_driver = {0x1B7E, 0x4020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};
  const struct {
    const pci_device_id* id;
    bool no_irq;
    bool registers_taken;
    int result;
    const char* log;
  } cases[] = {
      {nullptr, false, false, -EINVAL, nullptr},
      {&without_driver, false, false, -EINVAL, nullptr},
      {&with_driver, true, false, -ENODEV, "Found HC with no IRQ. Check BIOS/PCI 0000:00:0d.0 setup!\n"},
      {&with_driver, false, true, -EBUSY, nullptr},
  };
  u32 irq = dev->irq;
  u32 start = static_cast<u32>(pci_resource_start(dev, 0)), len = static_cast<u32>(pci_resource_len(dev, 0));
  for (const auto& c : cases) {
    pci_test_hc::reset();
    if (c.no_irq) dev->irq = 0;
    if (c.registers_taken) KASSERT(__request_region(&iomem_resource, start, len, "another", 0) != nullptr);
    u64 mark = log_mark();
    KEXPECT_EQ(probe_in_thread(dev, c.id), c.result);
    dev->irq = irq;
    if (c.registers_taken) __release_region(&iomem_resource, start, len);
    const char* log = log_since(mark);
    if (c.log) KEXPECT(strstr(log, c.log) != nullptr);
    if (c.id && c.id->driver_data) {
      char fail_line[48];
      snprintf(fail_line, sizeof fail_line, "init 0000:00:0d.0 fail, %d\n", c.result);
      KEXPECT(strstr(log, fail_line) != nullptr);
    }
    KEXPECT_EQ(pci_test_hc::starts, 0);
    KEXPECT(pci_get_drvdata(dev) == nullptr);
    KEXPECT(!pci_is_enabled(dev));
    KEXPECT(registers_free(dev));
  }
  unplug_pci_ehci(dev);
}

}  // namespace
}  // namespace zelvo::ktest
