// /proc/net/wireless: the header, then a line for each device with
// wireless handlers or a wireless_dev; values the driver refreshed carry a
// dot until the file has been read once; dBm values show as negatives.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wireless.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

constexpr const char* HEADER =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

iw_statistics link_stats;

iw_statistics* report_link_stats(net_device*) { return &link_stats; }

const iw_handler_def link_handlers = {.get_wireless_stats = report_link_stats};

struct proc_text {
  static constexpr size_t SIZE = 4096;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  proc_text() { ktest::proc_net_text("wireless", text, SIZE); }
  ~proc_text() { kfree(text); }
};

KTEST(wext_proc, lists_wireless_devices_and_clears_their_updated_marks) {
  {
    proc_text only_lo;
    KEXPECT_STREQ(only_lo.text, HEADER);
  }
  net_device* wifi = ktest::add_test_nic(1);
  net_device* wired = ktest::add_test_nic(2);
  net_device* bare = ktest::add_test_nic(3);
  KASSERT(wifi && wired && bare);
  wifi->wireless_handlers = &link_handlers;
  alignas(8) static char wdev_stand_in[8];
  bare->ieee80211_ptr = reinterpret_cast<wireless_dev*>(wdev_stand_in);  // no statistics of its own
  link_stats = {0x12, {70, 256 - 60, 256 - 95, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM}, {1, 2, 3, 4, 5}, {6}};

  char want[512];
  snprintf(want, sizeof want,
           "%s%6s: 0012   70.  -60.  -95.       1      2      3      4      5        6\n"
           "%6s: 0000    0     0     0        0      0      0      0      0        0\n",
           HEADER, wifi->name, bare->name);
  {
    proc_text first;
    KEXPECT_STREQ(first.text, want);
  }
  snprintf(want, sizeof want,
           "%s%6s: 0012   70   -60   -95        1      2      3      4      5        6\n"
           "%6s: 0000    0     0     0        0      0      0      0      0        0\n",
           HEADER, wifi->name, bare->name);
  {
    proc_text again;
    KEXPECT_STREQ(again.text, want);
  }
  bare->ieee80211_ptr = nullptr;
  wifi->wireless_handlers = nullptr;
  ktest::remove_test_nic(bare);
  ktest::remove_test_nic(wired);
  ktest::remove_test_nic(wifi);
}

ssize_t show_driver_mode(device*, device_attribute*, char* buf) { return sprintf(buf, "managed\n"); }
device_attribute dev_attr_driver_mode = {{"mode", 0444}, show_driver_mode, nullptr};
attribute* driver_attrs[] = {&dev_attr_driver_mode.attr, nullptr};
const attribute_group driver_group = {.name = "driver_info", .is_visible = nullptr, .attrs = driver_attrs};

// A Wi-Fi device's directory: the driver's own group, "statistics" and an
// empty "wireless"; a wired one has no "wireless".
KTEST(wext_proc, wireless_devices_get_a_wireless_directory_beside_the_drivers_group) {
  ktest::net_up();
  net_device* wifi = alloc_etherdev_mqs(sizeof(ktest::test_nic), 1, 1);
  KASSERT(wifi != nullptr);
  wifi->netdev_ops = &ktest::test_nic_ops;
  skb_queue_head_init(&ktest::nic_of(wifi)->sent);
  wifi->wireless_handlers = &link_handlers;
  wifi->sysfs_groups[0] = &driver_group;
  KASSERT_EQ(register_netdev(wifi), 0);
  net_device* wired = ktest::add_test_nic(2);
  KASSERT(wired != nullptr);

  ktest::sysfs_view sys;
  char path[64];
  snprintf(path, sizeof path, "/class/net/%s/wireless", wifi->name);
  KEXPECT(sys.exists(path));
  snprintf(path, sizeof path, "/class/net/%s/driver_info/mode", wifi->name);
  KEXPECT_STREQ(sys.text(path), "managed\n");
  snprintf(path, sizeof path, "/class/net/%s/statistics/rx_packets", wifi->name);
  KEXPECT_STREQ(sys.text(path), "0\n");
  snprintf(path, sizeof path, "/class/net/%s/wireless", wired->name);
  KEXPECT(!sys.exists(path));
  snprintf(path, sizeof path, "/class/net/%s/statistics/rx_packets", wired->name);
  KEXPECT_STREQ(sys.text(path), "0\n");

  wifi->wireless_handlers = nullptr;
  ktest::remove_test_nic(wired);
  ktest::remove_test_nic(wifi);
}

}  // namespace
}  // namespace zelvo
