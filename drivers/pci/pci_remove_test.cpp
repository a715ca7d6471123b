// Removing a card of the board's PCI bus through its "remove" file and
// bringing it back through /sys/bus/pci/rescan, from a MIPS program. The
// removal runs from a work item after the write returns.
#include <zelvo/ktest.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../arch/mips/pci/ktest_board_pci.h"

namespace zelvo {
namespace {

KTEST(pci_remove, remove_and_rescan_from_a_program) {
  ktest::board_pci_up();
  ktest::program_root v;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  KASSERT_EQ(zs_ktest_pci_function("slot=12 vendor=0x1B7E device=0x1641 class=0x020000 pin=1 bar0=mem32:0x1000"), 0);
  pci_bus* bus = srvt_pci23_controller.bus;
  KASSERT(ktest::run_in_thread(
      [bus] {
        ktest::pci_files_up();
        pci_rescan_bus(bus);
      },
      1000000, ktest::tick_once));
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
