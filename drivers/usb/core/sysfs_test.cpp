// Attribute files as programs use them: an interface's association
// descriptor in its iad_ files, the root hub's authorisation default for
// the devices that come later, and the uevent variables of a device and
// its interface.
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

// Turned off by a program, the default leaves a stick plugged in later
// unauthorised and unconfigured.
KTEST(usb_core, a_program_turns_off_the_authorization_of_new_devices) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  char root_hub[16];
  snprintf(root_hub, sizeof root_hub, "usb%d", rig.hcd->self.busnum);
  {
    program_root root;
    program_run run(root.env, "usb_authorized_default", root_hub);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  char words[64];
  snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->state == USB_STATE_ADDRESS; }));
  usb_device* udev = rig.child();
  KASSERT(udev != nullptr);
  KEXPECT(!udev->authorized);
  KEXPECT(udev->actconfig == nullptr);
}

// The device file names the node and the device's identity; the interface
// file adds the interface's class triple and the alias drivers match on.
// Numbers are hexadecimal in PRODUCT and MODALIAS and decimal elsewhere.
KTEST(usb_devices, a_program_reads_the_uevent_variables_of_a_device_and_interface) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  char words[96];
  snprintf(words, sizeof words, "size=%llu vendor=0x1234 product=0xa0c release=0x0102",
           static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  usb_device* udev = rig.child();
  int bus = udev->bus->busnum, dev = udev->devnum;
  char want[512];
  snprintf(want, sizeof want,
           "MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/%03d/%03d\nDEVTYPE=usb_device\nDRIVER=usb\n"
           "PRODUCT=1234/a0c/102\nTYPE=0/0/0\nBUSNUM=%03d\nDEVNUM=%03d\n--\n"
           "DEVTYPE=usb_interface\nDRIVER=usb-storage\nPRODUCT=1234/a0c/102\nTYPE=0/0/0\nINTERFACE=8/6/80\n"
           "MODALIAS=usb:v1234p0A0Cd0102dc00dsc00dp00ic08isc06ip50in00\n",
           (bus - 1) * 128 + dev - 1, bus, dev, bus, dev);
  program_root root;
  program_run run(root.env, "usb_uevent_files", dev_name(&udev->dev));
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), want);
}

}  // namespace
}  // namespace zelvo::ktest
