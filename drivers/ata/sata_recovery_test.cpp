// What the error handler does for a link, beyond resets: a link whose
// driver asks for no recovery is left alone, and a cache flush that failed
// for a reason other than the drive is sent once more.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/pci_ids.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

// Runs the port's error handler with the given request and waits for it.
void run_eh(ata_port* ap, u32 action, u32 ehi_flags) {
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->link.eh_info.action |= action;
  ap->link.eh_info.flags |= ehi_flags;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  run_in_thread([ap] { ata_port_wait_eh(ap); }, 4000000, tick_once);
}

// Flushes the host fails on issue, before the drive sees them, as a
// controller that lost the command would (the error handler's own ones
// too when set).
int host_flush_failures;
bool host_fails_internal_flushes;

u32 flush_failing_qc_issue(ata_queued_cmd* qc) {
  bool flush = qc->tf.command == ATA_CMD_FLUSH || qc->tf.command == ATA_CMD_FLUSH_EXT;
  bool internal = qc->tag == ATA_TAG_INTERNAL;
  if (flush && (!internal || host_fails_internal_flushes) && host_flush_failures > 0) {
    --host_flush_failures;
    return AC_ERR_HSM;
  }
  return ata_bmdma_qc_issue(qc);
}

ata_port_operations flush_failing_ops = {
    .qc_issue = flush_failing_qc_issue,
    .inherits = &tarn_sata_ops,
};

const ata_port_info flush_failing_info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0xFF, &flush_failing_ops, nullptr};

int flush_failing_probe(pci_dev* pdev, const pci_device_id*) {
  return tarn_sata_init_host(pdev, &flush_failing_info, tarn_sata_interrupt);
}

const pci_device_id flush_failing_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver flush_failing_driver = {
    .name = "sata_flush_test",
    .id_table = flush_failing_ids,
    .probe = flush_failing_probe,
    .remove = tarn_sata_remove_one,
};

}  // namespace

// A reset request is carried out, unless the link's information says that
// no recovery is wanted: then the link is not touched and the disk serves
// on as it was.
KTEST(sata_eh, no_recovery_leaves_the_link_as_it_is) {
  static const struct {
    u32 ehi_flags;
    bool reset;
  } cases[] = {{0, true}, {ATA_EHI_NO_RECOVERY, false}};
  for (const auto& c : cases) {
    sata_rig rig("port=0 sectors=8192");
    KASSERT(rig.sdev(0) != nullptr);
    u64 mark = log_mark();
    run_eh(rig.port(0), ATA_EH_RESET, c.ehi_flags);
    const char* log = log_since(mark);
    KEXPECT_EQ(strstr(log, "resetting link") != nullptr, c.reset);
    KEXPECT_EQ(strstr(log, "SATA link up") != nullptr, c.reset);
    KEXPECT(ata_dev_enabled(rig.dev(0)));
    static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
    KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
  }
}

// Sectors wait in the drive's write cache when the host loses the
// SYNCHRONIZE CACHE that should write them: the error handler sends FLUSH
// CACHE again itself, and the sectors reach the medium. When the host
// loses the error handler's flush too, that is reported and the sectors
// stay cached. The pass-through command itself fails either way: the
// midlayer does not retry it after a check condition.
KTEST(sata_eh, a_flush_lost_by_the_host_is_sent_again) {
  static const struct {
    bool internal_too;
    bool flushed;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    host_flush_failures = 0;
    sata_rig rig("port=0 sectors=8192", nullptr, &flush_failing_driver);
    KASSERT(rig.sdev(0) != nullptr);
    static u8 data[4096], sb[SCSI_SENSE_BUFFERSIZE];
    memset(data, 0x5A, sizeof data);
    static const u8 write10[10] = {WRITE_10, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    static const u8 sync_cache[10] = {SYNCHRONIZE_CACHE};
    int wrote = -1, synced = 0;
    run_in_thread([&] { wrote = scsi_execute(rig.sdev(0), write10, DMA_TO_DEVICE, data, sizeof data, sb, 5 * HZ, 0, 0, nullptr); },
                  4000000, tick_once);
    KEXPECT_EQ(wrote, 0);
    zs_sata_counts before{}, after{};
    zs_ktest_sata_counts(0, &before);
    KEXPECT(before.cached > 0);
    host_flush_failures = c.internal_too ? 1000 : 1;
    host_fails_internal_flushes = c.internal_too;
    u64 mark = log_mark();
    run_in_thread([&] { synced = scsi_execute(rig.sdev(0), sync_cache, DMA_NONE, nullptr, 0, sb, 10 * HZ, 0, 0, nullptr); },
                  20000000, tick_once);
    host_flush_failures = 0;
    host_fails_internal_flushes = false;
    const char* log = log_since(mark);
    KEXPECT(synced != 0);
    KEXPECT(strstr(log, "retrying FLUSH 0xe7 Emask 0x2") != nullptr);
    KEXPECT_EQ(strstr(log, "FLUSH failed Emask 0x2") != nullptr, !c.flushed);
    zs_ktest_sata_counts(0, &after);
    KEXPECT_EQ(after.flushes - before.flushes, c.flushed ? 1u : 0u);
    KEXPECT_EQ(after.cached == 0, c.flushed);
    u8 sector[512];
    KEXPECT_EQ(zs_ktest_sata_read_medium(0, 16, sector), 0);
    KEXPECT_EQ(sector[0] == 0x5A, c.flushed);
  }
}

}  // namespace zelvo::ktest
