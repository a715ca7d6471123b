// A DVD drive on the second SATA port: found as a packet device, attached
// as a SCSI CD/DVD unit, and used by a program through its generic device,
// by DMA and, with libata.dma keeping packet devices out, by PIO.
#include <zelvo/blkdev.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

constexpr u32 DVD_BLOCKS = 1024, BAD_BLOCK = 9;

// Block b of the medium holds (b * 7 + 1) & 0xFF, written through the
// model's 512-byte sectors.
void fill_medium(int port) {
  static u8 sector[512];
  for (u32 b = 0; b < DVD_BLOCKS; ++b) {
    memset(sector, static_cast<u8>(b * 7 + 1), sizeof sector);
    for (u32 s = 0; s < 4; ++s) zs_ktest_sata_write_medium(port, b * 4 + s, sector);
  }
}

const char* dvd_words() {
  static char words[128];
  snprintf(words, sizeof words, "port=1 atapi=1 sectors=%u model=\"ZELVO DVD-ROM\" unc_lba=%u", DVD_BLOCKS * 4,
           BAD_BLOCK);
  return words;
}

}  // namespace

KTEST(sata_atapi, a_dvd_drive_is_probed_and_attached_as_a_cd_unit) {
  sata_stack_up();
  zs_ktest_sata_unplug(1);
  KASSERT_EQ(zs_ktest_sata_plug(dvd_words()), 0);
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192", nullptr);
  const char* log = log_since(mark);
  ata_device* dev = rig.dev(1);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(dev->dev_class, ATA_DEV_ATAPI);
  KEXPECT_EQ(dev->cdb_len, 12u);
  KEXPECT(!(dev->flags & ATA_DFLAG_CDB_INTR));
  KEXPECT(strstr(log, "ATAPI: ZELVO DVD-ROM, 1.0, max UDMA/133") != nullptr);
  KASSERT(rig.sdev(1) != nullptr);
  KEXPECT_EQ(static_cast<int>(rig.sdev(1)->type), 5);
  KEXPECT(!memcmp(rig.sdev(1)->vendor, "ZELVO   ", 8));
  // The disk on the first port is still sda; the DVD gets no disk name.
  KEXPECT(rig.sdev(0) != nullptr);
  if (!rig.sdev(1)) KEXPECT_STREQ(log, "");
}

// A pass-through read that the drive answers with more than the buffer
// holds (INQUIRY asking for 96 bytes into 8): the rest goes to the packet
// unit's drain buffer, and the command succeeds with the first bytes
// instead of failing on trailing data. Disks get no drain.
KTEST(sata_atapi, a_longer_answer_than_the_buffer_is_drained) {
  sata_stack_up();
  zs_ktest_sata_unplug(1);
  KASSERT_EQ(zs_ktest_sata_plug(dvd_words()), 0);
  sata_rig rig("port=0 sectors=8192", nullptr);
  scsi_device* sdev = rig.sdev(1);
  KASSERT(sdev != nullptr);
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT_EQ(sdev->request_queue->dma_drain_size, 16384u);
  KEXPECT_EQ(sdev->request_queue->dma_pad_mask, 3u);
  KEXPECT_EQ(rig.sdev(0)->request_queue->dma_drain_size, 0u);
  static u8 buf[8], sb[SCSI_SENSE_BUFFERSIZE];
  static const u8 inquiry[6] = {INQUIRY, 0, 0, 0, 96, 0};
  int result = -1;
  u64 mark = log_mark();
  run_in_thread([&] { result = scsi_execute(sdev, inquiry, DMA_FROM_DEVICE, buf, sizeof buf, sb, 5 * HZ, 0, 0, nullptr); },
                4000000, tick_once);
  const char* log = log_since(mark);
  KEXPECT_EQ(result, 0);
  KEXPECT_EQ(buf[0] & 0x1F, 5);
  KEXPECT(strstr(log, "exception Emask") == nullptr);
  if (result) KEXPECT_STREQ(log, "");
}

// The program's view: the same commands by DMA (lengths that are multiples
// of 16) and, with libata.dma=1, all by PIO; sense of refused and failed
// commands is the drive's own, fetched by the error handler.
KTEST(sata_atapi, a_program_uses_the_dvd_through_sg_by_dma_and_pio) {
  struct {
    int dma;
    bool packet_dma;
  } runs[] = {{7, true}, {1, false}};
  for (auto& r : runs) {
    libata_dma_mask = r.dma;
    sata_stack_up();
    zs_ktest_sata_unplug(1);
    KASSERT_EQ(zs_ktest_sata_plug(dvd_words()), 0);
    fill_medium(1);
    sata_rig rig("port=0 sectors=8192", nullptr);
    KASSERT(rig.sdev(1) != nullptr);
    zs_sata_counts before{}, after{};
    zs_ktest_sata_counts(1, &before);
    u64 mark = log_mark();
    exec_env env;
    char blocks[16], bad[16];
    snprintf(blocks, sizeof blocks, "%u", DVD_BLOCKS);
    snprintf(bad, sizeof bad, "%u", BAD_BLOCK);
    program_run run(env, "sg_atapi", blocks, bad);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    const char* log = log_since(mark);
    if (run.status) KEXPECT_STREQ(log, "");
    // Check conditions are not device failures: no reset, no report.
    KEXPECT(strstr(log, "exception Emask") == nullptr);
    KEXPECT(strstr(log, "hard resetting link") == nullptr);
    zs_ktest_sata_counts(1, &after);
    KEXPECT((after.dma_transfers > before.dma_transfers) == r.packet_dma);
    KEXPECT(after.pio_transfers > before.pio_transfers);
    KEXPECT(ata_dev_enabled(rig.dev(1)));
  }
  libata_dma_mask = 7;
}

}  // namespace zelvo::ktest
