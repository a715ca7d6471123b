// Sticks posing as devices of the unusual-device table: each gets its
// row's command set, transport and flags, its start-up step runs against
// the stick, and it becomes a disk or is refused as the row says.
#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_usb.h"

namespace zelvo::ktest {
namespace {

struct unusual_case {
  u16 vendor, product, release;
  bool disk;             // becomes a disk
  u32 fflags;            // quirk flags of the binding
  const char* protocol;  // command set in use (with a disk)
  const char* logged;    // a line of the probe, or null
};

const unusual_case unusual_cases[] = {
    // eUSCSI bridge: the vendor request is sent and its stall ignored.
    {0x04e6, 0x000b, 0x0100, true, US_FL_SCM_MULT_TARG, "Transparent SCSI", nullptr},
    // The row's Bulk-Only transport is what the stick reports anyway.
    {0x090a, 0x1200, 0x0100, true, 0, "Reduced Block Commands (RBC)", "has an unneeded Protocol entry"},
    {0x0451, 0x5416, 0x0100, true, US_FL_NEED_OVERRIDE, "Transparent SCSI", nullptr},
    {0x0ace, 0x2011, 0x0101, false, 0, nullptr, "device ignored"},
    // Outside the row's release range the generic row binds.
    {0x0ace, 0x2011, 0x0100, true, 0, "Transparent SCSI", nullptr},
    // Mode switches of modems: this stick's INQUIRY does not name an
    // Option modem, and SET FEATURE leaves it a stick.
    {0x05c6, 0x1000, 0x0100, true, 0, "Transparent SCSI", nullptr},
    {0x12d1, 0x1001, 0x0000, true, 0, "Transparent SCSI", nullptr},
    {0x1019, 0x0c55, 0x0100, true, 0, "Transparent SCSI", nullptr},
    {0x0525, 0xa4a5, 0x0100, true, US_FL_CAPACITY_OK, "Transparent SCSI", "Quirks match for vid 0525 pid a4a5: 10000"},
};

KTEST(usb_storage, sticks_posing_as_unusual_devices_get_what_their_rows_say) {
  for (const unusual_case& c : unusual_cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    u64 mark = log_mark();
    char words[96];
    snprintf(words, sizeof words, "size=%llu vendor=%#x product=%#x release=%#x",
             static_cast<unsigned long long>(STICK_BYTES), c.vendor, c.product, c.release);
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    bool settled = rig.wait_for([&] {
      usb_device* udev = rig.child();
      usb_interface* intf = udev && udev->actconfig ? usb_ifnum_to_if(udev, 0) : nullptr;
      return c.disk ? rig.disk() != nullptr : intf && !intf->dev.driver && strstr(log_since(mark), c.logged);
    });
    if (!settled) printk(KERN_ERR "stick %04x:%04x did not settle\n", c.vendor, c.product);
    KEXPECT(settled);
    if (c.logged && !KEXPECT(strstr(log_since(mark), c.logged) != nullptr)) KEXPECT_STREQ(log_since(mark), "");
    if (!c.disk || !settled) continue;
    us_data* us = rig.storage();
    KEXPECT_EQ(us->fflags, c.fflags);
    KEXPECT_STREQ(us->protocol_name, c.protocol);
    u8 sector[512];
    KEXPECT_EQ(read_sector_of(__scsi_device_lookup(us_to_host(us), 0, 0, 0), 0, sector), 0);
  }
}

// A stick posing as a camera whose INQUIRY answer is broken: the driver
// answers in its place with the row's names and the stick's release, and
// the disk is named after them.
KTEST(usb_storage, a_device_with_a_broken_inquiry_is_named_by_its_row) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  char words[96];
  snprintf(words, sizeof words, "size=%llu vendor=0x04cb product=0x0100 release=0x1234",
           static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  us_data* us = rig.storage();
  KEXPECT_EQ(us->fflags, US_FL_SINGLE_LUN | US_FL_FIX_INQUIRY);
  scsi_device* sdev = __scsi_device_lookup(us_to_host(us), 0, 0, 0);
  KASSERT(sdev != nullptr);
  KEXPECT_EQ(strncmp(sdev->vendor, "Fujifilm", 8), 0);
  KEXPECT_EQ(strncmp(sdev->model, "FinePix 1400Zoom", 16), 0);
  KEXPECT_EQ(strncmp(sdev->rev, "1234", 4), 0);
  u8 sector[512];
  KEXPECT_EQ(read_sector_of(sdev, 0, sector), 0);
}

// A Sierra modem posing as storage: told to stay storage it becomes a disk
// whose interface says so in "truinst"; told to be a modem it is switched
// and refused.
KTEST(usb_storage, a_sierra_modem_stays_storage_or_is_switched_as_the_parameter_says) {
  int saved = usb_stor_swi_tru_install;
  static const int modes[] = {2, 3};
  for (int mode : modes) {
    usb_stor_swi_tru_install = mode;
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    char words[96];
    snprintf(words, sizeof words, "size=%llu vendor=0x1199 product=0x0fff", static_cast<unsigned long long>(STICK_BYTES));
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    if (mode == 3) {
      KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
      for (int i = 0; i < 100; ++i) rig.wait_for([] { return false; }, 10);
      KEXPECT(rig.storage() == nullptr);
      continue;
    }
    KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
    KASSERT(intf != nullptr);
    sysfs_dirent* sd = sysfs_get_dirent(intf->dev.kobj.sd, nullptr, "truinst");
    KEXPECT(sd != nullptr);
    sysfs_put(sd);
  }
  usb_stor_swi_tru_install = saved;
}

}  // namespace
}  // namespace zelvo::ktest
