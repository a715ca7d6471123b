// VPD pages and supported commands as the disk driver reads them, WRITE
// SAME over a range, the discard limits of each provisioning mode, the
// provisioning files used by a program, and adding one unit by address.
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

// Pages the unit lists are read, others refused; a list cut short by the
// buffer lets a page beyond it be tried; the unit's command list is not
// asked of a unit below SPC-3, and an unknown opcode is "not supported".
KTEST(scsi_disk, vpd_pages_and_supported_commands) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  static const struct {
    u8 page;
    u32 len;
    int result;
  } pages[] = {
      {0x00, 64, 0}, {0xB1, 64, 0}, {0xB2, 64, -EINVAL}, {0x83, 64, 0},
      {0x83, 5, 0},  // the list names 5 pages, the buffer holds one: assumed there
      {0xB2, 9, -EINVAL},  // the whole list fits: missing for sure
  };
  u8 buf[512];
  for (const auto& p : pages) {
    int result = 1;
    run_in_thread([&] { result = scsi_get_vpd_page(sdev, p.page, buf, p.len); }, 1000000, tick_once);
    KEXPECT_EQ(result, p.result);
    if (!result) KEXPECT_EQ(buf[1], p.page);
  }
  int supported = -1, old_level = -1;
  u32 commands_before = host.rh->nr_commands;
  run_in_thread([&] {
    supported = scsi_report_opcode(sdev, buf, sizeof buf, WRITE_SAME_16);
    s8 level = sdev->scsi_level;
    sdev->scsi_level = SCSI_SPC_2;
    old_level = scsi_report_opcode(sdev, buf, sizeof buf, WRITE_SAME_16);
    sdev->scsi_level = level;
  }, 1000000, tick_once);
  KEXPECT_EQ(supported, 0);
  KEXPECT_EQ(old_level, 0);
  KEXPECT_EQ(host.rh->nr_commands, commands_before + 1);
}

// One block of data is written over the whole range with one command.
KTEST(scsi_disk, write_same_covers_the_range_with_one_block) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  KEXPECT_EQ(host.disk()->queue->limits.max_write_same_sectors, 0xFFFFu);
  page* pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), 0x6B, PAGE_SIZE);
  int err = 1;
  run_in_thread([&] { err = blkdev_issue_write_same(&bd.bdev, 64, 40, GFP_KERNEL, pg); }, 1000000, tick_once);
  KEXPECT_EQ(err, 0);
  KEXPECT_EQ(host.rh->nr_write_same, 1u);
  u8 medium[42 * 512];
  scsi_ram_host_read(host.rh, 63 * 512, medium, sizeof medium);
  KEXPECT(medium[511] == 0 && medium[512] == 0x6B && medium[41 * 512 - 1] == 0x6B && medium[41 * 512] == 0);
  __free_pages(pg, 0);
}

// Each provisioning mode's discard limit, in 512-byte sectors, with the
// disk's reported maxima; modes that cannot discard clear the capability.
KTEST(scsi_disk, discard_limits_follow_the_provisioning_mode) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  blkdev_queue* q = host.disk()->queue;
  static const struct {
    u8 mode;
    u32 max_unmap, max_ws;
    u32 sectors;
    bool discard;
  } modes[] = {
      {SD_LBP_UNMAP, 0x100, 0x200, 0x100, true},  {SD_LBP_UNMAP, 0, 0x200, 0x7FFFFF, true},
      {SD_LBP_WS16, 0x100, 0x200, 0x200, true},   {SD_LBP_WS16, 0x100, 0x9000000, 0x7FFFFF, true},
      {SD_LBP_WS10, 0, 0x20000, 0xFFFF, true},    {SD_LBP_ZERO, 0, 0x80, 0x80, true},
      {SD_LBP_DISABLE, 0x100, 0x200, 0, false},
  };
  for (const auto& m : modes) {
    sdkp->max_unmap_blocks = m.max_unmap;
    sdkp->max_ws_blocks = m.max_ws;
    sd_config_discard(sdkp, m.mode);
    KEXPECT_EQ(q->limits.max_discard_sectors, m.sectors);
    KEXPECT_EQ(blk_queue_flag(q, QF_DISCARD), m.discard);
    KEXPECT_EQ(sdkp->provisioning_mode, m.mode);
  }
  KEXPECT_EQ(q->limits.discard_zeroes_data, 0);
  sd_config_discard(sdkp, SD_LBP_ZERO);
  KEXPECT_EQ(q->limits.discard_zeroes_data, 1);
  sd_config_discard(sdkp, SD_LBP_DISABLE);
  // A discard that reaches the disk anyway is refused, never sent as a write.
  sdkp->max_ws_blocks = 0;
  host.sdev()->no_write_same = 1;
  sd_config_write_same(sdkp);
  KEXPECT_EQ(q->limits.max_write_same_sectors, 0u);
}

// A program chooses the discard mode and the WRITE SAME limit through the
// disk's files; the queue's limits follow what it wrote.
KTEST(scsi_disk, a_program_sets_the_provisioning_files) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  program_root root;
  program_run run(root.env, "sd_provisioning_files", host.sdev()->name);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  blkdev_queue* q = host.disk()->queue;
  KEXPECT_EQ(sdkp->provisioning_mode, SD_LBP_WS16);
  KEXPECT(blk_queue_flag(q, QF_DISCARD));
  KEXPECT_EQ(q->limits.max_discard_sectors, 4096u);
  KEXPECT_EQ(static_cast<u32>(host.sdev()->no_write_same), 1u);
  KEXPECT_EQ(q->limits.max_write_same_sectors, 0u);
}

// Whether WRITE SAME(16) is supported is the last thing revalidation asks,
// after the mode pages.
KTEST(scsi_disk, write_same_support_is_asked_after_the_mode_pages) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  u32 mode_senses = host.rh->nr_mode_sense_6 + host.rh->nr_mode_sense_10;
  run_in_thread([&] { sd_revalidate_disk(host.disk()); }, 1000000, tick_once);
  KEXPECT(host.rh->nr_mode_sense_6 + host.rh->nr_mode_sense_10 > mode_senses);
  KEXPECT_EQ(host.rh->last_opcode, 0xA3);  // REPORT SUPPORTED OPERATION CODES
  KEXPECT_EQ(host.rh->last_cdb[3], WRITE_SAME_16);
}

// One address probed on demand: the unit appears once and the call keeps
// no reference; an address with nothing there is -ENODEV.
KTEST(scsi_scan, add_device_probes_one_address) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  s32 scanned_refs = host.sdev()->refcount;
  run_in_thread([&] { scsi_remove_device(host.sdev()); }, 1000000, tick_once);
  KEXPECT(host.sdev() == nullptr);
  int added = 1, nothing = 1;
  run_in_thread([&] {
    added = scsi_add_device(host.rh->shost, 0, 0, 0);
    nothing = scsi_add_device(host.rh->shost, 0, 3, 0);
  }, 1000000, tick_once);
  KEXPECT_EQ(added, 0);
  KEXPECT_EQ(nothing, -ENODEV);
  KASSERT(host.sdev() != nullptr);
  run_in_thread([] { async_synchronize_full(); }, 1000000, tick_once);
  KEXPECT_EQ(host.sdev()->refcount, scanned_refs);
}

}  // namespace
}  // namespace zelvo::ktest
