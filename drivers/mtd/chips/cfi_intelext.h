// The Intel/Sharp extended command set: its vendor query table, and the
// chip claiming and waiting rules its operations share.
#pragma once

#include <zelvo/mtd/cfi.h>

namespace zelvo {

struct __attribute__((packed)) cfi_pri_intelext {
  u8 pri[3];
  u8 major_version;
  u8 minor_version;
  u32 feature_support;
  u8 suspend_cmd_support;
  u16 blk_status_reg_mask;
  u8 vcc_optimal;
  u8 vpp_optimal;
  u8 num_protection_fields;
  u16 prot_reg_addr;
  u8 fact_prot_reg_size;
  u8 user_prot_reg_size;
  u8 extra[];
};
static_assert(sizeof(cfi_pri_intelext) == 19);

inline constexpr u32 INTELEXT_ERASE_SUSPEND = 1u << 1;
inline constexpr u32 INTELEXT_INSTANT_LOCK = 1u << 5;
inline constexpr u32 INTELEXT_SIMULTANEOUS_OPS = 1u << 9;

inline cfi_chip_set* map_cfi(const flash_map* map) { return static_cast<cfi_chip_set*>(map->chip_set); }
inline flash_map* mtd_map(const mtd_device* mtd) { return static_cast<flash_map*>(mtd->private_data); }

// Both are called with chip->lock held; get_chip may drop and retake it.
int intelext_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode);
void intelext_put_chip(flash_map* map, flash_chip* chip, unsigned long adr);
// Waits for the chip's algorithm to finish: 0, or -ETIME after `max` (or
// half a second when 0) microseconds. Called with chip->lock held.
int intelext_wait_for_operation(flash_map* map, flash_chip* chip, unsigned long cmd_adr, unsigned long inval_adr,
                                int inval_len, u32 typical, u32 max);
// Sleeps on the chip's wait queue with its lock dropped.
void intelext_sleep_on_chip(flash_chip* chip);

}  // namespace zelvo
