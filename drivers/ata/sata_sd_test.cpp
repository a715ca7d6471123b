// The disk driver on a SATA disk: its class files as a program uses them
// (the cache type reaches the drive by MODE SELECT, which the ATA layer
// turns into SET FEATURES), and shutdown writing the drive's cache out and
// stopping the disk.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../scsi/ktest_ram_host.h"
#include "../scsi/sd.h"
#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

KTEST(sata_disk, a_program_uses_the_disk_files) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  program_root root;
  u64 mark = log_mark();
  program_run run(root.env, "sd_disk_files", rig.sdev(0)->name);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  // The drive's cache went off, as revalidation read it back, and on
  // again; the second change is not logged, as "temporary write back"
  // had already set the driver's copy.
  const char* log = log_since(mark);
  if (!KEXPECT(strstr(log, "Write cache: disabled, read cache: enabled") != nullptr)) KEXPECT_STREQ(log, "");
  KEXPECT((rig.dev(0)->id[85] & 0x20) != 0);
  scsi_disk* sdkp = scsi_disk_of(rig.sdev(0));
  KEXPECT_EQ(sdkp->WCE, 1);
  KEXPECT_EQ(sdkp->cache_override, 0);
}

KTEST(sata_disk, shutdown_writes_the_cache_out_and_stops_the_disk) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  static u8 data[4096];
  memset(data, 0x5A, sizeof data);
  const u8 cdb[10] = {WRITE_10, 0, 0, 0, 0, 64, 0, 0, 8, 0};
  int result = -1;
  run_in_thread([&] { result = scsi_execute(sdev, cdb, DMA_TO_DEVICE, data, sizeof data, nullptr, 5 * HZ, 0, 0, nullptr); },
                4000000, tick_once);
  KEXPECT_EQ(result, 0);
  zs_sata_counts c{};
  zs_ktest_sata_counts(0, &c);
  KEXPECT(c.cached > 0);
  u64 mark = log_mark();
  run_in_thread([sdev] { scsi_bus_type.shutdown(&sdev->sdev_gendev); }, 4000000, tick_once);
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.cached, 0u);
  KEXPECT_EQ(c.last_command, ATA_CMD_STANDBYNOW1);
  const char* log = log_since(mark);
  bool logged = KEXPECT(strstr(log, "[sda] Synchronizing SCSI cache\n") != nullptr) &&
                KEXPECT(strstr(log, "[sda] Stopping disk\n") != nullptr);
  if (!logged) KEXPECT_STREQ(log, "");
  u8 sector[512];
  KEXPECT_EQ(zs_ktest_sata_read_medium(0, 64, sector), 0);
  KEXPECT_EQ(sector[0], 0x5A);
}

// A drive cannot WRITE SAME: the first attempt switches it off without a
// message, and zeroing a range falls back to writing zeros, which reach
// the medium.
KTEST(sata_disk, zeroing_falls_back_when_write_same_is_refused) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  u8 sector[512];
  memset(sector, 0xA5, sizeof sector);
  for (u64 lba = 100; lba < 104; ++lba) KEXPECT_EQ(zs_ktest_sata_write_medium(0, lba, sector), 0);
  gendisk* disk = scsi_disk_of(sdev)->disk;
  disk_bdev bd(disk);
  u64 mark = log_mark();
  int err = 1;
  run_in_thread([&] {
    err = blkdev_issue_zeroout(&bd.bdev, 101, 2, GFP_KERNEL);
    if (!err) err = blkdev_issue_flush(&bd.bdev, GFP_KERNEL, nullptr);
  }, 4000000, tick_once);
  KEXPECT_EQ(err, 0);
  KEXPECT_EQ(sdev->no_write_same, 1u);
  KEXPECT_EQ(disk->queue->limits.max_write_same_sectors, 0u);
  const char* log = log_since(mark);
  if (strstr(log, "Write same failure")) KEXPECT_STREQ(log, "");
  static const u8 expect[] = {0xA5, 0, 0, 0xA5};
  for (u64 lba = 100; lba < 104; ++lba) {
    KEXPECT_EQ(zs_ktest_sata_read_medium(0, lba, sector), 0);
    KEXPECT(sector[0] == expect[lba - 100] && sector[511] == expect[lba - 100]);
  }
}

// A program discards on a SATA disk with WRITE SAME(16) and the UNMAP bit,
// which the ATA layer sends as TRIM: the drive reads the range back as
// zeros. The disk chose that way itself from what the drive reports (and
// it is chosen by hand once more).
KTEST(sata_disk, a_program_discards_by_trim) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  gendisk* disk = scsi_disk_of(sdev)->disk;
  char major[12], minor[12];
  snprintf(major, sizeof major, "%d", disk->major);
  snprintf(minor, sizeof minor, "%d", disk->first_minor);
  program_root root;
  scsi_disk* sdkp = scsi_disk_of(sdev);
  KEXPECT_EQ(u32(sdkp->lbpme), 1u);
  KEXPECT_EQ(u32(sdkp->lbprz), 1u);
  KEXPECT_EQ(u32(disk->queue->limits.discard_zeroes_data), 1u);
  KEXPECT_EQ(disk->queue->limits.max_discard_sectors, 4194240u);
  program_run run(root.env, "sd_discard", major, minor, sdev->name, "=writesame_16", "writesame_16");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  u8 sector[512];
  KEXPECT_EQ(zs_ktest_sata_read_medium(0, (1 << 20) / 512 + 8, sector), 0);
  KEXPECT(sector[0] == 0xD4 && sector[511] == 0xD4);  // the pattern kept while discards were off
}

// WRITE SAME is off on a SATA disk, but a discard mode chosen by hand
// still takes the limit each mode has with what the drive reported: TRIM
// carries at most 4194240 blocks, and the 10-byte and zeroing forms 0xFFFF.
KTEST(sata_disk, a_hand_set_provisioning_mode_keeps_the_drives_limit) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  scsi_disk* sdkp = scsi_disk_of(sdev);
  blkdev_queue* q = sdkp->disk->queue;
  KEXPECT_EQ(sdev->no_write_same, 1u);
  KEXPECT_EQ(q->limits.max_write_same_sectors, 0u);
  static const struct {
    u8 mode;
    u32 sectors;
  } modes[] = {
      {SD_LBP_WS10, 0xFFFF}, {SD_LBP_ZERO, 0xFFFF}, {SD_LBP_DISABLE, 0}, {SD_LBP_WS16, 4194240},
  };
  for (const auto& m : modes) {
    sd_config_discard(sdkp, m.mode);
    KEXPECT_EQ(q->limits.max_discard_sectors, m.sectors);
    // Revalidation after the choice leaves the mode and its limit alone.
    run_in_thread([&] { sd_revalidate_disk(sdkp->disk); }, 4000000, tick_once);
    KEXPECT_EQ(q->limits.max_write_same_sectors, 0u);
  }
  KEXPECT_EQ(q->limits.max_discard_sectors, 4194240u);
}

// The drive's sector layout from IDENTIFY reaches a program: a plain
// drive, a 512e drive (4096-byte physical sectors, LBA 0 one logical
// sector into its physical one) and a drive of 4096-byte logical sectors,
// whose block is written whole to the medium, by DMA and by PIO.
KTEST(sata_disk, a_program_sees_the_drives_sector_layout) {
  static const struct {
    const char* board;
    u32 logical, physical, alignment;
    int dma_mask;
  } drives[] = {
      {"port=0 sectors=8192", 512, 512, 0, 7},
      {"port=0 sectors=8192 physical_sector=4096 align_offset=1", 512, 4096, 3584, 7},
      {"port=0 sectors=1024 logical_sector=4096 physical_sector=4096", 4096, 4096, 0, 7},
      {"port=0 sectors=1024 logical_sector=4096 physical_sector=4096", 4096, 4096, 0, 0},
  };
  for (const auto& d : drives) {
    libata_dma_mask = d.dma_mask;
    sata_rig rig(d.board);
    libata_dma_mask = 7;
    scsi_device* sdev = rig.sdev(0);
    KASSERT(sdev != nullptr);
    KEXPECT_EQ(ata_id_logical_sector_size(rig.dev(0)->id), d.logical);
    gendisk* disk = scsi_disk_of(sdev)->disk;
    KEXPECT_EQ(get_capacity(disk), 8192u);
    char major[12], minor[12], logical[12], physical[12], alignment[12];
    snprintf(major, sizeof major, "%d", disk->major);
    snprintf(minor, sizeof minor, "%d", disk->first_minor);
    snprintf(logical, sizeof logical, "%u", d.logical);
    snprintf(physical, sizeof physical, "%u", d.physical);
    snprintf(alignment, sizeof alignment, "%u", d.alignment);
    program_root root;
    program_run run(root.env, "disk_block_sizes", major, minor, disk->disk_name, logical, physical, alignment);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (!KEXPECT_STREQ(run.output(), "")) KEXPECT_STREQ(d.board, "");
    // The block went to its place on the medium, counted in 512-byte units.
    u8 first[512], last[512];
    KEXPECT_EQ(zs_ktest_sata_read_medium(0, d.logical / 512, first), 0);
    KEXPECT_EQ(zs_ktest_sata_read_medium(0, 2 * d.logical / 512 - 1, last), 0);
    u32 end = d.logical - 512;
    KEXPECT(first[0] == 3 && first[1] == 10 && last[511] == static_cast<u8>((end + 511) * 7 + 3));
    zs_sata_counts c{};
    zs_ktest_sata_counts(0, &c);
    KEXPECT_EQ(c.pio_transfers > 0, d.dma_mask == 0);
  }
}

// IDENTIFY words of a drive that reports sectors as its capacity, with a
// protected area when hpa is set; the checksum is made anew.
void identify_with_capacity(u16* id, u64 sectors, bool hpa) {
  u32 lba28 = sectors >= (1u << 28) ? 0x0FFFFFFF : static_cast<u32>(sectors);
  id[60] = static_cast<u16>(lba28);
  id[61] = static_cast<u16>(lba28 >> 16);
  for (int i = 0; i < 4; ++i) id[100 + i] = static_cast<u16>(sectors >> (16 * i));
  id[85] = static_cast<u16>(hpa ? id[85] | 0x0400 : id[85] & ~0x0400);
  u8 sum = 0xA5;
  for (int i = 0; i < 255; ++i) sum = static_cast<u8>(sum + (id[i] & 0xFF) + (id[i] >> 8));
  id[255] = static_cast<u16>(static_cast<u8>(-sum) << 8 | 0xA5);
}

KTEST(sata_disk, a_capacity_grown_at_revalidation_reaches_the_disk) {
  u16 id[ATA_ID_WORDS];
  {
    sata_rig probe("port=0 sectors=8192");
    KASSERT(probe.dev(0) != nullptr);
    memcpy(id, probe.dev(0)->id, sizeof id);
  }
  // The drive comes up with half its sectors hidden behind a protected area.
  KASSERT_EQ(zs_ktest_sata_plug("port=0 sectors=8192"), 0);
  identify_with_capacity(id, 4096, true);
  KASSERT_EQ(zs_ktest_sata_identify(0, id), 0);
  sata_rig rig(nullptr);
  KASSERT(rig.sdev(0) != nullptr);
  gendisk* disk = scsi_disk_of(rig.sdev(0))->disk;
  KEXPECT_EQ(get_capacity(disk), 4096u);
  // The area is unlocked behind the kernel's back; a reset revalidates the
  // drive, and its whole capacity reaches the disk.
  identify_with_capacity(id, 8192, false);
  KASSERT_EQ(zs_ktest_sata_identify(0, id), 0);
  ata_port* ap = rig.port(0);
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->link.eh_info.action |= ATA_EH_RESET;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  u64 mark = log_mark();
  run_in_thread(
      [ap] {
        ata_port_wait_eh(ap);
        flush_work(&ap->scsi_rescan_task);
      },
      4000000, tick_once);
  const char* log = log_since(mark);
  if (!strstr(log, "probably late HPA unlock")) KEXPECT_STREQ(log, "");
  KEXPECT_EQ(rig.dev(0)->n_sectors, 8192u);
  KEXPECT_EQ(get_capacity(disk), 8192u);
  zs_ktest_sata_identify(0, nullptr);
}

}  // namespace
}  // namespace zelvo::ktest
