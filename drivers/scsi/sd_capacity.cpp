// A SCSI disk's capacity: READ CAPACITY(10) and (16) with their retries,
// which of them goes first, the protection type and physical block layout
// of the long answer, quirks of units that count one block too many, and
// the block sizes the driver can use.
#include <zelvo/blkdev.h>
#include <zelvo/kernel.h>
#include <zelvo/scsi_devinfo.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

namespace {

// Tries of a READ CAPACITY that fails, and of all tries when the unit keeps
// reporting a power-on or reset (those are not counted against the first).
constexpr int RC_RETRIES = 3;
constexpr int RC_TRIES_ON_RESET = 9;

u64 get_be(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void cap_log(scsi_disk* sdkp, char level, const char* text) {
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

bool sense_is(const scsi_sense_hdr* s, u8 key, u8 asc, u8 ascq) {
  return scsi_sense_valid(s) && s->sense_key == key && s->asc == asc && s->ascq == ascq;
}

// The unit can carry protection information: SPC or later, not marked
// against it, and the PROTECT bit of its INQUIRY answer.
bool sd_unit_protected(const scsi_device* sdev) {
  return sdev->scsi_level >= SCSI_3 && !(sdev->sdev_bflags & BLIST_NO_PROTECTION) && sdev->inquiry &&
         sdev->inquiry_len > 5 && (sdev->inquiry[5] & 0x01);
}

bool host_dif_capable(const scsi_device* sdev, u32 type) {
  return type >= 1 && type <= 3 && (sdev->host->prot_capabilities & (1u << (type - 1)));
}

// The result and the sense of a READ CAPACITY that kept failing; a
// removable unit that is not ready has no medium; the capacity is unknown.
void read_capacity_error(scsi_disk* sdkp, int result, const scsi_sense_hdr* sshdr) {
  sd_print_result(sdkp, '5', result);
  if ((driver_byte(result) & DRIVER_SENSE_FLAG) && scsi_sense_valid(sshdr)) {
    sd_print_sense_hdr(sdkp, '5', sshdr);
  } else {
    cap_log(sdkp, '5', "Sense not available.\n");
  }
  if (sdkp->device->removable && scsi_sense_valid(sshdr) && sshdr->sense_key == NOT_READY)
    sd_set_media_not_present(sdkp);
  sdkp->capacity = 0;
}

enum class rc_outcome { ok, no_medium, unsupported, failed };

// Sends the command until it succeeds, the unit has no medium or the tries
// are spent; a 16-byte command the unit does not know ends at once.
rc_outcome send_read_capacity(scsi_disk* sdkp, const u8* cdb, u8* buf, u32 len, int* result, scsi_sense_hdr* sshdr) {
  bool sixteen = cdb[0] == SERVICE_ACTION_IN;
  int retries = RC_RETRIES;
  for (int tries = 0; tries < RC_TRIES_ON_RESET; ++tries) {
    memset(buf, 0, len);
    *sshdr = {};
    *result = scsi_execute_req(sdkp->device, cdb, DMA_FROM_DEVICE, buf, len, sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
    if (!*result) return rc_outcome::ok;
    if (sd_media_not_present(sdkp, sshdr)) return rc_outcome::no_medium;
    if (sixteen && (sense_is(sshdr, ILLEGAL_REQUEST, 0x20, 0) || sense_is(sshdr, ILLEGAL_REQUEST, 0x24, 0)))
      return rc_outcome::unsupported;
    if (!sense_is(sshdr, UNIT_ATTENTION, 0x29, 0) && --retries == 0) break;
  }
  return rc_outcome::failed;
}

// The protection the medium is formatted with, from the long answer:
// -ENODEV for a type the driver cannot use (the disk is disabled).
int sd_read_protection_type(scsi_disk* sdkp, const u8* buf) {
  scsi_device* sdev = sdkp->device;
  u8 type = 0;
  if (sd_unit_protected(sdev) && (buf[12] & 0x01)) type = static_cast<u8>(((buf[12] >> 1) & 0x07) + 1);
  bool report = sdkp->first_scan || type != sdkp->protection_type;
  sdkp->protection_type = type;
  char text[80];
  if (type > 3) {
    if (report) {
      snprintf(text, sizeof text, "formatted with unsupported protection type %u. Disabling disk!\n", type);
      cap_log(sdkp, '3', text);
    }
    sdkp->capacity = 0;
    return -ENODEV;
  }
  if (type && report) {
    snprintf(text, sizeof text, "%s DIF Type %u protection\n", host_dif_capable(sdev, type) ? "Enabling" : "Disabling",
             type);
    cap_log(sdkp, '5', text);
  }
  return 0;
}

// 0 with the block length and physical block size, -ENODEV when the unit
// has no medium or an unusable protection type, -EINVAL otherwise.
int read_capacity_16(scsi_disk* sdkp, u32* block_len, u32* physical) {
  scsi_device* sdev = sdkp->device;
  if (sdev->no_read_capacity_16) return -EINVAL;
  u8 cdb[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16};
  cdb[13] = 32;
  u8 buf[32];
  int result = 0;
  scsi_sense_hdr sshdr{};
  switch (send_read_capacity(sdkp, cdb, buf, sizeof buf, &result, &sshdr)) {
    case rc_outcome::ok: break;
    case rc_outcome::no_medium: return -ENODEV;
    case rc_outcome::unsupported: return -EINVAL;  // quietly: the short form follows
    case rc_outcome::failed:
      cap_log(sdkp, '5', "READ CAPACITY(16) failed\n");
      read_capacity_error(sdkp, result, &sshdr);
      return -EINVAL;
  }
  if (sd_read_protection_type(sdkp, buf)) return -ENODEV;
  *block_len = static_cast<u32>(get_be(buf + 8, 4));
  *physical = *block_len << (buf[13] & 0x0F);
  u32 alignment = static_cast<u32>(get_be(buf + 14, 2) & 0x3FFF) * *block_len;
  // The offset is kept within a physical block: that size must be set first.
  blk_queue_physical_block_size(sdev->request_queue, *physical);
  blk_queue_alignment_offset(sdev->request_queue, alignment);
  if (alignment && sdkp->first_scan) {
    char text[64];
    snprintf(text, sizeof text, "physical block alignment offset: %u\n", alignment);
    cap_log(sdkp, '5', text);
  }
  if (buf[14] & 0x80) {
    sdkp->lbpme = 1;
    sdkp->lbprz = (buf[14] >> 6) & 1;
    sd_config_discard(sdkp, SD_LBP_WS16);
  }
  sdkp->capacity = get_be(buf, 8) + 1;
  return 0;
}

int read_capacity_10(scsi_disk* sdkp, u32* block_len, u32* physical) {
  u8 cdb[10] = {READ_CAPACITY};
  u8 buf[8];
  int result = 0;
  scsi_sense_hdr sshdr{};
  switch (send_read_capacity(sdkp, cdb, buf, sizeof buf, &result, &sshdr)) {
    case rc_outcome::ok: break;
    case rc_outcome::no_medium: return -ENODEV;
    default:
      cap_log(sdkp, '5', "READ CAPACITY failed\n");
      read_capacity_error(sdkp, result, &sshdr);
      return -EINVAL;
  }
  u32 last = static_cast<u32>(get_be(buf, 4));
  *block_len = *physical = static_cast<u32>(get_be(buf + 4, 4));
  // Units that cannot answer the long form have no 2^32 blocks: all ones
  // means they do not know.
  sdkp->capacity = sdkp->device->no_read_capacity_16 && last == 0xFFFFFFFFu ? 0 : u64(last) + 1;
  return 0;
}

bool usable_block_size(u32 size) { return size == 512 || size == 1024 || size == 2048 || size == 4096 || size == 256; }

// The count, the block size and the size in both units, when it is new.
void log_capacity(scsi_disk* sdkp, u32 block_len, u32 physical) {
  char size10[10], size2[10], text[112];
  u64 bytes = sdkp->capacity * block_len;
  string_get_size(bytes, STRING_UNITS_10, size10, sizeof size10);
  string_get_size(bytes, STRING_UNITS_2, size2, sizeof size2);
  snprintf(text, sizeof text, "%llu %u-byte logical blocks: (%s/%s)\n",
           static_cast<unsigned long long>(sdkp->capacity), block_len, size10, size2);
  cap_log(sdkp, '5', text);
  if (physical != block_len) {
    snprintf(text, sizeof text, "%u-byte physical blocks\n", physical);
    cap_log(sdkp, '5', text);
  }
}

}  // namespace

bool sd_try_rc16_first(const scsi_device* sdev) {
  return sdev->host->max_cmd_len >= 16 && !sdev->try_rc_10_first &&
         (sdev->scsi_level > SCSI_SPC_2 || sd_unit_protected(sdev));
}

void sd_read_capacity(scsi_disk* sdkp) {
  scsi_device* sdev = sdkp->device;
  u64 old_capacity = sdkp->capacity;
  u32 block_len = 0, physical = 0;
  bool adjust = true;
  if (sd_try_rc16_first(sdev)) {
    int err = read_capacity_16(sdkp, &block_len, &physical);
    if (err == -ENODEV) return;
    if (err && read_capacity_10(sdkp, &block_len, &physical)) return;
  } else {
    if (read_capacity_10(sdkp, &block_len, &physical)) return;
    if (sdkp->capacity > 0xFFFFFFFFull) {
      cap_log(sdkp, '5', "Very big device. Trying to use READ CAPACITY(16).\n");
      u32 short_len = block_len;
      if (read_capacity_16(sdkp, &block_len, &physical)) {
        cap_log(sdkp, '5', "Using 0xffffffff as device size\n");
        sdkp->capacity = 0x100000000ull;
        block_len = physical = short_len;
        adjust = false;
      }
    }
  }
  if (adjust && (sdev->fix_capacity || (sdev->guess_capacity && (sdkp->capacity & 1)))) {
    char text[80];
    snprintf(text, sizeof text, "Adjusting the sector count from its reported value: %llu\n",
             static_cast<unsigned long long>(sdkp->capacity));
    cap_log(sdkp, '6', text);
    --sdkp->capacity;
  }
  if (!block_len) {
    cap_log(sdkp, '5', "Sector size 0 reported, assuming 512.\n");
    block_len = physical = 512;
  }
  if (!usable_block_size(block_len)) {
    char text[48];
    snprintf(text, sizeof text, "Unsupported sector size %d.\n", static_cast<int>(block_len));
    cap_log(sdkp, '5', text);
    sdkp->capacity = 0;
    block_len = physical = 512;
  }
  blkdev_queue* q = sdev->request_queue;
  blk_queue_logical_block_size(q, static_cast<u16>(block_len));
  if (sdkp->first_scan || old_capacity != sdkp->capacity) log_capacity(sdkp, block_len, physical);
  sdkp->use_16_for_rw = sdkp->capacity > 0xFFFFFFFFull;
  blk_queue_physical_block_size(q, physical);
  sdev->sector_size = block_len;
}

}  // namespace zelvo
