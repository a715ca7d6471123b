// Test support for the SoC NAND driver: a fresh chip on the board's model,
// probed through the platform driver or scanned on its own.
#pragma once

#include <asm/srvt_board.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/nand_ktest_seam.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/reboot.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_ram_mtd.h"

namespace zelvo::ktest {

// A small chip the table does not know, so that the scan takes the
// geometry the firmware left: 32 MiB, 2 KiB pages, 128 KiB blocks, BCH-4.
#define SMALL_CHIP "id=98,73,00,15,00 size_mb=32 "

// One "srvtnand" platform device, probed and removed by the driver.
struct nand_device {
  platform_device pdev = {};
  srvtnand_platform_data pdata = {};
  int probed = -1;

  explicit nand_device(mtd_partition* parts = nullptr, int nr_parts = 0) {
    mtd_class_ready();
    pdev.name = "srvtnand";
    dev_set_name(&pdev.dev, "srvtnand.0");
    pdata = {0, nr_parts, parts};
    pdev.dev.platform_data = &pdata;
  }
  ~nand_device() {
    remove();
    kfree(pdev.dev.kobj.name);
  }
  int probe() { return probed = srvtnand_probe_device(&pdev); }
  void remove() {
    if (probed == 0) srvtnand_remove_device(&pdev);
    probed = -1;
  }
  mtd_device* mtd() { return static_cast<mtd_device*>(dev_get_drvdata(&pdev.dev)); }
  srvtnand_chip* chip() { return srvtnand_chip_of(mtd()); }
};

inline mtd_device* registered(const char* name) {
  mtd_device* m = get_mtd_device_nm(name);
  if (IS_ERR(m)) return nullptr;
  put_mtd_device(m);
  return m;
}

}  // namespace zelvo::ktest
