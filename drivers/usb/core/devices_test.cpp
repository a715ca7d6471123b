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

KTEST(usb_devices, the_listing_shows_a_hub_and_the_sticks_behind_it) {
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

KTEST(usb_devices, the_listing_shows_associations_and_endpoint_intervals) {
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

KTEST(usb_devices, listing_reads_refuse_bad_positions_and_buffers) {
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

// A device whose lines do not fit the work area: 32 interfaces of 30
// endpoints each. Its text stops short of the area's end with the mark.
KTEST(usb_devices, a_device_too_large_for_the_work_area_is_listed_truncated) {
  constexpr u32 IFS = 32, EPS = 30, SET = 9 + IFS * (9 + EPS * 7);
  u8* set = static_cast<u8*>(kzalloc(SET, GFP_KERNEL));
  KASSERT(set != nullptr);
  u8 head[9] = {9, 2, SET & 0xff, SET >> 8, IFS, 1, 0, 0x80, 50};
  memcpy(set, head, sizeof head);
  u8* p = set + 9;
  for (u32 i = 0; i < IFS; ++i) {
    u8 intf[9] = {9, 4, static_cast<u8>(i), 0, EPS, 0xff, 0, 0, 0};
    memcpy(p, intf, sizeof intf);
    p += 9;
    for (u32 e = 0; e < EPS; ++e, p += 7) {
      u8 ep[7] = {7, 5, static_cast<u8>((e % 15 + 1) | (e < 15 ? 0x80 : 0)), 2, 0, 2, 0};
      memcpy(p, ep, sizeof ep);
    }
  }
  usb_device udev;
  memset(&udev, 0, sizeof udev);
  udev.speed = USB_SPEED_HIGH;
  udev.descriptor.bNumConfigurations = 1;
  usb_host_config config;
  memset(&config, 0, sizeof config);
  KEXPECT_EQ(usb_parse_configuration(&udev, 0, &config, set, static_cast<int>(SET)), 0);
  udev.config = &config;
  usb_bus bus;
  memset(&bus, 0, sizeof bus);
  // A skip past any text measures it without copying.
  u32 to = 0;
  size_t room = 0;
  s64 skip = s64(1) << 40, offset = 0;
  KEXPECT_EQ(usb_device_dump(&to, &room, &skip, &offset, &udev, &bus, 1, 0, 1), 0);
  s64 length = (s64(1) << 40) - skip;
  KEXPECT(length > 8192 - 256 && length < 8192);
  listing_reader r;
  to = ktest_user::DATA;
  room = 64;
  skip = length - 12;
  KEXPECT_EQ(usb_device_dump(&to, &room, &skip, &offset, &udev, &bus, 1, 0, 1), 12);
  r.frames[1][12] = 0;
  KEXPECT_STREQ(reinterpret_cast<const char*>(r.frames[1]), "(truncated)\n");
  for (u32 i = 0; i < IFS; ++i)
    if (config.intf_cache[i]) kref_put(&config.intf_cache[i]->ref, usb_release_interface_cache);
  kfree(set);
}

// A fresh reader sees data, then nothing until a device comes or goes.
KTEST(usb_devices, the_listing_polls_readable_after_a_device_comes) {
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
