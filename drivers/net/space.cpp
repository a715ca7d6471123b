// Old-style network device probing at start-up: for each of the units eth0
// to eth7 not registered yet, the drivers of the probe lists are asked in
// order. This board's Ethernet comes through the device model, so both
// lists are empty and nothing is probed.
#include "space.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

devprobe2 eisa_probes[] = {{nullptr, 0}};
devprobe2 isa_probes[] = {{nullptr, 0}};

}  // namespace

int probe_list2(int unit, devprobe2* list, bool autoprobe) {
  for (devprobe2* p = list; p->probe; ++p) {
    if (autoprobe && p->status) continue;
    net_device* dev = p->probe(unit);
    if (!IS_ERR(dev)) return 0;
    if (autoprobe) p->status = static_cast<int>(PTR_ERR(dev));
  }
  return -ENODEV;
}

int net_olddevs_init() {
  for (int unit = 0; unit < 8; ++unit) {
    unsigned long base = netdev_boot_base("eth", unit);
    if (base == 1) continue;  // the unit exists already
    bool autoprobe = base == 0;
    if (probe_list2(unit, eisa_probes, autoprobe) == 0) continue;
    probe_list2(unit, isa_probes, autoprobe);
  }
  return 0;
}
device_initcall(net_olddevs_init);

}  // namespace zelvo
