// A drive that hides sectors behind a protected area, with a partition
// table that reaches past what it shows: a host template that can lift
// the area makes the disk whole before its partitions are added; without
// that hook, or for a partition past even the native end, the table is
// cut after one attempt, and the scan is not started again and again.
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../scsi/sd.h"
#include "ktest_sata.h"

namespace zelvo::ktest {
namespace {

const scsi_host_template* unlocking_sht() {
  static scsi_host_template sht;
  sht = tarn_sata_sht;
  sht.unlock_native_capacity = ata_scsi_unlock_native_capacity;
  return &sht;
}

int unlocking_probe(pci_dev* pdev, const pci_device_id*) {
  static const ata_port_info info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0xFF, &tarn_sata_ops, nullptr};
  return tarn_sata_init_host(pdev, &info, tarn_sata_interrupt, unlocking_sht());
}

const pci_device_id unlocking_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver unlocking_driver = {
    .name = "sata_hpa_test",
    .id_table = unlocking_ids,
    .probe = unlocking_probe,
    .remove = tarn_sata_remove_one,
};

struct mbr_entry {
  u32 start, size;
};

// An MBR whose first entries are the given data partitions (type 0x83).
void write_mbr(const mbr_entry (&entries)[2]) {
  u8 mbr[512] = {};
  for (int n = 0; n < 2; ++n) {
    u8* e = mbr + 446 + 16 * n;
    if (!entries[n].size) continue;
    e[4] = 0x83;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<u8>(entries[n].start >> (8 * i));
      e[12 + i] = static_cast<u8>(entries[n].size >> (8 * i));
    }
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  zs_ktest_sata_write_medium(0, 0, mbr);
}

u64 partition_size(gendisk* disk, int partno) {
  hd_struct* part = disk_get_part(disk, partno);
  if (!part) return 0;
  u64 size = part->nr_sects;
  disk_put_part(part);
  return size;
}

KTEST(ata_hpa, a_partition_past_the_protected_area_unlocks_it_once) {
  static const struct {
    const char* what;
    pci_driver* driver;  // null: the SoC's own template, without the hook
    mbr_entry parts[2];
    u64 capacity, p1, p2;
    bool truncated;  // the second scan still found the table past the end
  } cases[] = {
      {"the area is lifted", &unlocking_driver, {{2048, 6144}, {}}, 8192, 6144, 0, false},
      {"a partition past the native end", &unlocking_driver, {{2048, 6144}, {9000, 100}}, 8192, 6144, 0, true},
      {"no hook", nullptr, {{2048, 6144}, {}}, 4096, 2048, 0, true},
  };
  for (const auto& c : cases) {
    sata_stack_up();
    zs_ktest_sata_unplug(0);
    KASSERT_EQ(zs_ktest_sata_plug("port=0 sectors=8192 visible=4096"), 0);
    write_mbr(c.parts);
    u64 mark = log_mark();
    sata_rig rig(nullptr, nullptr, c.driver);
    scsi_device* sdev = rig.sdev(0);
    if (!KEXPECT(sdev != nullptr)) {
      KEXPECT_STREQ(c.what, "");
      continue;
    }
    gendisk* disk = scsi_disk_of(sdev)->disk;
    const char* log = log_since(mark);
    int unlocks = 0;
    for (const char* at = log; (at = strstr(at, "enabling native capacity")); ++at) unlocks++;
    bool ok = KEXPECT_EQ(get_capacity(disk), c.capacity) && KEXPECT_EQ(rig.dev(0)->n_sectors, c.capacity) &&
              KEXPECT_EQ(partition_size(disk, 1), c.p1) && KEXPECT_EQ(partition_size(disk, 2), c.p2) &&
              KEXPECT_EQ(unlocks, 1) && KEXPECT_EQ(strstr(log, "truncated") != nullptr, c.truncated);
    if (!ok) {
      KEXPECT_STREQ(c.what, "");
      KEXPECT_STREQ(log, "");
    }
  }
}

}  // namespace
}  // namespace zelvo::ktest
