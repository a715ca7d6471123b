// An interface that comes with an association descriptor shows it in its
// iad_ files, as a program reads them.
#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

KTEST(usb_core, a_program_reads_the_association_of_an_interface) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
  usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
  KASSERT(intf != nullptr);
  program_root root;
  program_run run(root.env, "usb_iad_files", dev_name(&intf->dev));
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
}

}  // namespace
}  // namespace zelvo::ktest
