// How usb-storage sets up the SCSI targets and units its hosts find: the
// quirk flags of the device become the unit's settings, so that the disk
// driver never sends what such devices choke on (READ CAPACITY(16), vital
// product data, page 0x3F beyond 192 bytes, ...).
#include <zelvo/blkdev.h>
#include <zelvo/kernel.h>

#include "usb_storage.h"

namespace zelvo {

namespace {

constexpr s8 TYPE_TAPE_UNIT = 0x01;
// The Cypress ATA bridge's command set, which takes MODE SENSE(6).
constexpr u8 USB_SC_CYP_ATACB = 0xF1;

// Makers whose sticks are known to report one block too many, now and then.
bool vendor_guesses_capacity(u16 vendor) {
  return vendor == 0x0421 || vendor == 0x04B0 || vendor == 0x0A17 || vendor == 0x22B8;
}

void configure_disk(us_data* us, scsi_device* sdev) {
  u16 vendor = us->pusb_dev->descriptor.idVendor;
  if (vendor_guesses_capacity(vendor) && !(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK)))
    us->fflags |= US_FL_CAPACITY_HEURISTICS;
  if (us->subclass != USB_SC_SCSI && us->subclass != USB_SC_CYP_ATACB) sdev->use_10_for_ms = 1;
  sdev->use_192_bytes_for_3f = 1;
  if (us->fflags & US_FL_NO_WP_DETECT) sdev->skip_ms_page_3f = 1;
  sdev->skip_ms_page_8 = 1;
  sdev->skip_vpd_pages = 1;
  sdev->no_report_opcodes = 1;
  sdev->no_write_same = 1;
  if (us->fflags & US_FL_FIX_CAPACITY) sdev->fix_capacity = 1;
  if (us->fflags & US_FL_CAPACITY_HEURISTICS) sdev->guess_capacity = 1;
  if (us->fflags & US_FL_NO_READ_CAPACITY_16) sdev->no_read_capacity_16 = 1;
  sdev->try_rc_10_first = 1;
  if (sdev->scsi_level > SCSI_SPC_2) us->fflags |= US_FL_SANE_SENSE;
  sdev->retry_hwerror = 1;
  sdev->allow_restart = 1;
  sdev->last_sector_quirk = 1;
  // A Bulk-Only device whose capacity nobody vouches for may fail at what
  // it claims is its last sector.
  if (us->protocol == USB_PR_BULK && !(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK | US_FL_SCM_MULT_TARG)))
    us->use_last_sector_hacks = true;
  if (us->fflags & US_FL_WRITE_CACHE) sdev->wce_default_on = 1;
}

}  // namespace

int usb_stor_slave_alloc(scsi_device* sdev) {
  // Many devices answer nothing sane to an INQUIRY longer than 36 bytes.
  sdev->inquiry_len = 36;
  // Some controllers need whole sectors in a buffer for DMA.
  blk_queue_dma_alignment(sdev->request_queue, 512 - 1);
  return 0;
}

int usb_stor_target_alloc(scsi_target* starget) {
  // Sticks answer REPORT LUNS badly or not at all; GET MAX LUN tells.
  starget->no_report_luns = 1;
  return 0;
}

int usb_stor_slave_configure(scsi_device* sdev) {
  us_data* us = host_to_us(sdev->host);
  blkdev_queue* q = sdev->request_queue;
  if (us->fflags & (US_FL_MAX_SECTORS_64 | US_FL_MAX_SECTORS_MIN)) {
    u32 limit = (us->fflags & US_FL_MAX_SECTORS_MIN) ? 8 : 64;
    if (queue_max_hw_sectors(q) > limit) blk_queue_max_hw_sectors(q, limit);
  } else if (sdev->type == TYPE_TAPE_UNIT) {
    blk_queue_max_hw_sectors(q, 0x7FFFFF);
  }
  if (sdev->type == TYPE_DISK) {
    configure_disk(us, sdev);
  } else {
    sdev->use_10_for_ms = 1;
    if (us->fflags & US_FL_NO_READ_DISC_INFO) sdev->no_read_disc_info = 1;
  }
  // Old Control/Bulk devices that claim no SCSI level know one LUN only.
  if ((us->protocol == USB_PR_CBI || us->protocol == USB_PR_CB) && sdev->scsi_level == SCSI_UNKNOWN) us->max_lun = 0;
  if (us->fflags & US_FL_NOT_LOCKABLE) sdev->lockable = 0;
  return 0;
}

// "max_sectors" of each unit: the largest command its queue sends, in
// sectors, for sticks that fail on the default. A value that does not fit
// 16 bits is refused rather than cut to its low bits.
namespace {

long show_max_sectors(device* dev, device_attribute*, char* buf) {
  scsi_device* sdev = container_of(dev, scsi_device, sdev_gendev);
  return sprintf(buf, "%u\n", queue_max_hw_sectors(sdev->request_queue));
}

long store_max_sectors(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_device* sdev = container_of(dev, scsi_device, sdev_gendev);
  u16 ms;
  if (kstrtou16(buf, 10, &ms)) return -EINVAL;
  blk_queue_max_hw_sectors(sdev->request_queue, ms);
  return static_cast<long>(count);
}

device_attribute dev_attr_max_sectors = {{"max_sectors", 0644}, show_max_sectors, store_max_sectors};

}  // namespace

const device_attribute* const usb_stor_sdev_attrs[] = {&dev_attr_max_sectors, nullptr};

}  // namespace zelvo
