// The SoC glue's power hooks, and an EHCI table built for a module from the
// generic operations: suspend takes the controller's interrupt line, its
// accessibility and its clock share away and resume gives all three back
// with the stick still reading; a controller run by a table from
// ehci_init_driver, reset by ehci_setup, carries a stick that becomes a disk.
#include "../mass-storage/ktest_usb.h"

#include <asm/srvt_pm.h>
#include <zelvo/clk.h>
#include <zelvo/irqdesc.h>

namespace zelvo::ktest {
namespace {

s32 usb_clock_count() { return clk_get(nullptr, "usb")->refcnt; }

KTEST(usb_ehci, the_glue_suspends_and_resumes_a_controllers_line_access_and_clock) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_hcd* hcd = rig.hcd;
  irq_desc* desc = irq_to_desc(hcd->irq);
  KASSERT(desc != nullptr);
  u32 depth = desc->depth;
  s32 clocks = usb_clock_count();
  run_in_thread([&] {
    KEXPECT_EQ(srvt_usb_suspend(hcd), 0);
    KEXPECT_EQ(desc->depth, depth + 1);
    KEXPECT(!HCD_HW_ACCESSIBLE(hcd));
    KEXPECT_EQ(usb_clock_count(), clocks - 1);
    KEXPECT_EQ(srvt_usb_resume(hcd), 0);
  }, 200000, usb_board_tick);
  KEXPECT_EQ(desc->depth, depth);
  KEXPECT(HCD_HW_ACCESSIBLE(hcd));
  KEXPECT_EQ(usb_clock_count(), clocks);
  u8 pattern[512], got[512];
  for (int i = 0; i < 512; ++i) pattern[i] = static_cast<u8>(i * 11 + 5);
  KASSERT_EQ(zs_ktest_usb_write_image(0, 7 * 512ull, pattern, 512), 0);
  memset(got, 0, sizeof got);
  KEXPECT_EQ(rig.read_sector(7, got), 0);
  KEXPECT_EQ(memcmp(got, pattern, 512), 0);
}

// A module's reset: it stores the capability window, as ehci_setup expects.
int module_reset_calls;
int module_reset(usb_hcd* hcd) {
  ++module_reset_calls;
  hcd_to_ehci(hcd)->caps = hcd->regs;
  return ehci_setup(hcd);
}

KTEST(usb_ehci, a_table_from_ehci_init_driver_runs_the_socs_second_controller) {
  hc_driver plain;
  ehci_init_driver(&plain, nullptr);
  KEXPECT_STREQ(plain.description, "ehci_hcd");
  KEXPECT_STREQ(plain.product_desc, "EHCI Host Controller");
  KEXPECT_EQ(plain.hcd_priv_size, EHCI_PRIV_SIZE);
  KEXPECT_EQ(plain.flags, 0x21u);
  KEXPECT(plain.reset == ehci_setup);
  KEXPECT(plain.bus_suspend == nullptr && plain.bus_resume == nullptr);

  ehci_driver_overrides over = {.extra_priv_size = 24, .reset = module_reset};
  hc_driver driver;
  ehci_init_driver(&driver, &over);
  KEXPECT_EQ(driver.hcd_priv_size, EHCI_PRIV_SIZE + 24);
  KEXPECT(driver.reset == module_reset);

  ehci_rig base;  // brings the core up; its controller is the first one
  KASSERT(base.hcd != nullptr);
  module_reset_calls = 0;
  platform_device* pdev = nullptr;
  usb_hcd* hcd = nullptr;
  run_in_thread([&] {
    pdev = srvt_new_usb_host("usb-module-ehci-test", 1, 0x480500, 57);
    if (pdev && platform_device_add(pdev) == 0 && srvt_usb_probe(pdev, "ehci_hcd", &driver) == 0)
      hcd = static_cast<usb_hcd*>(dev_get_drvdata(&pdev->dev));
  }, 200000, usb_tick);
  KEXPECT_EQ(module_reset_calls, 1);
  if (hcd) {
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    KEXPECT_EQ(ehci->sbrn, 0x20);
    KEXPECT_EQ(HCS_N_PORTS(ehci->hcs_params), 1u);
    // The extra area after the controller record is the module's to use.
    memset(reinterpret_cast<u8*>(ehci) + EHCI_PRIV_SIZE, 0xa5, 24);
    char words[64];
    snprintf(words, sizeof words, "size=%llu speed=high", static_cast<unsigned long long>(STICK_BYTES));
    KEXPECT_EQ(zs_ktest_usb_stick(1, words), 0);
    KEXPECT(base.wait_for([&] { return ehci_rig::disk_of(usb_hub_find_child(hcd->self.root_hub, 1)) != nullptr; }));
  }
  KEXPECT(hcd != nullptr);
  zs_ktest_usb_unplug(1);
  run_in_thread([&] {
    if (hcd) srvt_usb_remove(pdev);
    if (pdev) platform_device_unregister(pdev);
  }, 200000, usb_tick);
}

}  // namespace
}  // namespace zelvo::ktest
