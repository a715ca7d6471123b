// Queued reads and writes (NCQ) on the board's SATA controller, through a
// host whose operations queue commands (the SoC's own table takes one at a
// time): the depth agreed at probe, several tags outstanding in the drive
// at once, and a queued command that fails being found in the drive's
// error log and retried while the others complete.
#include <asm/io.h>
#include <zelvo/bio.h>
#include <zelvo/block_dev.h>
#include <zelvo/interrupt.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../scsi/sd.h"
#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

// ---- the test host: the SoC controller issuing queued commands ----

constexpr u32 SACTIVE = 0x4C;

u8 __iomem* port_reg(ata_port* ap, u32 off) { return static_cast<u8 __iomem*>(ap->ioaddr.cmd_addr) + off; }

// A queued command goes out with its PRD table, which the drive takes
// along when it accepts the command; the table is then free for the next.
u32 ncq_host_qc_issue(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  if (qc->tf.protocol != ATA_PROT_NCQ) return ata_bmdma_qc_issue(qc);
  iowrite32(ap->bmdma_prd_dma, static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_TABLE_OFS);
  ap->ops->sff_tf_load(ap, &qc->tf);
  ap->ops->sff_exec_command(ap, &qc->tf);
  return 0;
}

// A queued command's result is what the drive answered when it took the
// command; the live taskfile belongs to whichever command ended last.
bool ncq_host_qc_fill_rtf(ata_queued_cmd* qc) {
  if (qc->tf.protocol != ATA_PROT_NCQ) return ata_sff_qc_fill_rtf(qc);
  qc->result_tf.command = ATA_DRDY;
  qc->result_tf.feature = 0;
  return true;
}

// Queued commands finish in batches: those that left SActive are done. An
// error stops the drive's queue: what finished completes, the rest fail to
// the error handler, which reads the drive's error log.
bool ncq_host_port_interrupt(ata_port* ap) {
  ata_link* link = &ap->link;
  if (!link->sactive) return false;
  u8 __iomem* bmdma = static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr);
  u8 bmstat = ioread8(bmdma + ATA_DMA_STATUS);
  if (!(bmstat & ATA_DMA_INTR)) return false;
  iowrite8(bmstat, bmdma + ATA_DMA_STATUS);
  u8 status = ap->ops->sff_check_status(ap);
  ata_qc_complete_multiple(ap, readl(port_reg(ap, SACTIVE)));
  if (status & ATA_ERR) {
    link->eh_info.err_mask |= AC_ERR_DEV;
    ata_ehi_push_desc(&link->eh_info, "queued command failed");
    ata_link_abort(link);
  }
  return true;
}

irqreturn_t ncq_host_interrupt(int irq, void* dev_instance) {
  auto* host = static_cast<ata_host*>(dev_instance);
  bool handled = false;
  u32 flags = spin_lock_irqsave(&host->lock);
  for (u32 i = 0; i < host->n_ports; ++i) handled |= ncq_host_port_interrupt(host->ports[i]);
  spin_unlock_irqrestore(&host->lock, flags);
  return handled ? IRQ_HANDLED : tarn_sata_interrupt(irq, dev_instance);
}

ata_port_operations ncq_host_ops = {
    .qc_issue = ncq_host_qc_issue,
    .qc_fill_rtf = ncq_host_qc_fill_rtf,
    .inherits = &tarn_sata_ops,
};

const ata_port_info ncq_host_info = {ATA_FLAG_SATA | ATA_FLAG_NCQ, 0, 0x1F, 0x07, 0xFF, &ncq_host_ops, nullptr};

const scsi_host_template* ncq_host_sht() {
  static scsi_host_template sht;
  sht = tarn_sata_sht;
  sht.can_queue = ATA_MAX_QUEUE - 1;
  sht.change_queue_depth = ata_scsi_change_queue_depth;
  return &sht;
}

int ncq_host_probe(pci_dev* pdev, const pci_device_id*) {
  return tarn_sata_init_host(pdev, &ncq_host_info, ncq_host_interrupt, ncq_host_sht());
}

const pci_device_id ncq_host_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver ncq_host_driver = {
    .name = "sata_ncq_test",
    .id_table = ncq_host_ids,
    .probe = ncq_host_probe,
    .remove = tarn_sata_remove_one,
};

// ---- commands in flight together ----

constexpr u32 kJobs = 4, kSectors = 8, kBytes = kSectors * 512;

// One read or write of kSectors at lba through the disk's block device,
// as file systems send them (so that the midlayer retries it), started
// from its own thread.
struct io_job {
  block_device* bdev;
  u32 lba;
  bool write;
  u8* buf;  // kBytes, in kernel memory

  int result;
  bool finished;
};

void io_job_end(bio* b, int error) {
  auto* job = static_cast<io_job*>(b->bi_private);
  job->result = error;
  bio_put(b);
  __atomic_store_n(&job->finished, true, __ATOMIC_RELEASE);
}

int io_job_thread(void* arg) {
  auto* job = static_cast<io_job*>(arg);
  bio* b = bio_map_kern(bdev_get_queue(job->bdev), job->buf, kBytes, GFP_KERNEL);
  if (IS_ERR(b)) {
    job->result = static_cast<int>(PTR_ERR(b));
    __atomic_store_n(&job->finished, true, __ATOMIC_RELEASE);
    return 0;
  }
  b->bi_bdev = job->bdev;
  b->bi_sector = job->lba;
  b->bi_end_io = io_job_end;
  b->bi_private = job;
  submit_bio(job->write ? WRITE : READ, b);
  return 0;
}

u32 lba_of(u32 job) { return 64 + job * 32; }
u8 pattern_of(u32 job, u32 byte) { return static_cast<u8>(job * 37 + byte / 512 + 1); }

io_job jobs[kJobs];

// The disk's block device, open for reading and writing while it lives,
// and the jobs' buffers.
struct open_disk {
  block_device* bdev = nullptr;
  explicit open_disk(scsi_device* sdev) {
    run_in_thread([&] {
      for (io_job& job : jobs) job.buf = static_cast<u8*>(kmalloc(kBytes, GFP_KERNEL));
      block_device* b = bdget_disk(scsi_disk_of(sdev)->disk, 0);
      if (b && !blkdev_get(b, BLK_FMODE_READ | BLK_FMODE_WRITE, nullptr)) bdev = b;
    }, 1000000, tick_once);
  }
  ~open_disk() {
    run_in_thread([&] {
      if (bdev) blkdev_put(bdev, BLK_FMODE_READ | BLK_FMODE_WRITE);
      for (io_job& job : jobs) kfree(job.buf);
    }, 1000000, tick_once);
  }
};

// Starts the jobs while the drive holds its queue, checks that all of
// them reached it as queued commands at once, then lets the drive run.
// The SActive the drive showed while holding them.
u32 run_jobs_together(ata_port* ap, block_device* bdev, bool write) {
  u32 seen = 0;
  KEXPECT_EQ(zs_ktest_sata_fault(0, "ncq_hold=1"), 0);
  run_in_thread(
      [&] {
        for (u32 j = 0; j < kJobs; ++j) {
          io_job& job = jobs[j];
          job.bdev = bdev;
          job.lba = lba_of(j);
          job.write = write;
          job.result = -1;
          job.finished = false;
          for (u32 b = 0; b < kBytes; ++b) job.buf[b] = write ? pattern_of(j, b) : 0;
          KEXPECT(!IS_ERR(kthread_run(io_job_thread, &job, "ncq-job")));
        }
        driver_wait([&] { return __builtin_popcount(readl(port_reg(ap, SACTIVE))) == static_cast<int>(kJobs); });
        seen = readl(port_reg(ap, SACTIVE));
        zs_ktest_sata_fault(0, "ncq_hold=0");
        driver_wait([&] {
          for (io_job& job : jobs)
            if (!__atomic_load_n(&job.finished, __ATOMIC_ACQUIRE)) return false;
          return true;
        });
      },
      8000000, tick_once);
  return seen;
}

bool jobs_read_their_patterns() {
  bool ok = true;
  for (u32 j = 0; j < kJobs; ++j) {
    ok &= KEXPECT_EQ(jobs[j].result, 0);
    for (u32 b = 0; b < kBytes && ok; ++b) ok &= KEXPECT_EQ(jobs[j].buf[b], pattern_of(j, b));
  }
  return ok;
}

}  // namespace

// The drive takes 32 queued commands, the host 31 tags: the disk's depth
// is 31, and writes and reads of four threads are all in the drive at
// once, each under its own tag, before any of them finishes.
KTEST(sata_ncq, queued_commands_are_outstanding_together) {
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192 ncq_depth=32", nullptr, &ncq_host_driver);
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT(strstr(log_since(mark), "8192 sectors, multi 0: LBA48 NCQ (depth 31/32)") != nullptr);
  KEXPECT(rig.dev(0)->flags & ATA_DFLAG_NCQ);
  KEXPECT_EQ(rig.sdev(0)->queue_depth, 31);
  open_disk disk(rig.sdev(0));
  KASSERT(disk.bdev != nullptr);

  KEXPECT_EQ(run_jobs_together(rig.port(0), disk.bdev, true), 0xFu);
  zs_sata_counts counts{};
  KASSERT_EQ(zs_ktest_sata_counts(0, &counts), 0);
  KEXPECT_EQ(counts.last_command, 0x61u);  // WRITE FPDMA QUEUED
  for (u32 j = 0; j < kJobs; ++j) KEXPECT_EQ(jobs[j].result, 0);

  KEXPECT_EQ(run_jobs_together(rig.port(0), disk.bdev, false), 0xFu);
  KASSERT_EQ(zs_ktest_sata_counts(0, &counts), 0);
  KEXPECT_EQ(counts.last_command, 0x60u);  // READ FPDMA QUEUED
  KEXPECT(jobs_read_their_patterns());
  KEXPECT_EQ(rig.port(0)->link.sactive, 0u);
  KEXPECT_EQ(rig.port(0)->qc_active, 0u);
}

// One of four queued reads fails in the drive: the error log names its
// tag, only that command is blamed, and after recovery every read,
// the failed one retried, returns its data.
KTEST(sata_ncq, a_failed_queued_command_is_found_in_the_log_and_retried) {
  sata_rig rig("port=0 sectors=8192 ncq_depth=32", nullptr, &ncq_host_driver);
  KASSERT(rig.sdev(0) != nullptr);
  open_disk disk(rig.sdev(0));
  KASSERT(disk.bdev != nullptr);
  KEXPECT_EQ(run_jobs_together(rig.port(0), disk.bdev, true), 0xFu);
  char fault[40];
  snprintf(fault, sizeof fault, "ncq_error_lba=%u", lba_of(2) + 3);
  KASSERT_EQ(zs_ktest_sata_fault(0, fault), 0);
  u64 mark = log_mark();
  KEXPECT_EQ(run_jobs_together(rig.port(0), disk.bdev, false), 0xFu);
  KEXPECT(jobs_read_their_patterns());
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "queued command failed") != nullptr);
  KEXPECT(strstr(log, "failed command: READ FPDMA QUEUED") != nullptr);
  // The command the log names, the third read (LBA 0x80), alone carries
  // the NCQ mark and the interface error.
  const char* failed = strstr(log, "cmd 60/08:");
  KEXPECT(failed != nullptr && !strncmp(failed + 12, ":80:00:00/00:00:00:00:00/40 tag", 31));
  const char* blamed = strstr(log, "(ATA bus error) <F>\n");
  KEXPECT(blamed != nullptr && !strstr(blamed + 20, "<F>"));
  KEXPECT(strstr(log, "log page 10h") == nullptr);
  KEXPECT(ata_dev_enabled(rig.dev(0)));
  KEXPECT(ata_ncq_enabled(rig.dev(0)));
}

// Depth 1 turns queued commands off and the drive gets plain DMA
// commands; a larger depth turns them back on, bounded by the drive.
KTEST(sata_ncq, queue_depth_one_turns_queueing_off) {
  sata_rig rig("port=0 sectors=8192 ncq_depth=8", nullptr, &ncq_host_driver);
  KASSERT(rig.sdev(0) != nullptr);
  scsi_device* sdev = rig.sdev(0);
  ata_device* dev = rig.dev(0);
  KEXPECT_EQ(sdev->queue_depth, 8);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  zs_sata_counts counts{};
  struct {
    int want, result;
    bool ncq;
    u32 command;  // the read reaching the drive
  } steps[] = {
      {1, 1, false, 0xC8},     // READ DMA
      {1, 1, false, 0xC8},     // unchanged: the depth it has
      {31, 8, true, 0x60},     // READ FPDMA QUEUED, no deeper than the drive
      {8, 8, true, 0x60},      // unchanged
      {0, 8, true, 0x60},      // nonsense: the depth stays
  };
  for (auto& s : steps) {
    int result = 0;
    run_in_thread([&] { result = ata_scsi_change_queue_depth(sdev, s.want, SCSI_QDEPTH_DEFAULT); }, 100000, tick_once);
    KEXPECT_EQ(result, s.result);
    KEXPECT_EQ(sdev->queue_depth, s.result);
    KEXPECT_EQ(ata_ncq_enabled(dev), s.ncq);
    KEXPECT_EQ(read_blocks(sdev, 16, 8, buf, sb, 0), 0);
    KASSERT_EQ(zs_ktest_sata_counts(0, &counts), 0);
    KEXPECT_EQ(counts.last_command, s.command);
  }
  KEXPECT_EQ(ata_scsi_change_queue_depth(sdev, 4, 1), -EOPNOTSUPP);
}

// The SoC's own host has no queued commands: a queueing drive is
// announced with the host's depth 0 and gets one plain command at a time.
KTEST(sata_ncq, the_soc_host_does_not_queue) {
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192 ncq_depth=32");
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT(strstr(log_since(mark), "NCQ (depth 0/32)") != nullptr);
  KEXPECT(!(rig.dev(0)->flags & ATA_DFLAG_NCQ));
  KEXPECT_EQ(rig.sdev(0)->queue_depth, 1);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
  zs_sata_counts counts{};
  KASSERT_EQ(zs_ktest_sata_counts(0, &counts), 0);
  KEXPECT_EQ(counts.last_command, 0xC8u);  // READ DMA
}

}  // namespace zelvo::ktest
