// Quirks of particular SCSI devices, keyed by their INQUIRY vendor and
// model, and the tables that hold them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct scsi_device;

enum : u32 {
  BLIST_LUN0_ONLY = 0x1,
  BLIST_SCAN_ALL_LUNS = 0x2,
  BLIST_BROKEN_HANDSHAKE = 0x4,
  BLIST_FLOPTICAL_UNLOCK = 0x8,
  BLIST_SERIAL_LUNS = 0x10,
  BLIST_NO_TAGS = 0x20,
  BLIST_SPARSE_LUNS = 0x40,
  BLIST_LUNS_BELOW_5 = 0x80,
  BLIST_AS_CDROM = 0x100,
  BLIST_LUNS_PAST_7 = 0x200,
  BLIST_INQUIRY_36 = 0x400,
  BLIST_INQUIRY_58 = 0x800,
  BLIST_NO_START_ON_ADD = 0x1000,
  BLIST_SKIP_MODE_PAGE_08 = 0x2000,
  BLIST_SKIP_MODE_PAGE_3F = 0x4000,
  BLIST_MODE_SENSE_10 = 0x8000,
  BLIST_MODE_3F_192 = 0x10000,
  BLIST_REPORT_LUNS_SCSI2 = 0x20000,
  BLIST_NO_REPORT_LUNS = 0x40000,
  BLIST_NO_LOCKING = 0x80000,
  BLIST_NO_UPPER_DRIVER = 0x100000,
  BLIST_SELECT_WITHOUT_ATN = 0x200000,
  BLIST_RETRY_HW_ERROR = 0x400000,
  BLIST_MAX_512_SECTORS = 0x800000,
  BLIST_ATTACH_QUALIFIER_3 = 0x1000000,
  BLIST_NO_PROTECTION = 0x2000000,
};

// The table every device is looked up in.
inline constexpr int SCSI_DEVINFO_GLOBAL = 0;

extern u32 scsi_default_dev_flags;

// Flags of the first entry matching vendor (8 bytes) and model (16 bytes)
// of INQUIRY data; a missing table gives -EINVAL as the result.
u32 scsi_get_device_flags(scsi_device* sdev, const u8* vendor, const u8* model);
u32 scsi_get_device_flags_keyed(scsi_device* sdev, const u8* vendor, const u8* model, int key);

int scsi_dev_info_list_add_keyed(int compatible, const char* vendor, const char* model, const char* strflags,
                                 u32 flags, int key);
int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key);
int scsi_dev_info_add_list(int key, const char* name);
int scsi_dev_info_remove_list(int key);

// The global table from the built-in list and "scsi_mod.dev_flags", and
// /proc/scsi/device_info; undone by scsi_exit_devinfo.
int scsi_init_devinfo();
void scsi_exit_devinfo();

}  // namespace zelvo
