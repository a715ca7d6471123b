// A card in a slot of the board's PCI bus as a MIPS program sees it through
// /sys and /proc/bus/pci: identity, configuration space (64 bytes for an
// unprivileged reader), BAR mapping and I/O, ROM, VPD, enabling, reset,
// the "devices" list, seeks, ioctls, removal and rescan.
#include <zelvo/fs_struct.h>
#include <zelvo/ktest.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../../fs/ktest_user.h"
#include "../../../fs/sysfs/ktest_sysfs.h"
#include "ktest_board_pci.h"

namespace zelvo {



namespace {

KTEST(pci_files, card_files_from_a_program) {
  ktest::board_pci_up();
  ktest::program_root v;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  KASSERT_EQ(zs_ktest_pci_function("slot=13 vendor=0x1B7E device=0x1641 class=0x020000 pin=1 bar0=mem32:0x1000 "
                                   "bar1=io:0x20 rom=0x800 pm=1 vpd=32 vpd_polls=1"),
             0);
  pci_bus* bus = srvt_pci23_controller.bus;
  KASSERT(ktest::run_in_thread(
      [bus] {
        ktest::pci_files_up();
        pci_rescan_bus(bus);
        pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
      },
      1000000, ktest::tick_once));
  {
    ktest::program_run run(v.env, "pci_files", "files", "0000:00:0d.0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  {
    ktest::program_run run(v.env, "pci_files", "proc", "0000:00:0d.0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  {
    ktest::program_run run(v.env, "pci_files", "user", "0000:00:0d.0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KEXPECT_EQ(zs_ktest_pci_resets(13, 0), 1);
  KASSERT(ktest::run_in_thread(
      [bus] {
        if (pci_dev* d = pci_get_slot(bus, PCI_DEVFN(13, 0))) {
          pci_dev_put(d);
          pci_stop_and_remove_bus_device(d);
        }
      },
      1000000, ktest::tick_once));
  zs_ktest_pci_clear();
}

// The files only some functions have: boot_vga for a VGA function alone,
// msi_bus empty without a bus behind; the bus's affinity files.
KTEST(pci_files, display_msi_and_bus_affinity_files) {
  ktest::board_pci_up();
  ktest::program_root v;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  KASSERT_EQ(zs_ktest_pci_function("slot=12 vendor=0x1B7E device=0x3801 class=0x030000 pin=1 bar0=mem32:0x1000"), 0);
  KASSERT_EQ(zs_ktest_pci_function("slot=13 vendor=0x1B7E device=0x1641 class=0x020000 pin=1 bar0=mem32:0x1000"), 0);
  KASSERT(ktest::board_rescan_with_files());
  pci_bus* bus = srvt_pci23_controller.bus;
  struct {
    const char* dev;
    const char* vga;
  } cases[] = {{"0000:00:0c.0", "1"}, {"0000:00:0d.0", "0"}};
  for (auto& c : cases) {
    ktest::program_run run(v.env, "pci_files", "attrs", c.dev, c.vga);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KASSERT(ktest::run_in_thread(
      [bus] {
        const u32 slots[] = {12, 13};
        for (u32 slot : slots)
          if (pci_dev* d = pci_get_slot(bus, PCI_DEVFN(slot, 0))) {
            pci_dev_put(d);
            pci_stop_and_remove_bus_device(d);
          }
      },
      1000000, ktest::tick_once));
  zs_ktest_pci_clear();
}

// Every function of the board's buses in lspci's hex format, made by a
// program from the "config" files; the lspci check (tools/checks) runs this
// on the pci board and has the host's lspci decode the dump.
KTEST(pci_files, config_dump_for_lspci) {
  ktest::board_pci_up();
  ktest::program_root v;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  KASSERT(ktest::run_in_thread(
      [] {
        ktest::pci_files_up();
        pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
      },
      1000000, ktest::tick_once));
  static char names[5][16];
  const char* args[6] = {"dump"};
  int n = 0;
  for (pci_dev* d = nullptr; (d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d));) {
    if (pci_domain_nr(d->bus) != 0 || n == 5) continue;
    strlcpy(names[n], pci_name(d), sizeof names[n]);
    args[1 + n] = names[n];
    ++n;
  }
  KASSERT(n >= 1);
  const char* blank = "";
  for (int i = 1 + n; i < 6; ++i) args[i] = blank;
  ktest::program_run run(v.env, "pci_files", args[0], args[1], args[2], args[3], args[4], args[5]);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  zs_ktest_pci_save(run.output());
}

}  // namespace
}  // namespace zelvo
