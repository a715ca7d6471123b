// The UBI volume interface for kernel users (the flash file system, the
// volume character devices): open a volume of an attached UBI device in one
// of three modes and read, write, change, map, unmap and erase its logical
// eraseblocks through the returned descriptor; describe volumes and devices;
// be told when volumes appear, change or go.
#pragma once

#include <zelvo/kdev_t.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

struct ubi_volume;

// Open modes.
inline constexpr int OPEN_READONLY = 1;
inline constexpr int OPEN_READWRITE = 2;
inline constexpr int OPEN_EXCLUSIVE = 3;

// Volume types.
inline constexpr int VOLUME_DYNAMIC = 3;
inline constexpr int VOLUME_STATIC = 4;

inline constexpr int UBI_MAX_DEVICES = 32;
inline constexpr int UBI_VOL_NAME_MAX = 127;

// One open of a volume; an error is carried as an error pointer.
struct ubi_volume_desc {
  ubi_volume* vol;
  int mode;
};

struct ubi_volume_info {
  int ubi_num;
  int vol_id;
  int size;  // reserved LEBs
  s64 used_bytes;
  int used_ebs;  // not filled by the info calls
  int vol_type;
  int corrupted;
  int upd_marker;
  int alignment;
  int usable_leb_size;
  int name_len;
  const char* name;  // the volume's own name, valid while it is open
  dev_t cdev_num;
};

struct ubi_device_info {
  int ubi_num;
  int leb_size;
  int leb_start;
  int min_io_size;
  int max_write_size;
  int ro_mode;
  dev_t cdev_num;
};

// Notification types (the chain's event value).
enum : u32 {
  NOTIFY_ADDED = 0,
  NOTIFY_REMOVED = 1,
  NOTIFY_RESIZED = 2,
  NOTIFY_RENAMED = 3,
  NOTIFY_UPDATED = 4,
};

// What every notifier is handed.
struct ubi_notification {
  ubi_device_info di;
  ubi_volume_info vi;
};

struct ubi_device;

// Opening and closing; a descriptor or an error pointer.
ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_desc* desc);

// LEB operations: 0 or a negative error (ubi_is_mapped: 1, 0 or an error).
int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check);
int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len);
int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len);
int ubi_leb_erase(ubi_volume_desc* desc, int lnum);
int ubi_leb_unmap(ubi_volume_desc* desc, int lnum);
int ubi_leb_map(ubi_volume_desc* desc, int lnum);
int ubi_is_mapped(ubi_volume_desc* desc, int lnum);

// Descriptions.
void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi);
int ubi_get_device_info(int ubi_num, ubi_device_info* di);
void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi);
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di);

// Device-level calls.
int ubi_sync(int ubi_num);
int ubi_flush(int ubi_num, int vol_id, int lnum);

// Volume notifications; unless ignore_existing, the new notifier is told
// NOTIFY_ADDED for every volume that exists already.
int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_block* nb);

}  // namespace zelvo
