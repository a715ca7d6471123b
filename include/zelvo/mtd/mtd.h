// Memory-technology devices: one record for every raw flash device, chip,
// partition or concatenation, the registry that numbers and publishes them,
// the users told about them, and the checked wrappers every user calls
// instead of the operation slots.
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

struct backing_dev_info;
struct module;
struct nand_ecclayout;

// Device kinds (the `type` byte).
inline constexpr u8 MTD_ABSENT = 0;
inline constexpr u8 MTD_RAM = 1;
inline constexpr u8 MTD_ROM = 2;
inline constexpr u8 MTD_NORFLASH = 3;
inline constexpr u8 MTD_NANDFLASH = 4;
inline constexpr u8 MTD_UNKNOWN = 5;
inline constexpr u8 MTD_DATAFLASH = 6;
inline constexpr u8 MTD_UBIVOLUME = 7;

// Capability flags.
inline constexpr u32 MTD_WRITEABLE = 0x400;
inline constexpr u32 MTD_BIT_WRITEABLE = 0x800;
inline constexpr u32 MTD_NO_ERASE = 0x1000;
inline constexpr u32 MTD_POWERUP_LOCK = 0x2000;
inline constexpr u32 MTD_CAP_NORFLASH = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
inline constexpr u32 MTD_CAP_NANDFLASH = MTD_WRITEABLE;

inline constexpr u32 MTD_CHAR_MAJOR = 90;
inline constexpr u32 MTD_BLOCK_MAJOR = 31;
// Node numbers 2N and 2N+1 must fit the 20-bit minors.
inline constexpr int MAX_MTD_DEVICES = 1 << 19;

// Erase request states.
inline constexpr u8 MTD_ERASE_PENDING = 0x01;
inline constexpr u8 MTD_ERASING = 0x02;
inline constexpr u8 MTD_ERASE_SUSPEND = 0x04;
inline constexpr u8 MTD_ERASE_DONE = 0x08;
inline constexpr u8 MTD_ERASE_FAILED = 0x10;
inline constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~0ull;

// Modes of a page read or write with OOB data.
inline constexpr u32 MTD_OPS_PLACE_OOB = 0;
inline constexpr u32 MTD_OPS_AUTO_OOB = 1;
inline constexpr u32 MTD_OPS_RAW = 2;

struct mtd_device;

struct mtd_erase_region {
  u64 offset;
  u32 erasesize;
  u32 numblocks;
  unsigned long* lockmap;  // one bit per block, or null
};

// Counters of ECC events; the same 16 bytes are the user record.
struct mtd_ecc_counts {
  u32 corrected;
  u32 failed;
  u32 bad_blocks;
  u32 bbt_blocks;
};
static_assert(sizeof(mtd_ecc_counts) == 16);

struct mtd_erase_request {
  mtd_device* target;
  u64 address;
  u64 length;
  u64 fail_address;
  u32 time;
  u32 retries;
  u32 device_number;
  u32 cell[4];
  void (*callback)(mtd_erase_request* request);
  unsigned long priv;  // for the caller, such as a wait-queue address
  u8 state;
  mtd_erase_request* next;
};

struct mtd_oob_ops {
  u32 mode;
  u32 length;
  u32 returned_length;
  u32 oob_length;
  u32 oob_returned_length;
  u32 oob_offset;
  u8* data_buffer;
  u8* oob_buffer;
};

// One vector of a gathered write (kernel buffers).
struct mtd_kvec {
  const void* base;
  u32 length;
};

struct mtd_otp_info;

struct mtd_device {
  u8 type;
  u32 flags;
  u64 size;
  u32 erasesize;
  u32 writesize;
  u32 write_buffer_size;
  u32 oobsize;
  u32 oob_available;
  u32 erase_shift;
  u32 write_shift;
  u32 erase_mask;
  u32 write_mask;
  u32 bitflip_threshold;
  const char* name;
  int index;
  nand_ecclayout* ecc_layout;
  u32 ecc_strength;
  int numeraseregions;
  mtd_erase_region* erase_regions;

  int (*erase)(mtd_device* mtd, mtd_erase_request* request);
  int (*point)(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys);
  int (*unpoint)(mtd_device* mtd, s64 from, u32 len);
  unsigned long (*get_unmapped_area)(mtd_device* mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags);
  int (*read)(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
  int (*write)(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
  int (*panic_write)(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
  int (*read_oob)(mtd_device* mtd, s64 from, mtd_oob_ops* ops);
  int (*write_oob)(mtd_device* mtd, s64 to, mtd_oob_ops* ops);
  int (*get_fact_prot_info)(mtd_device* mtd, mtd_otp_info* buf, u32 len);
  int (*read_fact_prot_reg)(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
  int (*get_user_prot_info)(mtd_device* mtd, mtd_otp_info* buf, u32 len);
  int (*read_user_prot_reg)(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
  int (*write_user_prot_reg)(mtd_device* mtd, s64 to, u32 len, u32* retlen, u8* buf);
  int (*lock_user_prot_reg)(mtd_device* mtd, s64 from, u32 len);
  int (*writev)(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen);
  void (*sync)(mtd_device* mtd);
  int (*lock)(mtd_device* mtd, s64 ofs, u64 len);
  int (*unlock)(mtd_device* mtd, s64 ofs, u64 len);
  int (*is_locked)(mtd_device* mtd, s64 ofs, u64 len);
  int (*block_isbad)(mtd_device* mtd, s64 ofs);
  int (*block_markbad)(mtd_device* mtd, s64 ofs);
  int (*suspend)(mtd_device* mtd);
  void (*resume)(mtd_device* mtd);
  int (*get_device)(mtd_device* mtd);
  void (*put_device)(mtd_device* mtd);

  backing_dev_info* backing_device;
  notifier_block reboot_hook;
  mtd_ecc_counts ecc_counts;
  int subpage_shift;
  void* private_data;
  module* owner;
  device dev;
  int use_count;
};

struct mtd_notifier {
  void (*add)(mtd_device* mtd);
  void (*remove)(mtd_device* mtd);
  list_head list;
};

extern mutex mtd_table_mutex;
extern device_class mtd_class;
extern backing_dev_info mtd_bdi_unmappable;
extern backing_dev_info mtd_bdi_ro_mappable;
extern backing_dev_info mtd_bdi_rw_mappable;

// Registration: 0, or 1 when no number or class device could be had.
int add_mtd_device(mtd_device* mtd);
// 0, -ENODEV when not registered, -EBUSY while held (the users were told).
int del_mtd_device(mtd_device* mtd);
struct mtd_partition;
int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts);
inline int mtd_device_register(mtd_device* mtd, const mtd_partition* parts, int nr_parts) {
  return mtd_device_parse_register(mtd, nullptr, nullptr, parts, nr_parts);
}
int mtd_device_unregister(mtd_device* mtd);

void register_mtd_user(mtd_notifier* n);
int unregister_mtd_user(mtd_notifier* n);
// Holds: number -1 finds the device by pointer; an error pointer on a miss.
mtd_device* get_mtd_device(mtd_device* mtd, int num);
mtd_device* get_mtd_device_nm(const char* name);
int __get_mtd_device(mtd_device* mtd);
void put_mtd_device(mtd_device* mtd);
void __put_mtd_device(mtd_device* mtd);
// The registered device with the lowest index at or above index; the
// caller holds mtd_table_mutex.
mtd_device* __mtd_next_device(int index);
// A bounce buffer of at most *size bytes, as large as memory gives without
// pressure; *size receives the size granted.
void* mtd_kmalloc_up_to(const mtd_device* mtd, u32* size);

inline mtd_device* dev_to_mtd(device* dev) { return static_cast<mtd_device*>(dev_get_drvdata(dev)); }

// The checked operations.
int mtd_erase(mtd_device* mtd, mtd_erase_request* request);
int mtd_point(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys);
int mtd_unpoint(mtd_device* mtd, s64 from, u32 len);
unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset, unsigned long flags);
int mtd_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int mtd_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int mtd_panic_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int mtd_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops);
// The OOB write rule: returned lengths cleared, -EOPNOTSUPP without the
// slot, -EROFS on a read-only device, else the slot.
int mtd_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops);
int mtd_get_fact_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len);
int mtd_read_fact_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int mtd_get_user_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len);
int mtd_read_user_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int mtd_write_user_prot_reg(mtd_device* mtd, s64 to, u32 len, u32* retlen, u8* buf);
int mtd_lock_user_prot_reg(mtd_device* mtd, s64 from, u32 len);
int mtd_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen);
int mtd_lock(mtd_device* mtd, s64 ofs, u64 len);
int mtd_unlock(mtd_device* mtd, s64 ofs, u64 len);
int mtd_is_locked(mtd_device* mtd, s64 ofs, u64 len);
int mtd_block_isbad(mtd_device* mtd, s64 ofs);
int mtd_block_markbad(mtd_device* mtd, s64 ofs);
inline void mtd_sync(mtd_device* mtd) {
  if (mtd->sync) mtd->sync(mtd);
}
inline int mtd_suspend(mtd_device* mtd) { return mtd->suspend ? mtd->suspend(mtd) : 0; }
inline void mtd_resume(mtd_device* mtd) {
  if (mtd->resume) mtd->resume(mtd);
}
inline bool mtd_has_oob(const mtd_device* mtd) { return mtd->read_oob && mtd->write_oob; }
inline bool mtd_can_have_bb(const mtd_device* mtd) { return mtd->block_isbad != nullptr; }

// Ends an erase request: translates a partition's addresses back and calls
// the request's callback.
void mtd_erase_callback(mtd_erase_request* request);

int init_mtd();

}  // namespace zelvo
