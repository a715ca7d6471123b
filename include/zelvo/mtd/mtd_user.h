// The records user programs pass to the MTD character devices, byte by byte
// as 32-bit little-endian programs lay them out, and the ioctl numbers.
#pragma once

#include <stddef.h>

#include <zelvo/types.h>

namespace zelvo {

struct mtd_user_info {
  u8 type;
  u8 pad[3];
  u32 flags;
  u32 size;  // the low 32 bits of the device size
  u32 erasesize;
  u32 writesize;
  u32 oobsize;
  u32 reserved[2];
};
static_assert(sizeof(mtd_user_info) == 32);
static_assert(offsetof(mtd_user_info, flags) == 4 && offsetof(mtd_user_info, oobsize) == 20);

struct mtd_user_erase {
  u32 start;
  u32 length;
};
static_assert(sizeof(mtd_user_erase) == 8);

struct mtd_user_erase64 {
  u64 start;
  u64 length;
};
static_assert(sizeof(mtd_user_erase64) == 16);

struct mtd_user_oob {
  u32 start;   // receives the returned length of a read
  u32 length;  // receives the returned length of a write
  u32 ptr;
};
static_assert(sizeof(mtd_user_oob) == 12);

struct mtd_user_oob64 {
  u64 start;
  u32 pad;
  u32 length;  // receives the returned length
  u64 ptr;     // the low 32 bits are the user address
};
static_assert(sizeof(mtd_user_oob64) == 24);
static_assert(offsetof(mtd_user_oob64, length) == 12 && offsetof(mtd_user_oob64, ptr) == 16);

struct mtd_user_region {
  u32 offset;
  u32 erasesize;
  u32 numblocks;
  u32 regionindex;
};
static_assert(sizeof(mtd_user_region) == 16);

struct mtd_user_free_range {
  u32 offset;
  u32 length;
};

struct mtd_user_oob_select {
  u32 useecc;
  u32 eccbytes;
  mtd_user_free_range oobfree[8];
  u32 eccpos[32];
};
static_assert(sizeof(mtd_user_oob_select) == 200);
static_assert(offsetof(mtd_user_oob_select, eccpos) == 72);

struct mtd_user_ecc_layout {
  u32 eccbytes;
  u32 eccpos[64];
  u32 oobavail;
  mtd_user_free_range oobfree[8];
};
static_assert(sizeof(mtd_user_ecc_layout) == 328);
static_assert(offsetof(mtd_user_ecc_layout, oobavail) == 260 && offsetof(mtd_user_ecc_layout, oobfree) == 264);

struct mtd_user_write_request {
  u64 start;
  u64 len;
  u64 ooblen;
  u64 usr_data;
  u64 usr_oob;
  u8 mode;
  u8 padding[7];
};
static_assert(sizeof(mtd_user_write_request) == 48);
static_assert(offsetof(mtd_user_write_request, mode) == 40);

// Run-time partitioning requests, shared with the block devices.
struct blkpg_request {
  s32 op;
  s32 flags;
  s32 datalen;
  u32 data;  // user address of a blkpg_part
};
static_assert(sizeof(blkpg_request) == 16);

struct blkpg_part {
  s64 start;
  s64 length;
  s32 pno;
  char devname[64];
  char volname[64];
  // 4 bytes of padding: the record keeps the 8-byte alignment of its start
};
static_assert(sizeof(blkpg_part) == 152 && offsetof(blkpg_part, devname) == 20);

inline constexpr s32 BLKPG_ADD_PARTITION = 1;
inline constexpr s32 BLKPG_DEL_PARTITION = 2;

// MTD_FILE_MODE values.
inline constexpr u32 MTD_FILE_MODE_NORMAL = 0;
inline constexpr u32 MTD_FILE_MODE_OTP_FACTORY = 1;
inline constexpr u32 MTD_FILE_MODE_OTP_USER = 2;
inline constexpr u32 MTD_FILE_MODE_RAW = 3;

// The direction bits of an ioctl number.
inline constexpr u32 IOC_OUT_BIT = 0x40000000;  // kernel to user
inline constexpr u32 IOC_IN_BIT = 0x80000000;   // user to kernel
inline constexpr u32 ioc_size(u32 cmd) { return (cmd >> 16) & 0x1fff; }

inline constexpr u32 MTDIOC_GET_INFO = 0x40204D01;
inline constexpr u32 MTDIOC_ERASE = 0x80084D02;
inline constexpr u32 MTDIOC_WRITE_OOB = 0xC00C4D03;
inline constexpr u32 MTDIOC_READ_OOB = 0xC00C4D04;
inline constexpr u32 MTDIOC_LOCK = 0x80084D05;
inline constexpr u32 MTDIOC_UNLOCK = 0x80084D06;
inline constexpr u32 MTDIOC_GET_REGION_COUNT = 0x40044D07;
inline constexpr u32 MTDIOC_GET_REGION_INFO = 0xC0104D08;
inline constexpr u32 MTDIOC_GET_OOB_SELECT = 0x40C84D0A;
inline constexpr u32 MTDIOC_BLOCK_ISBAD = 0x80084D0B;
inline constexpr u32 MTDIOC_BLOCK_MARKBAD = 0x80084D0C;
inline constexpr u32 MTDIOC_GET_ECC_LAYOUT = 0x41484D11;
inline constexpr u32 MTDIOC_GET_ECC_STATS = 0x40104D12;
inline constexpr u32 MTDIOC_FILE_MODE = 0x20004D13;
inline constexpr u32 MTDIOC_ERASE64 = 0x80104D14;
inline constexpr u32 MTDIOC_WRITE_OOB64 = 0xC0184D15;
inline constexpr u32 MTDIOC_READ_OOB64 = 0xC0184D16;
inline constexpr u32 MTDIOC_IS_LOCKED = 0x40084D17;
inline constexpr u32 MTDIOC_WRITE = 0xC0304D18;
inline constexpr u32 BLKIOC_REREAD_PARTITIONS = 0x2000125F;
inline constexpr u32 BLKIOC_PARTITION_CONTROL = 0x20001269;

// Each record's size is the one its number carries.
static_assert(ioc_size(MTDIOC_GET_INFO) == sizeof(mtd_user_info));
static_assert(ioc_size(MTDIOC_ERASE) == sizeof(mtd_user_erase));
static_assert(ioc_size(MTDIOC_WRITE_OOB) == sizeof(mtd_user_oob));
static_assert(ioc_size(MTDIOC_GET_REGION_INFO) == sizeof(mtd_user_region));
static_assert(ioc_size(MTDIOC_GET_OOB_SELECT) == sizeof(mtd_user_oob_select));
static_assert(ioc_size(MTDIOC_GET_ECC_LAYOUT) == sizeof(mtd_user_ecc_layout));
static_assert(ioc_size(MTDIOC_ERASE64) == sizeof(mtd_user_erase64));
static_assert(ioc_size(MTDIOC_READ_OOB64) == sizeof(mtd_user_oob64));
static_assert(ioc_size(MTDIOC_WRITE) == sizeof(mtd_user_write_request));

}  // namespace zelvo
