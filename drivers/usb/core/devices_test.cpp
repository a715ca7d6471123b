// The listing of buses and devices, read into a user buffer: a hub with
// two sticks behind it, a device with an association descriptor, reads in
// pieces that continue where the last one stopped, bad reads, and the
// poll that tells a listing reader that devices came or went.
#include <asm/ktest_user_mode.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// The whole listing, read in pieces of chunk bytes into the user page.
struct listing_reader : ktest_user::user_mode_fixture {
  file f = {};
  char text[16384];
  ssize_t read_at(s64* pos, u32 to, size_t count) { return usbfs_devices_fops.read(&f, to, count, pos); }
  const char* read_all(size_t chunk) {
    s64 pos = 0;
    size_t len = 0;
    for (ssize_t n; (n = read_at(&pos, ktest_user::DATA, chunk)) > 0 && len + static_cast<size_t>(n) < sizeof text;) {
      memcpy(text + len, frames[1], static_cast<size_t>(n));
      len += static_cast<size_t>(n);
    }
    text[len] = 0;
    return text;
  }
};

KTEST(usb_core, the_listing_shows_a_hub_and_the_sticks_behind_it) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  KASSERT(rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; }));
  char words[64];
  snprintf(words, sizeof words, "size=%llu speed=high", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_hub_stick(0, 2, words), 0);
  KASSERT(rig.wait_for([&] { return ehci_rig::storage_of(rig.at(ZS_USB_BEHIND_HUB(0, 2))) != nullptr; }));
  snprintf(words, sizeof words, "size=%llu speed=full", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_hub_stick(0, 3, words), 0);
  KASSERT(rig.wait_for([&] { return ehci_rig::storage_of(rig.at(ZS_USB_BEHIND_HUB(0, 3))) != nullptr; }));
  int bus = rig.hcd->self.busnum;
  char root[128], expected[1024];
  snprintf(root, sizeof root, "\nT:  Bus=%02d Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\nB:  Alloc=",
           bus);
  snprintf(expected, sizeof expected,
           "\nT:  Bus=%02d Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 4\n"
           "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
           "P:  Vendor=1d6b ProdID=0210 Rev= 1.00\n"
           "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
           "E:  Ad=81(I) Atr=03(Int.) MxPS=   1 Ivl=256ms\n"
           "\nT:  Bus=%02d Lev=02 Prnt=02 Port=01 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
           "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
           "P:  Vendor=1d6b ProdID=0107 Rev= 1.00\n"
           "S:  Manufacturer=Zelvo\n"
           "S:  Product=Sim Stick\n"
           "S:  SerialNumber=0123456789AB\n"
           "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
           "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
           "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
           "\nT:  Bus=%02d Lev=02 Prnt=02 Port=02 Cnt=02 Dev#=  4 Spd=12   MxCh= 0\n"
           "D:  Ver= 1.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n",
           bus, bus, bus);
  listing_reader r;
  char whole[sizeof r.text];
  strcpy(whole, r.read_all(4096));
  const char* at_root = strstr(whole, root);
  KEXPECT(at_root != nullptr);
  const char* at_hub = strstr(whole, expected);
  KEXPECT(at_hub != nullptr);
  KEXPECT(at_root && at_hub && at_root < at_hub);
  // The hub's block and the stick's, as the failure shows them.
  if (!at_hub) KEXPECT_STREQ(strstr(whole, "\nT:  Bus=") ? strstr(whole + 1, "\nT:  Bus=") : whole, expected);
  // Pieces that end inside a line continue from there.
  const size_t chunks[] = {1, 97, 500};
  for (size_t chunk : chunks) KEXPECT_STREQ(r.read_all(chunk), whole);
}

KTEST(usb_core, the_listing_shows_associations_and_endpoint_intervals) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
  listing_reader r;
  const char* text = r.read_all(4096);
  const char* const lines[] = {
      "S:  Product=Loopback test device\n",
      "A:  FirstIf#= 0 IfCount= 1 Cls=ff(vend.) Sub=42 Prot=07\n",
      "I:* If#= 0 Alt= 0 #EPs= 5 Cls=ff(vend.) Sub=00 Prot=00 Driver=(none)\n",
      "E:  Ad=82(I) Atr=03(Int.) MxPS=   8 Ivl=1ms\n",
      "Ivl=125us\n",
  };
  for (const char* line : lines) {
    KEXPECT(strstr(text, line) != nullptr);
    if (!strstr(text, line)) KEXPECT_STREQ(text, line);
  }
}

KTEST(usb_core, listing_reads_refuse_bad_positions_and_buffers) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  listing_reader r;
  struct {
    s64 pos;
    u32 to;
    size_t count;
    ssize_t result;
  } const cases[] = {
      {-1, ktest_user::DATA, 64, -EINVAL},
      {0, ktest_user::DATA, 0, 0},
      {0, ktest_user::READ_ONLY, 64, -EFAULT},
      {0, ktest_user::ABSENT, 64, -EFAULT},
      {0, 0x80000000u, 64, -EFAULT},
      {1 << 20, ktest_user::DATA, 64, 0},
  };
  for (const auto& c : cases) {
    s64 pos = c.pos;
    KEXPECT_EQ(r.read_at(&pos, c.to, c.count), c.result);
  }
}

// A fresh reader sees data, then nothing until a device comes or goes.
KTEST(usb_core, the_listing_polls_readable_after_a_device_comes) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  file f = {};
  KEXPECT_EQ(usbfs_devices_fops.poll(&f, nullptr) & POLLIN, POLLIN);
  KEXPECT_EQ(usbfs_devices_fops.poll(&f, nullptr), 0u);
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
  KEXPECT_EQ(usbfs_devices_fops.poll(&f, nullptr) & POLLIN, POLLIN);
  KEXPECT_EQ(usbfs_devices_fops.poll(&f, nullptr), 0u);
}

}  // namespace
}  // namespace zelvo::ktest
