// The AMD/Fujitsu standard command set: its vendor query table and the
// operations its device slots hold.
#pragma once

#include <zelvo/mtd/cfi.h>

namespace zelvo {

struct __attribute__((packed)) cfi_pri_amdstd {
  u8 pri[3];
  u8 major_version;
  u8 minor_version;
  u8 silicon_revision;  // bits 0-1: address-sensitive unlock
  u8 erase_suspend;     // 0 none, 1 read only, 2 read and write
  u8 block_protect;
  u8 temp_block_unprotect;
  u8 block_protect_scheme;
  u8 simultaneous_ops;
  u8 burst_mode;
  u8 page_mode;
  u8 vpp_min;
  u8 vpp_max;
  u8 top_bottom;  // boot block: 2 bottom, 3 top, 4 and 5 uniform
};
static_assert(sizeof(cfi_pri_amdstd) == 16);

inline cfi_chip_set* amd_map_cfi(const flash_map* map) { return static_cast<cfi_chip_set*>(map->chip_set); }

int cfi_amdstd_erase_varsize(mtd_device* mtd, mtd_erase_request* instr);
int cfi_amdstd_erase_chip(mtd_device* mtd, mtd_erase_request* instr);
int cfi_amdstd_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int cfi_amdstd_write_words(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int cfi_amdstd_write_buffers(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int cfi_amdstd_panic_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int cfi_amdstd_secsi_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int cfi_atmel_lock(mtd_device* mtd, s64 ofs, u64 len);
int cfi_atmel_unlock(mtd_device* mtd, s64 ofs, u64 len);
void cfi_amdstd_sync(mtd_device* mtd);
int cfi_amdstd_suspend(mtd_device* mtd);
void cfi_amdstd_resume(mtd_device* mtd);
// Puts every chip into array mode for good (reboot and teardown).
int cfi_amdstd_reset(mtd_device* mtd);
// Gives a claimed chip back (resuming an erase it suspended); lock held.
void cfi_amdstd_put_chip(flash_map* map, flash_chip* chip);

}  // namespace zelvo
