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

const ata_port_info oldstyle_info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0xFF, &oldstyle_ops, nullptr};

int oldstyle_probe(pci_dev* pdev, const pci_device_id*) {
  // The error pointer hides the inherited error handler.
  oldstyle_ops.error_handler = reinterpret_cast<void (*)(ata_port*)>(ERR_PTR(-ENOENT));
  return tarn_sata_init_host(pdev, &oldstyle_info, tarn_sata_interrupt, &tarn_sata_sht);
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
