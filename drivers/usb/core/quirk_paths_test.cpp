// Device quirks from the table, by vendor and product, on the board's test
// device: what the host reads of a device that chokes on 255-byte string
// reads, and which interface descriptors it keeps of one that lists more
// than it declares.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int SETUP_GET_DESCRIPTOR = 6;

// A device that chokes on 255-byte string reads is asked for each string's
// length first (two reads per string instead of one) and its strings still
// come out whole. A device whose interface descriptors are to be held to
// bNumInterfaces keeps only what comes before its declared count is
// reached: the test device declares one interface, so its altsetting 1 is
// dropped with a warning.
KTEST(usb_devices, quirky_devices_have_their_strings_and_interfaces_read_their_way) {
  const struct {
    u16 vendor, product;
    u32 quirk;
    int altsettings;
    bool more_string_reads;
    const char* log;
  } cases[] = {
      {0x5A4C, 0x7E57, 0, 2, false, ""},
      {0x03f0, 0x0701, QUIRK_STRING_FETCH_255, 2, true, ""},
      {0x1908, 0x1315, QUIRK_HONOR_BNUMINTERFACES, 1, false,
       "config 1 has more interface descriptors, than it declares in bNumInterfaces, ignoring interface number: 0"},
  };
  int plain_reads = -1;
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    u64 mark = log_mark();
    KASSERT_EQ(zs_ktest_usb_testdev_ids(0, c.vendor, c.product, 1), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
    usb_device* udev = rig.child();
    KEXPECT_EQ(udev->quirks, c.quirk);
    KEXPECT(udev->product && !strcmp(udev->product, "Loopback test device"));
    KEXPECT(udev->manufacturer && !strcmp(udev->manufacturer, "Zelvo"));
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KEXPECT(intf && static_cast<int>(intf->num_altsetting) == c.altsettings);
    KEXPECT(strstr(log_since(mark), c.log) != nullptr);
    int reads = zs_ktest_usb_standard_requests(0, SETUP_GET_DESCRIPTOR);
    if (plain_reads < 0) plain_reads = reads;
    // Language list, manufacturer and product at least are read twice.
    if (c.more_string_reads) KEXPECT(reads - plain_reads >= 3);
    else KEXPECT_EQ(reads, plain_reads);
  }
}

}  // namespace
}  // namespace zelvo::ktest
