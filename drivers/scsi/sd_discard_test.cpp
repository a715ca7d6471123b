// Discards on a SCSI disk: the command each provisioning mode sends with
// its payload, the range read back as zeros, a unit refusing UNMAP, and a
// program discarding through BLKDISCARD.
#include <zelvo/block_dev.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

void fill_medium(scsi_ram_host* rh, u64 from, u32 sectors, u8 byte) {
  u8 block[512];
  memset(block, byte, sizeof block);
  for (u32 i = 0; i < sectors; ++i) scsi_ram_host_write(rh, (from + i) * 512, block, 512);
}

// Whether sectors [from, from + n) hold byte throughout.
bool medium_holds(scsi_ram_host* rh, u64 from, u32 n, u8 byte) {
  u8 block[512];
  for (u32 i = 0; i < n; ++i) {
    scsi_ram_host_read(rh, (from + i) * 512, block, 512);
    for (u8 b : block)
      if (b != byte) return false;
  }
  return true;
}

// Sectors 64-103 discarded in each mode: UNMAP with its one-descriptor
// list, WRITE SAME(16) or (10) with the UNMAP bit, or WRITE SAME(10)
// without it, writing the zeroed block; the neighbours keep their data.
KTEST(scsi_disk, discard_sends_each_modes_command) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  disk_bdev bd(host.disk());
  static const struct {
    u8 mode;
    u8 cdb[16];
  } modes[] = {
      {SD_LBP_UNMAP, {UNMAP, 0, 0, 0, 0, 0, 0, 0, 24}},
      {SD_LBP_WS16, {WRITE_SAME_16, 0x08, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 40}},
      {SD_LBP_WS10, {WRITE_SAME, 0x08, 0, 0, 0, 64, 0, 0, 40}},
      {SD_LBP_ZERO, {WRITE_SAME, 0x00, 0, 0, 0, 64, 0, 0, 40}},
  };
  for (const auto& m : modes) {
    sd_config_discard(sdkp, m.mode);
    fill_medium(host.rh, 60, 48, 0x5C);
    int err = 1;
    run_in_thread([&] { err = blkdev_issue_discard(&bd.bdev, 64, 40, GFP_KERNEL, 0); }, 1000000, tick_once);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(memcmp(host.rh->last_cdb, m.cdb, sizeof m.cdb), 0);
    KEXPECT(medium_holds(host.rh, 60, 4, 0x5C));
    KEXPECT(medium_holds(host.rh, 64, 40, 0));
    KEXPECT(medium_holds(host.rh, 104, 4, 0x5C));
  }
  int err = 1;
  sd_config_discard(sdkp, SD_LBP_DISABLE);
  run_in_thread([&] { err = blkdev_issue_discard(&bd.bdev, 64, 40, GFP_KERNEL, 0); }, 1000000, tick_once);
  KEXPECT_EQ(err, -EOPNOTSUPP);
}

// A unit answering UNMAP as an unknown command fails that discard, and
// later ones are refused before anything is sent.
KTEST(scsi_disk, unit_refusing_unmap_switches_discard_off) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  disk_bdev bd(host.disk());
  sd_config_discard(sdkp, SD_LBP_UNMAP);
  host.rh->refuse_unmap = true;
  fill_medium(host.rh, 64, 8, 0x77);
  int first = 1, second = 1;
  u32 sent = 0;
  run_in_thread([&] {
    first = blkdev_issue_discard(&bd.bdev, 64, 8, GFP_KERNEL, 0);
    sent = host.rh->nr_commands;
    second = blkdev_issue_discard(&bd.bdev, 64, 8, GFP_KERNEL, 0);
  }, 1000000, tick_once);
  KEXPECT_EQ(first, -EIO);
  KEXPECT_EQ(sdkp->provisioning_mode, SD_LBP_DISABLE);
  KEXPECT(!blk_queue_flag(host.disk()->queue, QF_DISCARD));
  KEXPECT_EQ(second, -EOPNOTSUPP);
  KEXPECT_EQ(host.rh->nr_commands, sent);
  KEXPECT(medium_holds(host.rh, 64, 8, 0x77));
}

// A program discards through BLKDISCARD in each mode and reads zeros back.
KTEST(scsi_disk, a_program_discards_in_each_mode) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  program_root root;
  dev_t devt = disk_devt(host.disk());
  char major[12], minor[12];
  snprintf(major, sizeof major, "%u", MAJOR(devt));
  snprintf(minor, sizeof minor, "%u", MINOR(devt));
  program_run run(root.env, "sd_discard", major, minor, host.sdev()->name);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(host.rh->nr_unmap, 3u);
}

}  // namespace
}  // namespace zelvo::ktest
