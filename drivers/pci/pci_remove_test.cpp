// Removing a card of the board's PCI bus through its "remove" file and
// bringing it back through /sys/bus/pci/rescan, from a MIPS program. The
// removal runs from a work item after the write returns.
#include <zelvo/ktest.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_pci.h"

namespace zelvo {
namespace {

// Stopping a bridge takes its whole subtree off the device model before
// any record goes; the highest bus number follows the tree.
KTEST(pci_remove, stop_then_remove_a_bridge_subtree) {
  ktest::fake_host host;
  ktest::fake_function& a = host.add(0, 1);
  a.bridge(0x104c, 0xac23, 0x06040000, 1);
  ktest::fake_function& a2 = host.add_behind(a, 0);
  a2.bridge(0x104c, 0xac23, 0x06040000, 1);
  host.add_behind(a2, 3).ids(0x1111, 0x2222, 0x02000000);
  host.add(0, 2).ids(0x1111, 0x3333, 0x02000000);
  KASSERT(host.scan());
  KEXPECT_EQ(pci_bus_max_busnr(host.root), 2);
  pci_dev* bridge = host.dev(1);
  pci_dev* leaf = host.dev_of(host.fn[2]);
  KASSERT(leaf);
  KEXPECT_EQ(pci_bus_max_busnr(bridge->child_bus), 2);
  pci_stop_bus_device(bridge);
  KEXPECT_EQ(leaf->is_added, 0u);
  KEXPECT_EQ(bridge->is_added, 0u);
  KEXPECT(host.dev(1) == bridge);  // the records stay until removed
  pci_remove_bus_device(bridge);
  KEXPECT(!host.dev(1));
  KEXPECT_EQ(pci_bus_max_busnr(host.root), 0);
  KEXPECT(host.dev(2));

  // Disabling an enabled function's bus mastering keeps its enable count.
  pci_dev* d = host.dev(2);
  atomic_set(&d->enable_count, 1);
  pci_set_master(d);
  pci_disable_enabled_device(d);
  KEXPECT_EQ(d->is_busmaster, 0u);
  KEXPECT(pci_is_enabled(d));
  atomic_set(&d->enable_count, 0);
}

KTEST(pci_remove, remove_and_rescan_from_a_program) {
  ktest::board_pci_up();
  ktest::program_root v;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  KASSERT_EQ(zs_ktest_pci_function("slot=12 vendor=0x1B7E device=0x1641 class=0x020000 pin=1 bar0=mem32:0x1000"), 0);
  KASSERT(ktest::board_rescan_with_files());
  pci_bus* bus = srvt_pci23_controller.bus;
  {
    ktest::program_run run(v.env, "pci_files", "remove", "0000:00:0c.0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KEXPECT(ktest::run_in_thread(
      [bus] {
        for (int i = 0; i < 1000; ++i) {
          pci_dev* d = pci_get_slot(bus, PCI_DEVFN(12, 0));
          if (!d) return;
          pci_dev_put(d);
          msleep(1);
        }
      },
      1000000, ktest::tick_once));
  {
    ktest::program_run run(v.env, "pci_files", "rescan", "0000:00:0c.0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KASSERT(ktest::run_in_thread(
      [bus] {
        if (pci_dev* d = pci_get_slot(bus, PCI_DEVFN(12, 0))) {
          pci_dev_put(d);
          pci_stop_and_remove_bus_device(d);
        }
      },
      1000000, ktest::tick_once));
  zs_ktest_pci_clear();
}

}  // namespace
}  // namespace zelvo
