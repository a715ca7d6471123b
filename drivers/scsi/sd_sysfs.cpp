// The files of a disk's class device in "scsi_disk": its cache type (set
// on the device by MODE SELECT of the caching page, or only in the driver
// with the "temporary " prefix), FUA, the unit's restart and start/stop
// marks, protection, provisioning (how discards are sent and the WRITE SAME
// limit) and the medium-access time-out limit.
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

namespace {

// Indexed by WCE * 2 + RCD.
const char* const sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

scsi_disk* sdkp_of(device* dev) { return static_cast<scsi_disk*>(dev_get_drvdata(dev)); }

template <typename... Args> long show(char* buf, const char* fmt, Args... args) {
  return snprintf(buf, 20, fmt, args...);
}

long cache_type_show(device* dev, device_attribute*, char* buf) {
  scsi_disk* sdkp = sdkp_of(dev);
  return snprintf(buf, 40, "%s\n", sd_cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}

// The cache type a text names, followed by a newline; -1 for none.
int cache_type_index(const char* text, size_t count) {
  for (u32 i = 0; i < array_size(sd_cache_types); ++i) {
    size_t len = strlen(sd_cache_types[i]);
    if (count == len + 1 && !strncmp(text, sd_cache_types[i], len) && text[len] == '\n') return static_cast<int>(i);
  }
  return -1;
}

// The caching page read back with WCE (byte 2 bit 2) and RCD (bit 0)
// replaced, and selected again.
int set_caching_page(scsi_disk* sdkp, int ct) {
  constexpr u32 BUF = 64;
  scsi_device* sdev = sdkp->device;
  u8 buffer[BUF];
  scsi_mode_data data{};
  scsi_sense_hdr sshdr{};
  if (scsi_mode_sense(sdev, 0x08, 0x08, buffer, BUF, SD_TIMEOUT, SD_MAX_RETRIES, &data, nullptr)) return -EINVAL;
  u32 offset = data.header_length + data.block_descriptor_length;
  u32 end = data.length < BUF ? data.length : BUF;
  if (!data.header_length || offset + 3 > end) return -EINVAL;
  u8* page = buffer + offset;
  page[2] = static_cast<u8>((page[2] & ~0x05) | ((ct & 2) ? 0x04 : 0) | (ct & 1));
  int sp = page[0] >> 7;
  page[0] &= 0x3F;
  if (scsi_mode_select(sdev, 1, sp, 8, page, end - offset, SD_TIMEOUT, SD_MAX_RETRIES, &data, &sshdr)) {
    if (scsi_sense_valid(&sshdr)) sd_print_sense_hdr(sdkp, '3', &sshdr);
    return -EINVAL;
  }
  sd_revalidate_disk(sdkp->disk);
  return 0;
}

long cache_type_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_disk* sdkp = sdkp_of(dev);
  if (sdkp->device->type != TYPE_DISK) return -EINVAL;
  constexpr size_t PREFIX = 10;
  bool temporary = count >= PREFIX && !strncmp(buf, "temporary ", PREFIX);
  sdkp->cache_override = temporary;
  if (temporary) {
    buf += PREFIX;
    count -= PREFIX;
  }
  int ct = cache_type_index(buf, count);
  if (ct < 0) return -EINVAL;
  if (temporary) {
    sdkp->WCE = (ct & 2) != 0;
    sdkp->RCD = ct & 1;
  } else if (int err = set_caching_page(sdkp, ct)) {
    return err;
  }
  return static_cast<long>(count + (temporary ? PREFIX : 0));
}

long fua_show(device* dev, device_attribute*, char* buf) { return show(buf, "%u\n", sdkp_of(dev)->DPOFUA); }

// A decimal number whose bit 0 sets a mark; CAP_SYS_ADMIN only, then
// -EINVAL where the mark does not apply.
template <typename Set> long store_bit(const char* buf, size_t count, bool applies, Set set) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!applies) return -EINVAL;
  char* end;
  unsigned long v = simple_strtoul(buf, &end, 10);
  set((v & 1) != 0);
  return static_cast<long>(count);
}

long allow_restart_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, 40, "%d\n", static_cast<int>(sdkp_of(dev)->device->allow_restart));
}
long allow_restart_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_device* sdev = sdkp_of(dev)->device;
  return store_bit(buf, count, sdev->type == TYPE_DISK, [sdev](bool on) { sdev->allow_restart = on; });
}

long manage_start_stop_show(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", static_cast<u32>(sdkp_of(dev)->device->manage_start_stop));
}
long manage_start_stop_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_device* sdev = sdkp_of(dev)->device;
  return store_bit(buf, count, true, [sdev](bool on) { sdev->manage_start_stop = on; });
}

// An unsigned decimal for a CAP_SYS_ADMIN writer; the parse error as is.
template <typename Set> long store_uint(const char* buf, size_t count, Set set) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  unsigned v;
  if (int err = kstrtouint(buf, 10, &v)) return err;
  set(v);
  return static_cast<long>(count);
}

long protection_type_show(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", sdkp_of(dev)->protection_type);
}
long protection_type_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_disk* sdkp = sdkp_of(dev);
  return store_uint(buf, count, [sdkp](unsigned v) {
    if (v <= 3) sdkp->protection_type = static_cast<u8>(v);
  });
}

// "dif" and the type when the host can check that type, else "none".
long protection_mode_show(device* dev, device_attribute*, char* buf) {
  scsi_disk* sdkp = sdkp_of(dev);
  u32 type = sdkp->protection_type;
  bool capable_host = type >= 1 && type <= 3 && (sdkp->device->host->prot_capabilities & (1u << (type - 1)));
  return capable_host ? show(buf, "%s%u\n", "dif", type) : show(buf, "%s\n", "none");
}

long app_tag_own_show(device* dev, device_attribute*, char* buf) { return show(buf, "%u\n", sdkp_of(dev)->ATO); }
long thin_provisioning_show(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", sdkp_of(dev)->lbpme);
}

// Indexed by the SD_LBP_* modes.
const char* const sd_provisioning_modes[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero",
                                              "disabled"};

long provisioning_mode_show(device* dev, device_attribute*, char* buf) {
  u8 mode = sdkp_of(dev)->provisioning_mode;
  return show(buf, "%s\n", mode < array_size(sd_provisioning_modes) ? sd_provisioning_modes[mode] : "full");
}

// Only the names of the modes a writer may choose, exactly as they stand
// (a trailing newline makes the name differ); "full" is not one of them.
long provisioning_mode_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_disk* sdkp = sdkp_of(dev);
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (sdkp->device->type != TYPE_DISK) return -EINVAL;
  for (u8 mode = SD_LBP_UNMAP; mode <= SD_LBP_DISABLE; ++mode) {
    const char* name = sd_provisioning_modes[mode];
    if (count == strlen(name) && !strncmp(buf, name, count)) {
      sd_config_discard(sdkp, mode);
      return static_cast<long>(count);
    }
  }
  return -EINVAL;
}

// 0 while WRITE SAME is off; the unit's limit is kept for discards.
long max_write_same_blocks_show(device* dev, device_attribute*, char* buf) {
  scsi_disk* sdkp = sdkp_of(dev);
  return show(buf, "%u\n", sdkp->device->no_write_same ? 0u : sdkp->max_ws_blocks);
}

// 0 stops WRITE SAME on the unit; a count up to what WRITE SAME(16) can
// carry becomes the limit; larger counts are ignored.
long max_write_same_blocks_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_disk* sdkp = sdkp_of(dev);
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (sdkp->device->type != TYPE_DISK) return -EINVAL;
  unsigned long blocks;
  if (int err = kstrtoul(buf, 10, &blocks)) return err;
  if (blocks == 0) sdkp->device->no_write_same = 1;
  else if (blocks <= 0x7FFFFF) sdkp->max_ws_blocks = static_cast<u32>(blocks);
  sd_config_write_same(sdkp);
  return static_cast<long>(count);
}

long max_medium_access_timeouts_show(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", sdkp_of(dev)->max_medium_access_timeouts);
}
long max_medium_access_timeouts_store(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_disk* sdkp = sdkp_of(dev);
  return store_uint(buf, count, [sdkp](unsigned v) { sdkp->max_medium_access_timeouts = v; });
}

device_attribute sd_disk_attrs[] = {
    {{"cache_type", 0644}, cache_type_show, cache_type_store},
    {{"FUA", 0444}, fua_show, nullptr},
    {{"allow_restart", 0644}, allow_restart_show, allow_restart_store},
    {{"manage_start_stop", 0644}, manage_start_stop_show, manage_start_stop_store},
    {{"protection_type", 0644}, protection_type_show, protection_type_store},
    {{"protection_mode", 0444}, protection_mode_show, nullptr},
    {{"app_tag_own", 0444}, app_tag_own_show, nullptr},
    {{"thin_provisioning", 0444}, thin_provisioning_show, nullptr},
    {{"provisioning_mode", 0644}, provisioning_mode_show, provisioning_mode_store},
    {{"max_write_same_blocks", 0644}, max_write_same_blocks_show, max_write_same_blocks_store},
    {{"max_medium_access_timeouts", 0644}, max_medium_access_timeouts_show, max_medium_access_timeouts_store},
    {{nullptr, 0}, nullptr, nullptr},
};

}  // namespace

device_attribute* const sd_disk_class_attrs = sd_disk_attrs;

}  // namespace zelvo
