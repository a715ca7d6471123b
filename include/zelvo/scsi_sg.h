// User-visible records of SCSI pass-through: the 64-byte sg_io_hdr, the old
// 36-byte generic-driver header, and the ioctl numbers.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct sg_io_hdr {
  s32 interface_id;
  s32 dxfer_direction;
  u8 cmd_len;
  u8 mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len;
  u32 dxferp;
  u32 cmdp;
  u32 sbp;
  u32 timeout;
  u32 flags;
  s32 pack_id;
  u32 usr_ptr;
  u8 status;
  u8 masked_status;
  u8 msg_status;
  u8 sb_len_wr;
  u16 host_status;
  u16 driver_status;
  s32 resid;
  u32 duration;
  u32 info;
};
static_assert(sizeof(sg_io_hdr) == 64);
static_assert(__builtin_offsetof(sg_io_hdr, status) == 44);
static_assert(__builtin_offsetof(sg_io_hdr, resid) == 52);

struct sg_header {
  s32 pack_len;
  s32 reply_len;
  s32 pack_id;
  s32 result;
  u32 bits;  // twelve_byte (bit 0), target_status (1-5), host_status (6-13), driver_status (14-21)
  u8 sense_buffer[16];
};
static_assert(sizeof(sg_header) == 36);

inline constexpr s32 SG_DXFER_NONE = -1;
inline constexpr s32 SG_DXFER_TO_DEV = -2;
inline constexpr s32 SG_DXFER_FROM_DEV = -3;
inline constexpr s32 SG_DXFER_TO_FROM_DEV = -4;
inline constexpr s32 SG_DXFER_UNKNOWN = -5;

inline constexpr u32 SG_INFO_CHECK = 0x1;
inline constexpr u32 SG_INFO_DIRECT_IO = 0x2;  // the data went through the program's own pages

// sg_io_hdr flags.
inline constexpr u32 SG_FLAG_DIRECT_IO = 0x1;
inline constexpr u32 SG_FLAG_MMAP_IO = 0x4;

// ioctl numbers. The block layer's pass-through answers the SGIOC_ and
// SCSIIOC_ names for any queue; the SG_ names (some on the same numbers)
// are the generic driver's, the SCSI_IOCTL_ names the midlayer's, served
// for the unit by its driver.
enum : u32 {
  SCSIIOC_SEND_COMMAND = 1,
  SCSI_IOCTL_SEND_COMMAND = 1,
  SGIOC_SET_TIMEOUT = 0x2201,
  SG_SET_TIMEOUT = 0x2201,
  SGIOC_GET_TIMEOUT = 0x2202,
  SG_GET_TIMEOUT = 0x2202,
  SGIOC_EMULATED_HOST = 0x2203,
  SG_EMULATED_HOST = 0x2203,
  SG_GET_TRANSFORM = 0x2205,
  SG_GET_COMMAND_Q = 0x2270,
  SG_SET_COMMAND_Q = 0x2271,
  SGIOC_GET_RESERVED = 0x2272,
  SG_GET_RESERVED_SIZE = 0x2272,
  SGIOC_SET_RESERVED = 0x2275,
  SG_SET_RESERVED_SIZE = 0x2275,
  SG_GET_SCSI_ID = 0x2276,
  SG_SET_FORCE_LOW_DMA = 0x2279,
  SG_GET_LOW_DMA = 0x227A,
  SG_SET_FORCE_PACK_ID = 0x227B,
  SG_GET_PACK_ID = 0x227C,
  SG_GET_NUM_WAITING = 0x227D,
  SG_SET_DEBUG = 0x227E,
  SG_GET_SG_TABLESIZE = 0x227F,
  SGIOC_GET_VERSION = 0x2282,
  SG_GET_VERSION_NUM = 0x2282,
  SG_NEXT_CMD_LEN = 0x2283,
  SG_SCSI_RESET = 0x2284,
  SG_IO = 0x2285,
  SG_GET_REQUEST_TABLE = 0x2286,
  SG_SET_KEEP_ORPHAN = 0x2287,
  SG_GET_KEEP_ORPHAN = 0x2288,
  SG_GET_ACCESS_COUNT = 0x2289,
  CDIOC_EJECT = 0x5309,
  CDIOC_CLOSE_TRAY = 0x5319,
  CDIOC_CAPABILITY = 0x5331,
  SCSIIOC_GET_BUS = 0x5382,
  SCSI_IOCTL_GET_IDLUN = 0x5382,
  SCSI_IOCTL_PROBE_HOST = 0x5385,
  SCSIIOC_GET_ID = 0x5386,
  SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
  SCSI_IOCTL_GET_PCI = 0x5387,
  CDIOC_SEND_PACKET = 0x5393,
};

// The block layer's pass-through entry for SCSI disks.
struct block_device;
struct blkdev_queue;
struct gendisk;
int scsi_cmd_blk_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg);
// Refuses what a partition may not be sent (-ENOIOCTLCMD); 0 otherwise.
int scsi_verify_blk_ioctl(block_device* bdev, u32 cmd);
int scsi_cmd_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, u32 cmd, u32 arg);
int blk_verify_command(const u8* cmd, bool has_write_perm);
int blk_scsi_ioctl_init();

}  // namespace zelvo
