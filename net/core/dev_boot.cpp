// I/O resources of devices given on the command line ("netdev=" and
// "ether="), kept by name for drivers that probe fixed hardware.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

struct netdev_boot_setup_entry {
  char name[IFNAMSIZ];  // free when it starts with 0 or a space
  ifmap map;
};
static_assert(sizeof(netdev_boot_setup_entry) == 32);

constexpr int NETDEV_BOOT_SETUP_MAX = 8;
netdev_boot_setup_entry dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

bool entry_used(const netdev_boot_setup_entry& e) { return e.name[0] != '\0' && e.name[0] != ' '; }

// Stores the map for name in the first free entry: 1, or 0 when the
// table is full.
int netdev_boot_setup_add(const char* name, const ifmap* map) {
  for (auto& e : dev_boot_setup) {
    if (entry_used(e)) continue;
    memset(e.name, 0, sizeof e.name);
    strlcpy(e.name, name, sizeof e.name);
    e.map = *map;
    return 1;
  }
  return 0;
}

int netdev_boot_setup_option(char* str) { return netdev_boot_setup(str); }
__setup("netdev=", netdev_boot_setup_option);
__setup_param("ether=", ether_option, netdev_boot_setup_option, 0);

}  // namespace

int netdev_boot_setup(char* str) {
  // Interrupt, I/O base, memory start and end, then the device's name.
  int ints[5] = {};
  str = get_options(str, 5, ints);
  if (!str || !*str) return 0;
  ifmap map = {};
  if (ints[0] > 0) map.irq = static_cast<u8>(ints[1]);
  if (ints[0] > 1) map.base_addr = static_cast<u16>(ints[2]);
  if (ints[0] > 2) map.mem_start = static_cast<u32>(ints[3]);
  if (ints[0] > 3) map.mem_end = static_cast<u32>(ints[4]);
  return netdev_boot_setup_add(str, &map);
}

int netdev_boot_setup_check(net_device* dev) {
  for (const auto& e : dev_boot_setup) {
    if (!entry_used(e) || strcmp(dev->name, e.name)) continue;
    dev->irq = e.map.irq;
    dev->base_addr = e.map.base_addr;
    dev->mem_start = e.map.mem_start;
    dev->mem_end = e.map.mem_end;
    return 1;
  }
  return 0;
}

unsigned long netdev_boot_base(const char* prefix, int unit) {
  char name[IFNAMSIZ];
  snprintf(name, sizeof name, "%s%d", prefix, unit);
  // A device of that name exists already: its resources are taken.
  if (__dev_get_by_name(&init_net, name)) return 1;
  for (const auto& e : dev_boot_setup)
    if (entry_used(e) && !strcmp(name, e.name)) return e.map.base_addr;
  return 0;
}

void netdev_boot_setup_clear() { memset(dev_boot_setup, 0, sizeof dev_boot_setup); }

}  // namespace zelvo
