// What revalidation reads from a SCSI disk's mode pages: the write-protect
// switch of the mode parameter header, the cache settings of the caching
// page (or of an RBC unit's device parameters page), and whether the
// application owns the protection information's application tag. Every question
// goes through scsi_mode_sense, so the header is read in the form the unit
// was asked in, 6 or 10 bytes.
#include <zelvo/kernel.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

namespace {

// The scratch buffer of revalidation, and so the most mode data read.
constexpr u32 SD_MODE_BUFFER = 512;

constexpr int PAGE_RBC_DEVICE = 0x06;
constexpr int PAGE_CACHING = 0x08;
constexpr int PAGE_CONTROL = 0x0A;
constexpr int PAGE_ALL = 0x3F;
constexpr int DBD = 0x08;

void mode_log(scsi_disk* sdkp, char level, const char* text) {
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

bool good(int result) { return status_byte(result) == SAM_STAT_GOOD && !host_byte(result) && !driver_byte(result); }

int sd_do_mode_sense(scsi_disk* sdkp, int dbd, int page, u8* buffer, u32 len, scsi_mode_data* data,
                     scsi_sense_hdr* sshdr) {
  return scsi_mode_sense(sdkp->device, dbd, page, buffer, len, SD_TIMEOUT, SD_MAX_RETRIES, data, sshdr);
}

}  // namespace

void sd_read_write_protect_flag(scsi_disk* sdkp, u8* buffer) {
  scsi_device* sdev = sdkp->device;
  set_disk_ro(sdkp->disk, 0);
  if (sdev->skip_ms_page_3f) {
    mode_log(sdkp, '5', "Assuming Write Enabled\n");
    return;
  }
  struct ask { u8 page; u8 len; };
  // Short answers first; some units refuse all pages, others a short
  // allocation, others anything but all pages in full.
  static const ask tries[] = {{PAGE_ALL, 4}, {0x00, 4}, {PAGE_ALL, 255}};
  // Units known to answer all pages only when asked for 192 bytes.
  static const ask tries_192[] = {{PAGE_ALL, 192}};
  const ask* list = sdev->use_192_bytes_for_3f ? tries_192 : tries;
  size_t count = sdev->use_192_bytes_for_3f ? array_size(tries_192) : array_size(tries);
  scsi_mode_data data{};
  bool ok = false;
  for (size_t i = 0; i < count && !ok; ++i)
    ok = good(sd_do_mode_sense(sdkp, 0, list[i].page, buffer, list[i].len, &data, nullptr));
  if (!ok) {
    mode_log(sdkp, '4', "Test WP failed, assume Write Enabled\n");
    return;
  }
  u8 old = sdkp->write_prot;
  sdkp->write_prot = (data.device_specific & 0x80) != 0;
  set_disk_ro(sdkp->disk, sdkp->write_prot);
  if (sdkp->first_scan || old != sdkp->write_prot) {
    mode_log(sdkp, '5', sdkp->write_prot ? "Write Protect is on\n" : "Write Protect is off\n");
    sdev_log('7', sdev, "[%s] Mode Sense: %02x %02x %02x %02x\n", sdkp->disk->disk_name, buffer[0], buffer[1],
             buffer[2], buffer[3]);
  }
}

namespace {

// What a unit that cannot tell its cache settings is taken to have.
void sd_cache_defaults(scsi_disk* sdkp) {
  if (sdkp->device->wce_default_on) {
    mode_log(sdkp, '5', "Assuming drive cache: write back\n");
    sdkp->WCE = 1;
  } else {
    mode_log(sdkp, '3', "Assuming drive cache: write through\n");
    sdkp->WCE = 0;
  }
  sdkp->RCD = 0;
  sdkp->DPOFUA = 0;
}

void sd_cache_ask_failed(scsi_disk* sdkp, const scsi_sense_hdr* sshdr) {
  if (scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x24 && sshdr->ascq == 0)
    mode_log(sdkp, '5', "Cache data unavailable\n");
  else
    mode_log(sdkp, '3', "Asking for cache data failed\n");
  sd_cache_defaults(sdkp);
}

// The caching (or RBC device parameters) page among len bytes of mode
// data, walked from offset page by page; null with the reason logged when
// it is missing, cut short or not the page asked for.
const u8* sd_find_cache_page(scsi_disk* sdkp, const u8* buffer, u32 offset, u32 len, int asked) {
  while (offset < len) {
    const u8* page = buffer + offset;
    u8 code = page[0] & 0x3F;
    u32 left = len - offset;
    if (code == PAGE_CACHING || code == PAGE_RBC_DEVICE) {
      if (left < 3) break;
      if (asked != PAGE_ALL && code != asked) {
        mode_log(sdkp, '3', "Got wrong page\n");
        return nullptr;
      }
      return page;
    }
    if (page[0] & 0x40) {  // sub-page format: a 16-bit length
      if (left < 4) break;
      offset += 4u + (page[2] << 8 | page[3]);
    } else {
      if (left < 2) break;
      offset += 2u + page[1];
    }
  }
  if (offset < len) {
    mode_log(sdkp, '3', "Incomplete mode parameter data\n");
  } else {
    mode_log(sdkp, '3', asked == PAGE_ALL ? "No Caching mode page present\n" : "Got wrong page\n");
  }
  return nullptr;
}

// WCE, RCD and DPOFUA from the page found and the header's device-specific
// byte, logged on the first scan and when any of them changes.
void sd_take_cache_page(scsi_disk* sdkp, const u8* page, const scsi_mode_data& data) {
  u8 old_wce = sdkp->WCE, old_rcd = sdkp->RCD, old_dpofua = sdkp->DPOFUA;
  if ((page[0] & 0x3F) == PAGE_CACHING) {
    sdkp->WCE = (page[2] & 0x04) != 0;
    sdkp->RCD = (page[2] & 0x01) != 0;
  } else {
    sdkp->WCE = (page[2] & 0x01) == 0;  // the RBC page's write cache disable bit
    sdkp->RCD = 0;
  }
  sdkp->DPOFUA = (data.device_specific & 0x10) != 0;
  if (sdkp->DPOFUA && !sdkp->device->use_10_for_rw) {
    mode_log(sdkp, '5', "Uses READ/WRITE(6), disabling FUA\n");
    sdkp->DPOFUA = 0;
  }
  if (!sdkp->first_scan && old_wce == sdkp->WCE && old_rcd == sdkp->RCD && old_dpofua == sdkp->DPOFUA) return;
  char text[128];
  snprintf(text, sizeof text, "Write cache: %s, read cache: %s, %s\n", sdkp->WCE ? "enabled" : "disabled",
           sdkp->RCD ? "disabled" : "enabled", sdkp->DPOFUA ? "supports DPO and FUA" : "doesn't support DPO or FUA");
  mode_log(sdkp, '5', text);
}

}  // namespace

void sd_read_cache_type(scsi_disk* sdkp, u8* buffer) {
  scsi_device* sdev = sdkp->device;
  // The walk below may look past what a short read filled.
  memset(buffer, 0, SD_MODE_BUFFER);
  int page = PAGE_CACHING, dbd = 0;
  u32 first_len = 4;
  if (sdev->skip_ms_page_8) {
    // Units that choke on a request for the caching page alone are asked
    // for all pages, or, when they choke on that too, not at all.
    if (sdev->type == TYPE_RBC || sdev->skip_ms_page_3f) return sd_cache_defaults(sdkp);
    page = PAGE_ALL;
    if (sdev->use_192_bytes_for_3f) first_len = 192;
  } else if (sdev->type == TYPE_RBC) {
    page = PAGE_RBC_DEVICE;
    dbd = DBD;
  }
  scsi_mode_data data{};
  scsi_sense_hdr sshdr{};
  if (!good(sd_do_mode_sense(sdkp, dbd, page, buffer, first_len, &data, &sshdr))) return sd_cache_ask_failed(sdkp, &sshdr);
  if (!data.header_length) {
    mode_log(sdkp, '3', "Missing header in MODE_SENSE response\n");
    page = PAGE_RBC_DEVICE;
    first_len = 0;
  }
  u32 len = data.length;
  if (len < 3) return sd_cache_ask_failed(sdkp, &sshdr);
  if (len > SD_MODE_BUFFER) {
    char text[80];
    snprintf(text, sizeof text, "Truncating mode parameter data from %u to %u bytes\n", len, SD_MODE_BUFFER);
    mode_log(sdkp, '5', text);
    len = SD_MODE_BUFFER;
  }
  if (page == PAGE_ALL && sdev->use_192_bytes_for_3f) len = 192;
  if (len > first_len && !good(sd_do_mode_sense(sdkp, dbd, page, buffer, len, &data, &sshdr)))
    return sd_cache_ask_failed(sdkp, &sshdr);
  const u8* found = sd_find_cache_page(sdkp, buffer, data.header_length + data.block_descriptor_length, len, page);
  if (!found) return sd_cache_defaults(sdkp);
  sd_take_cache_page(sdkp, found, data);
}

void sd_read_app_tag_own(scsi_disk* sdkp, u8* buffer) {
  scsi_device* sdev = sdkp->device;
  if (sdev->type != TYPE_DISK || !sdkp->protection_type) return;
  constexpr u32 CONTROL_LEN = 36;
  scsi_mode_data data{};
  scsi_sense_hdr sshdr{};
  int result = sd_do_mode_sense(sdkp, DBD, PAGE_CONTROL, buffer, CONTROL_LEN, &data, &sshdr);
  if (!good(result) || !data.header_length || data.length < 6) {
    mode_log(sdkp, '4', "getting Control mode page failed, assume no ATO\n");
    if (scsi_sense_valid(&sshdr)) sd_print_sense_hdr(sdkp, '4', &sshdr);
    return;
  }
  // The page's byte 5 must lie within what was read.
  u32 offset = data.header_length + data.block_descriptor_length;
  if (offset + 6 > CONTROL_LEN || (buffer[offset] & 0x3F) != PAGE_CONTROL) {
    mode_log(sdkp, '3', "ATO Got wrong page\n");
    return;
  }
  if (buffer[offset + 5] & 0x80) sdkp->ATO = 1;
}

}  // namespace zelvo
