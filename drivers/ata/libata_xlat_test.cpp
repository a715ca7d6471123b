// SCSI commands that the ATA library turns into ATA commands on the board's
// drive: MODE SELECT of the caching page and WRITE SAME with UNMAP; and
// the thin provisioning the simulated answers report for a drive that trims.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

// One command through the disk's queue; the result word, sense in sb.
int execute(scsi_device* sdev, const u8* cdb, int dir, void* buf, u32 len, u8* sb) {
  int result = -1;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  run_in_thread([&] { result = scsi_execute(sdev, cdb, dir, buf, len, sb, 5 * HZ, 0, 0, nullptr); }, 4000000,
                tick_once);
  return result;
}

// The additional sense code of a CHECK CONDITION, -1 for another result.
int asc_of(int result, const u8* sb) {
  scsi_sense_hdr h;
  if ((result & 0xFF) != SAM_STAT_CHECK_CONDITION || !scsi_normalize_sense(sb, SCSI_SENSE_BUFFERSIZE, &h)) return -1;
  return h.sense_key == ILLEGAL_REQUEST ? h.asc : -1;
}

// The caching page as MODE SENSE(10) reports it (20 bytes).
bool caching_page(scsi_device* sdev, u8* page) {
  static u8 buf[64], sb[SCSI_SENSE_BUFFERSIZE];
  const u8 cdb[10] = {MODE_SENSE_10, 0, 0x08, 0, 0, 0, 0, 0, sizeof buf, 0};
  if (execute(sdev, cdb, DMA_FROM_DEVICE, buf, sizeof buf, sb)) return false;
  memcpy(page, buf + 8, 20);
  return page[0] == 0x08 && page[1] == 18;
}

}  // namespace

KTEST(ata_xlat, mode_select_changes_only_the_write_cache) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  u8 page[20];
  KASSERT(caching_page(sdev, page));
  KEXPECT(page[2] & 0x04);  // the drive's cache starts enabled
  static u8 sb[SCSI_SENSE_BUFFERSIZE];
  // A parameter list: 8-byte header, block descriptors, then the page.
  struct {
    const char* what;
    u8 cdb1;      // PF/SP
    u8 bd_len;    // block descriptor length in the header
    u32 extra;    // bytes after the page
    int page;     // 0: no page; 1: the caching page; 2: the control page
    int tweak;    // a byte of the page changed besides WCE (-1: none)
    u32 len;      // parameter list length (0: what the list holds)
    int asc;      // -1: GOOD
  } rows[] = {
      {"header only", 0x10, 0, 0, 0, -1, 0, -1},
      {"SP set", 0x11, 0, 0, 1, -1, 0, 0x24},
      {"PF clear", 0x00, 0, 0, 1, -1, 0, 0x24},
      {"short list", 0x10, 0, 0, 0, -1, 6, 0x1A},
      {"descriptor of 4", 0x10, 4, 0, 1, -1, 0, 0x26},
      {"descriptor past the end", 0x10, 8, 0, 0, -1, 12, 0x1A},
      {"another page", 0x10, 0, 0, 2, -1, 0, 0x26},
      {"read-ahead changed", 0x10, 0, 0, 1, 12, 0, 0x26},
      {"bytes after the page", 0x10, 0, 4, 1, -1, 0, 0x26},
      {"page cut short", 0x10, 0, 0, 1, -1, 8 + 2 + 10, 0x1A},
      {"descriptor and page", 0x10, 8, 0, 1, -1, 0, -1},
  };
  for (auto& r : rows) {
    static u8 list[64];
    memset(list, 0, sizeof list);
    u32 n = 8;
    list[7] = r.bd_len;
    n += r.bd_len;
    if (r.page == 1) {
      memcpy(list + n, page, 20);
      list[n + 2] &= ~0x04;  // WCE off
      if (r.tweak >= 0) list[n + r.tweak] ^= 0x20;
      n += 20;
    } else if (r.page == 2) {
      list[n] = 0x0A;
      list[n + 1] = 10;
      n += 12;
    }
    n += r.extra;
    u32 len = r.len ? r.len : n;
    const u8 cdb[10] = {0x55, r.cdb1, 0, 0, 0, 0, 0, static_cast<u8>(len >> 8), static_cast<u8>(len), 0};
    zs_sata_counts before{}, after{};
    zs_ktest_sata_counts(0, &before);
    int result = execute(sdev, cdb, DMA_TO_DEVICE, list, len, sb);
    zs_ktest_sata_counts(0, &after);
    int asc = result == 0 ? -1 : asc_of(result, sb);
    if (asc != r.asc) KEXPECT_STREQ(r.what, "");
    // Refusals and an empty list never reach the drive.
    if (r.asc >= 0 || !r.page) KEXPECT_EQ(after.commands, before.commands);
  }
  // The accepted page turned the drive's cache off: writes reach the medium
  // at once, and MODE SENSE shows WCE clear after the revalidation.
  zs_sata_counts c{};
  zs_ktest_sata_counts(0, &c);
  static u8 block[512];
  memset(block, 0x5A, sizeof block);
  const u8 write10[10] = {WRITE_10, 0, 0, 0, 0, 40, 0, 0, 1, 0};
  KEXPECT_EQ(execute(sdev, write10, DMA_TO_DEVICE, block, sizeof block, sb), 0);
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.cached, 0u);
  KASSERT(caching_page(sdev, page));
  KEXPECT(!(page[2] & 0x04));
}

KTEST(ata_xlat, write_same_with_unmap_trims_the_blocks) {
  sata_rig rig("port=0 sectors=0x20000");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  static u8 sector[512], buf[512], sb[SCSI_SENSE_BUFFERSIZE];
  memset(sector, 0xA5, sizeof sector);
  for (u32 lba = 9; lba <= 13; ++lba) zs_ktest_sata_write_medium(0, lba, sector);
  // Blocks 10-12 trimmed; the neighbours keep their data.
  u8 cdb[16] = {WRITE_SAME_16, 0x08, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0};
  KEXPECT_EQ(execute(sdev, cdb, DMA_TO_DEVICE, buf, sizeof buf, sb), 0);
  zs_sata_counts c{};
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.last_command, 0x06u);
  for (u32 lba = 9; lba <= 13; ++lba) {
    zs_ktest_sata_read_medium(0, lba, sector);
    u8 want = lba >= 10 && lba <= 12 ? 0 : 0xA5;
    if (sector[0] != want || sector[511] != want) KEXPECT_EQ(lba, 0u);
  }
  // A run longer than one range holds goes out as ranges of 0xFFFF blocks
  // and a rest: 0x10010 blocks from 0x100 end just before 0x10110.
  u8 big[16] = {WRITE_SAME_16, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0x01, 0x00, 0x10, 0, 0};
  memset(sector, 0xA5, sizeof sector);
  static const u32 probes[] = {0xFF, 0x100, 0x100FE, 0x100FF, 0x1010F, 0x10110};
  for (u32 lba : probes) zs_ktest_sata_write_medium(0, lba, sector);
  KEXPECT_EQ(execute(sdev, big, DMA_TO_DEVICE, buf, sizeof buf, sb), 0);
  for (u32 lba : probes) {
    u8 got[512];
    zs_ktest_sata_read_medium(0, lba, got);
    u8 want = lba == 0xFF || lba == 0x10110 ? 0xA5 : 0;
    if (got[0] != want) KEXPECT_EQ(lba, 0u);
  }
  // More blocks than one TRIM holds are refused, not trimmed in part.
  zs_sata_counts before{};
  zs_ktest_sata_counts(0, &before);
  u8 huge[16] = {WRITE_SAME_16, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x01, 0, 0};  // 0x400001 blocks
  KEXPECT_EQ(asc_of(execute(sdev, huge, DMA_TO_DEVICE, buf, sizeof buf, sb), sb), 0x24);
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.commands, before.commands);
  // Without UNMAP, and on a drive without DMA, it is an invalid field.
  cdb[1] = 0;
  KEXPECT_EQ(asc_of(execute(sdev, cdb, DMA_TO_DEVICE, buf, sizeof buf, sb), sb), 0x24);
  cdb[1] = 0x08;
  u8 saved = rig.dev(0)->dma_mode;
  rig.dev(0)->dma_mode = 0xFF;
  KEXPECT_EQ(asc_of(execute(sdev, cdb, DMA_TO_DEVICE, buf, sizeof buf, sb), sb), 0x24);
  rig.dev(0)->dma_mode = saved;
}

// What READ CAPACITY(16) and the block limits and provisioning pages say
// follows the drive's IDENTIFY words: TRIM (word 169, ATA-7 or later) makes
// the unit thin provisioned, zeros after TRIM (word 69) make unmapped blocks
// read as zeros, and the physical block layout (words 106, 209) shows too.
KTEST(ata_xlat, provisioning_follows_identify) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  u16* id = rig.dev(0)->id;
  struct {
    u16 w69, w80, w106, w169, w209;
    u8 byte13, byte14, byte15;  // READ CAPACITY(16)
    u16 granularity;            // block limits, bytes 6-7
    bool trim;
  } const cases[] = {
      {0x4020, 0x01F0, 0, 1, 0, 0, 0xC0, 0, 1, true},         // the board's drive
      {0x4000, 0x01F0, 0, 1, 0, 0, 0x80, 0, 1, true},         // trimmed blocks are not zeroed
      {0x4020, 0x01F0, 0, 0, 0, 0, 0x00, 0, 1, false},        // no TRIM
      {0x4020, 0x0070, 0, 1, 0, 0, 0x00, 0, 1, false},        // TRIM bit of an ATA-6 drive
      {0x4020, 0x01F0, 0x6003, 1, 0x4001, 3, 0xC0, 7, 8, true},  // 4 KiB physical, block 7 aligned
      {0x4020, 0x01F0, 0x6003, 1, 0x0001, 3, 0xC0, 0, 8, true},  // alignment word not valid
  };
  u16 saved[256];
  memcpy(saved, id, sizeof saved);
  static u8 buf[64], sb[SCSI_SENSE_BUFFERSIZE];
  const u8 rc16[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  for (const auto& t : cases) {
    id[69] = t.w69, id[80] = t.w80, id[106] = t.w106, id[169] = t.w169, id[209] = t.w209;
    memset(buf, 0xEE, sizeof buf);
    KEXPECT_EQ(execute(sdev, rc16, DMA_FROM_DEVICE, buf, 32, sb), 0);
    if (buf[13] != t.byte13 || buf[14] != t.byte14 || buf[15] != t.byte15)
      KEXPECT_EQ(u32(buf[13]) << 16 | u32(buf[14]) << 8 | buf[15], u32(t.byte13) << 16 | u32(t.byte14) << 8 | t.byte15);
    const u8 b0[6] = {INQUIRY, 1, 0xB0, 0, 64, 0};
    memset(buf, 0xEE, sizeof buf);
    KEXPECT_EQ(execute(sdev, b0, DMA_FROM_DEVICE, buf, 64, sb), 0);
    KEXPECT_EQ(buf[3], 0x3Cu);
    KEXPECT_EQ(u32(buf[6]) << 8 | buf[7], u32(t.granularity));
    static const u8 unmap_limits[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xFF, 0xC0};
    static const u8 none[16] = {};
    KEXPECT(!memcmp(buf + 28, t.trim ? unmap_limits : none, 16));  // granularity 1, 4194240 blocks
  }
  memcpy(id, saved, sizeof saved);
  // The provisioning page is listed and says unmapping goes by WRITE SAME(16).
  const u8 list[6] = {INQUIRY, 1, 0x00, 0, 64, 0};
  KEXPECT_EQ(execute(sdev, list, DMA_FROM_DEVICE, buf, 64, sb), 0);
  KEXPECT_EQ(buf[3], 7u);
  KEXPECT_EQ(buf[10], 0xB2u);
  const u8 b2[6] = {INQUIRY, 1, 0xB2, 0, 64, 0};
  memset(buf, 0xEE, sizeof buf);
  KEXPECT_EQ(execute(sdev, b2, DMA_FROM_DEVICE, buf, 64, sb), 0);
  static const u8 page[8] = {0, 0xB2, 0, 4, 0, 0x40, 0, 0};
  KEXPECT(!memcmp(buf, page, sizeof page));
}

// The block device characteristics page passes on the rotation rate and
// form factor only from an ATA-7 drive and only when they hold a defined
// value.
KTEST(ata_xlat, characteristics_page_passes_only_defined_values) {
  sata_rig rig("port=0 sectors=8192");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  u16* id = rig.dev(0)->id;
  struct {
    u16 w80, w217, w168;
    u16 rate;
    u8 form;
  } const cases[] = {
      {0x01F0, 1, 3, 1, 3},              // solid state, 2.5 inch
      {0x01F0, 7200, 2, 7200, 2},        // spinning, 3.5 inch
      {0x01F0, 1024, 6, 0, 0},           // neither a rate nor a form factor
      {0x01F0, 0xFFFF, 0xFFFF, 0, 0},    // not reported
      {0x0070, 7200, 2, 0, 0},           // an ATA-6 drive's words mean nothing
  };
  u16 saved[256];
  memcpy(saved, id, sizeof saved);
  static u8 buf[64], sb[SCSI_SENSE_BUFFERSIZE];
  const u8 b1[6] = {INQUIRY, 1, 0xB1, 0, 64, 0};
  for (const auto& t : cases) {
    id[80] = t.w80, id[217] = t.w217, id[168] = t.w168;
    memset(buf, 0xEE, sizeof buf);
    KEXPECT_EQ(execute(sdev, b1, DMA_FROM_DEVICE, buf, 64, sb), 0);
    KEXPECT_EQ(u32(buf[4]) << 8 | buf[5], u32(t.rate));
    KEXPECT_EQ(u32(buf[7]), u32(t.form));
  }
  memcpy(id, saved, sizeof saved);
}

}  // namespace zelvo::ktest
