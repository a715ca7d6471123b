// Device resources from the "netdev=" option text: parsing, the table's
// eight entries, and what drivers read back; notifiers registered during
// start-up get no replay.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

KTEST(net_dev, boot_options_give_devices_their_resources) {
  ktest::net_up();
  netdev_boot_setup_clear();
  auto setup = [](const char* text) {
    char buf[64];
    strlcpy(buf, text, sizeof buf);
    return netdev_boot_setup(buf);
  };
  KEXPECT_EQ(setup("5,0x300,eth1"), 1);
  KEXPECT_EQ(setup("10,0x280,0xd0000,0xd4000,eth2"), 1);
  KEXPECT_EQ(setup("eth3"), 1);  // a name alone: all zero
  KEXPECT_EQ(setup("5,0x300"), 0);  // no name
  KEXPECT_EQ(setup(""), 0);
  for (int i = 4; i <= 8; ++i) {
    char text[32];
    snprintf(text, sizeof text, "1,0x%x,bt%d", 0x100 * i, i);
    KEXPECT_EQ(setup(text), 1);
  }
  KEXPECT_EQ(setup("9,0x900,bt9"), 0);  // the ninth finds no room

  auto* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
  KASSERT(dev != nullptr);
  const struct {
    const char* name;
    int found;
    int irq;
    unsigned long base, mem_start, mem_end;
  } rows[] = {
      {"eth1", 1, 5, 0x300, 0, 0},
      {"eth2", 1, 10, 0x280, 0xd0000, 0xd4000},
      {"eth3", 1, 0, 0, 0, 0},
      {"bt9", 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    memset(dev, 0, sizeof *dev);
    strlcpy(dev->name, r.name, IFNAMSIZ);
    bool ok = netdev_boot_setup_check(dev) == r.found && dev->irq == r.irq && dev->base_addr == r.base &&
              dev->mem_start == r.mem_start && dev->mem_end == r.mem_end;
    if (!ok) ktest::fail(__FILE__, __LINE__, r.name);
  }
  kfree(dev);

  KEXPECT_EQ(netdev_boot_base("eth", 1), 0x300ul);
  KEXPECT_EQ(netdev_boot_base("bt", 9), 0ul);
  // A registered device's name is taken whatever the table says.
  net_device* nic = ktest::add_test_nic(71);
  KASSERT(nic != nullptr);
  size_t digits = strlen(nic->name);
  while (digits && nic->name[digits - 1] >= '0' && nic->name[digits - 1] <= '9') --digits;
  char prefix[IFNAMSIZ] = {};
  memcpy(prefix, nic->name, digits);
  int unit = static_cast<int>(simple_strtol(nic->name + digits, nullptr, 10));
  KEXPECT_EQ(netdev_boot_base(prefix, unit), 1ul);
  ktest::remove_test_nic(nic);
  netdev_boot_setup_clear();
}

int boot_events;
int count_boot_event(notifier_block*, u32, void*) {
  boot_events++;
  return NOTIFY_DONE;
}

// Before start-up ends no device can exist, so there is nothing to
// replay; afterwards a late subscriber hears of every device.
KTEST(net_dev, notifiers_replay_only_after_start_up) {
  ktest::net_up();
  KEXPECT_EQ(dev_boot_phase, 0);
  const int phases[] = {1, 0};
  for (int phase : phases) {
    notifier_block nb = {count_boot_event, nullptr, 0};
    boot_events = 0;
    dev_boot_phase = phase;
    KEXPECT_EQ(register_netdevice_notifier(&nb), 0);
    dev_boot_phase = 0;
    KEXPECT(phase ? boot_events == 0 : boot_events > 0);
    KEXPECT_EQ(unregister_netdevice_notifier(&nb), 0);
  }
}

}  // namespace
}  // namespace zelvo
