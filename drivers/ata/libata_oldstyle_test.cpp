// A host driver whose ports have no error handler: its phy_reset finds
// the disk at probe, the library reads IDENTIFY and configures it, and a
// command that times out goes to the driver's eng_timeout instead of the
// error handler. The library's default scheduling and end-of-EH methods
// fill the empty slots of every other table.
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

int phy_resets, eng_timeouts;

// Detection as an old-style driver does it: reset the link, classify.
void oldstyle_phy_reset(ata_port* ap) {
  ++phy_resets;
  u32 classes[ATA_MAX_DEVICES] = {ATA_DEV_NONE, ATA_DEV_NONE};
  if (ap->ops->hardreset(&ap->link, classes, ata_deadline(jiffies, 10000))) classes[0] = ATA_DEV_NONE;
  ap->ops->postreset(&ap->link, classes);
  ap->link.device[0].dev_class = classes[0];
}

// Recovery of the timed-out command: reset the link and fail it.
void oldstyle_eng_timeout(ata_port* ap) {
  ++eng_timeouts;
  ata_queued_cmd* qc = ata_qc_from_tag(ap, ap->link.active_tag);
  if (!qc) return;
  u32 classes[ATA_MAX_DEVICES];
  ap->ops->hardreset(&ap->link, classes, ata_deadline(jiffies, 10000));
  ap->ops->postreset(&ap->link, classes);
  ata_eh_qc_complete(qc);
}

ata_port_operations oldstyle_ops = {
    .phy_reset = oldstyle_phy_reset,
    .eng_timeout = oldstyle_eng_timeout,
    .inherits = &tarn_sata_ops,
};

// Flags the next probe gives its ports beside ATA_FLAG_SATA.
u32 oldstyle_port_flags;

int oldstyle_probe(pci_dev* pdev, const pci_device_id*) {
  // The error pointer hides the inherited error handler.
  oldstyle_ops.error_handler = reinterpret_cast<void (*)(ata_port*)>(ERR_PTR(-ENOENT));
  const ata_port_info info = {ATA_FLAG_SATA | oldstyle_port_flags, 0, 0x1F, 0x07, 0xFF, &oldstyle_ops, nullptr};
  return tarn_sata_init_host(pdev, &info, tarn_sata_interrupt, &tarn_sata_sht);
}

const pci_device_id oldstyle_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver oldstyle_driver = {
    .name = "sata_oldstyle_test",
    .id_table = oldstyle_ids,
    .probe = oldstyle_probe,
    .remove = tarn_sata_remove_one,
};

}  // namespace

KTEST(ata_oldstyle, phy_reset_probes_and_eng_timeout_recovers) {
  phy_resets = eng_timeouts = 0;
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192 model=ZELVO-OLD", nullptr, &oldstyle_driver);
  KASSERT(rig.host() != nullptr);
  ata_port* ap = rig.port(0);
  KEXPECT(ap->ops->error_handler == nullptr);
  KEXPECT_EQ(phy_resets, 2);  // one per port; the second is empty
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "ATA-8: ZELVO-OLD") != nullptr);
  KEXPECT(strstr(log, "[sda] 8192 512-byte logical blocks") != nullptr);
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT(!ata_dev_enabled(rig.dev(1)));
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);

  // A held command times out and is the driver's to recover; the error
  // handler's own messages never appear, and the disk serves on.
  KASSERT_EQ(zs_ktest_sata_fault(0, "hold=1"), 0);
  mark = log_mark();
  KEXPECT(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) != 0);
  KEXPECT_EQ(eng_timeouts, 1);
  log = log_since(mark);
  KEXPECT(strstr(log, "EH complete") == nullptr);
  KEXPECT(strstr(log, "exception Emask") == nullptr);
  KEXPECT_EQ(ap->scsi_host->host_eh_scheduled, 0u);
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

// A packet command that fails on a port without error handler fetches the
// drive's own sense at once, on the same tag, by PIO or (on a port that
// does PIO through DMA) by DMA: the key, ASC and ASCQ are the drive's, not
// just the error register's key, and nothing of the error handler runs.
KTEST(ata_oldstyle, a_failed_packet_command_fetches_the_drive_sense_inline) {
  constexpr u32 BAD_BLOCK = 9;
  static const struct {
    u32 port_flags;
    bool sense_by_dma;
  } runs[] = {{0, false}, {ATA_FLAG_PIO_DMA, true}};
  static const struct {
    u8 cdb[10];
    u8 key, asc, ascq;
  } cases[] = {
      // The reset at probe left a unit attention; the first command meets it.
      {{TEST_UNIT_READY}, UNIT_ATTENTION, 0x29, 0x00},
      {{READ_10, 0, 0, 0, 0, BAD_BLOCK, 0, 0, 1, 0}, MEDIUM_ERROR, 0x11, 0x00},
      {{0x4A}, ILLEGAL_REQUEST, 0x20, 0x00},  // an opcode the drive does not know
  };
  for (const auto& r : runs) {
    oldstyle_port_flags = r.port_flags;
    char dvd[96];
    snprintf(dvd, sizeof dvd, "port=1 atapi=1 sectors=4096 model=\"ZELVO DVD-ROM\" unc_lba=%u", BAD_BLOCK);
    sata_rig rig("port=0 sectors=8192", dvd, &oldstyle_driver);
    KASSERT(rig.sdev(1) != nullptr);
    KEXPECT(rig.port(1)->ops->error_handler == nullptr);
    u64 mark = log_mark();
    for (const auto& c : cases) {
      static u8 buf[2048], sb[SCSI_SENSE_BUFFERSIZE];
      memset(sb, 0xEE, sizeof sb);
      zs_sata_counts before{}, after{};
      zs_ktest_sata_counts(1, &before);
      int dir = c.cdb[0] == READ_10 ? DMA_FROM_DEVICE : DMA_NONE;
      int result = -1;
      run_in_thread(
          [&] {
            result = scsi_execute(rig.sdev(1), c.cdb, dir, dir == DMA_NONE ? nullptr : buf,
                                  dir == DMA_NONE ? 0 : sizeof buf, sb, 5 * HZ, 0, 0, nullptr);
          },
          4000000, tick_once);
      zs_ktest_sata_counts(1, &after);
      KEXPECT_EQ(result & 0xFF, static_cast<int>(SAM_STAT_CHECK_CONDITION));
      KEXPECT_EQ(sb[0], 0x70);
      KEXPECT_EQ(sb[2] & 0xF, c.key);
      KEXPECT_EQ(sb[12], c.asc);
      KEXPECT_EQ(sb[13], c.ascq);
      // The sense itself is the transfer the drive made for this command.
      KEXPECT_EQ(after.dma_transfers - before.dma_transfers, r.sense_by_dma ? 1u : 0u);
      KEXPECT_EQ(after.pio_transfers - before.pio_transfers, r.sense_by_dma ? 0u : 1u);
    }
    // The drive serves on: a good block reads back.
    static u8 buf[2048], sb[SCSI_SENSE_BUFFERSIZE];
    u8 read[10] = {READ_10, 0, 0, 0, 0, BAD_BLOCK + 1, 0, 0, 1, 0};
    int result = -1;
    run_in_thread([&] { result = scsi_execute(rig.sdev(1), read, DMA_FROM_DEVICE, buf, sizeof buf, sb, 5 * HZ, 0, 0, nullptr); },
                  4000000, tick_once);
    KEXPECT_EQ(result, 0);
    const char* log = log_since(mark);
    KEXPECT(strstr(log, "exception Emask") == nullptr);
    KEXPECT(strstr(log, "EH complete") == nullptr);
    KEXPECT_EQ(rig.port(1)->scsi_host->host_eh_scheduled, 0u);
  }
  oldstyle_port_flags = 0;
}

// Without an error handler to report it, a failed disk command's registers
// are spelled out and their translation to sense is logged; the sense is
// the medium error at the failing block.
KTEST(ata_oldstyle, a_failed_disk_command_is_reported_in_words) {
  sata_rig rig("port=0 sectors=8192 unc_lba=20", nullptr, &oldstyle_driver);
  KASSERT(rig.sdev(0) != nullptr);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  u64 mark = log_mark();
  KEXPECT(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) != 0);
  KEXPECT_EQ(sb[2] & 0xF, MEDIUM_ERROR);
  KEXPECT_EQ(sb[12], 0x11);
  const char* log = log_since(mark);
  u32 id = rig.port(0)->print_id;
  char want[3][128];
  snprintf(want[0], sizeof want[0], "ata%u: status=0x51 { DriveReady SeekComplete Error }", id);
  snprintf(want[1], sizeof want[1], "ata%u: error=0x40 { UncorrectableError }", id);
  snprintf(want[2], sizeof want[2], "ata%u: translated ATA stat/err 0x51/40 to SCSI SK/ASC/ASCQ 0x3/11/04", id);
  for (const char* w : want) {
    KEXPECT(strstr(log, w) != nullptr);
    if (!strstr(log, w)) KEXPECT_STREQ(log, w);
  }
}

// The standard tables fill scheduling and end-of-EH from the base table,
// and a port's recovery forgets the SCSI host's scheduled requests.
KTEST(ata_oldstyle, standard_tables_schedule_and_end_eh) {
  const ata_port_operations* tables[] = {&ata_base_port_ops, &ata_dummy_port_ops};
  for (const ata_port_operations* t : tables) {
    KEXPECT(t->sched_eh == ata_std_sched_eh);
    KEXPECT(t->end_eh == ata_std_end_eh);
  }
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  KEXPECT(ap->ops->sched_eh == ata_std_sched_eh);
  KEXPECT(ap->ops->end_eh == ata_std_end_eh);
  KEXPECT(ap->ops->port_suspend == nullptr && ap->ops->phy_reset == nullptr);
  // A request made while the port is idle runs EH once and is forgotten.
  run_in_thread(
      [&] {
        u32 flags = spin_lock_irqsave(ap->lock);
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
      },
      4000000, tick_once);
  KEXPECT(!(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
  KEXPECT_EQ(ap->scsi_host->host_eh_scheduled, 0u);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

}  // namespace zelvo::ktest
