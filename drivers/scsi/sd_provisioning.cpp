// Thin provisioning and WRITE SAME of a SCSI disk: what the unit reports in
// its VPD pages and supported-command list, and the queue limits that
// follow from it.
#include <zelvo/blkdev.h>
#include <zelvo/kernel.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "sd.h"

namespace zelvo {

namespace {

u32 get_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// The smaller of two limits where 0 means none.
u32 min_not_zero(u32 a, u32 b) { return !a ? b : !b ? a : min(a, b); }

void sd_read_block_provisioning(scsi_disk* sdkp, u8* buffer) {
  if (!sdkp->lbpme || scsi_get_vpd_page(sdkp->device, 0xB2, buffer, 8)) return;
  sdkp->lbpvpd = 1;
  sdkp->lbpu = (buffer[5] >> 7) & 1;
  sdkp->lbpws = (buffer[5] >> 6) & 1;
  sdkp->lbpws10 = (buffer[5] >> 5) & 1;
}

u8 discard_mode_from_vpd(const scsi_disk* sdkp) {
  if (!sdkp->lbpvpd) return sdkp->max_unmap_blocks ? SD_LBP_UNMAP : SD_LBP_WS16;
  if (sdkp->lbpu && sdkp->max_unmap_blocks) return SD_LBP_UNMAP;
  if (sdkp->lbpws) return SD_LBP_WS16;
  if (sdkp->lbpws10) return SD_LBP_WS10;
  return SD_LBP_DISABLE;
}

void sd_read_block_limits(scsi_disk* sdkp, u8* buffer) {
  scsi_device* sdev = sdkp->device;
  if (scsi_get_vpd_page(sdev, 0xB0, buffer, 64)) return;
  blkdev_queue* q = sdev->request_queue;
  blk_queue_io_min(q, get_be16(buffer + 6) * sdev->sector_size);
  blk_queue_io_opt(q, get_be32(buffer + 12) * sdev->sector_size);
  if (buffer[3] != 0x3C) return;
  sdkp->max_ws_blocks = get_be32(buffer + 40);
  if (!sdkp->lbpme) return;
  u32 lba_count = get_be32(buffer + 20), desc_count = get_be32(buffer + 24);
  if (lba_count && desc_count) sdkp->max_unmap_blocks = lba_count;
  sdkp->unmap_granularity = get_be32(buffer + 28);
  if (buffer[32] & 0x80) sdkp->unmap_alignment = get_be32(buffer + 32) & ~(1u << 31);
  sd_config_discard(sdkp, discard_mode_from_vpd(sdkp));
}

void sd_read_block_characteristics(scsi_disk* sdkp, u8* buffer) {
  if (scsi_get_vpd_page(sdkp->device, 0xB1, buffer, 64)) return;
  if (get_be16(buffer + 4) == 1) queue_flag_set(sdkp->device->request_queue, QF_NONROT);
}

}  // namespace

void sd_config_discard(scsi_disk* sdkp, u8 mode) {
  blkdev_queue* q = sdkp->disk->queue;
  u32 ssize = sdkp->device->sector_size;
  q->limits.discard_zeroes_data = sdkp->lbprz;
  q->limits.discard_alignment = sdkp->unmap_alignment * ssize;
  q->limits.discard_granularity = max(q->limits.physical_block_size, sdkp->unmap_granularity * ssize);
  sdkp->provisioning_mode = mode;
  u32 limit = 0;
  switch (mode) {
    case SD_LBP_UNMAP: limit = min_not_zero(sdkp->max_unmap_blocks, 0x7FFFFFu); break;
    case SD_LBP_WS16: limit = min_not_zero(sdkp->max_ws_blocks, 0x7FFFFFu); break;
    case SD_LBP_ZERO: q->limits.discard_zeroes_data = 1; [[fallthrough]];
    case SD_LBP_WS10: limit = min_not_zero(sdkp->max_ws_blocks, 0xFFFFu); break;
    default: break;
  }
  if (mode == SD_LBP_DISABLE || mode == SD_LBP_FULL) {
    blk_queue_max_discard_sectors(q, 0);
    queue_flag_clear(q, QF_DISCARD);
    return;
  }
  blk_queue_max_discard_sectors(q, static_cast<u32>(sd_blocks_to_sectors(sdkp->device, limit)));
  queue_flag_set(q, QF_DISCARD);
}

void sd_config_write_same(scsi_disk* sdkp) {
  scsi_device* sdev = sdkp->device;
  blkdev_queue* q = sdkp->disk->queue;
  // The unit's own limit stays: discards sent as WRITE SAME with the UNMAP
  // bit are still bounded by it when plain WRITE SAME is off.
  if (sdev->no_write_same) {
    blk_queue_max_write_same_sectors(q, 0);
    return;
  }
  if (!sdkp->max_ws_blocks) sdkp->max_ws_blocks = 0xFFFF;
  u32 limit = sdkp->ws16 || sdkp->max_ws_blocks > 0xFFFF ? min(sdkp->max_ws_blocks, 0x7FFFFFu)
                                                          : min(sdkp->max_ws_blocks, 0xFFFFu);
  blk_queue_max_write_same_sectors(q, static_cast<u32>(sd_blocks_to_sectors(sdev, limit)));
}

void sd_read_provisioning_and_limits(scsi_disk* sdkp, u8* buffer) {
  scsi_device* sdev = sdkp->device;
  if (sdev->scsi_level > SCSI_SPC_2 && !sdev->skip_vpd_pages) {
    sd_read_block_provisioning(sdkp, buffer);
    sd_read_block_limits(sdkp, buffer);
    sd_read_block_characteristics(sdkp, buffer);
  }
}

void sd_read_write_same(scsi_disk* sdkp, u8* buffer) {
  if (scsi_report_opcode(sdkp->device, buffer, 512, WRITE_SAME_16)) sdkp->ws16 = 1;
}

}  // namespace zelvo
