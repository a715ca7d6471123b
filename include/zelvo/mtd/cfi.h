// Common flash interface: the chips a probe found in a flash window, the
// query structure they describe themselves with, the per-chip access state
// every NOR command set keeps, and the command-word rules shared by all NOR
// code.
#pragma once

#include <zelvo/mtd/map.h>
#include <zelvo/mutex.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

namespace zelvo {

enum flash_chip_state : u32 {
  FL_READY = 0,
  FL_STATUS = 1,
  FL_CFI_QUERY = 2,
  FL_JEDEC_QUERY = 3,
  FL_ERASING = 4,
  FL_ERASE_SUSPENDING = 5,
  FL_ERASE_SUSPENDED = 6,
  FL_WRITING = 7,
  FL_WRITING_TO_BUFFER = 8,
  FL_OTP_WRITE = 9,
  FL_WRITE_SUSPENDING = 10,
  FL_WRITE_SUSPENDED = 11,
  FL_PM_SUSPENDED = 12,
  FL_SYNCING = 13,
  FL_UNLOADING = 14,
  FL_LOCKING = 15,
  FL_UNLOCKING = 16,
  FL_POINT = 17,
  FL_XIP_WHILE_ERASING = 18,
  FL_XIP_WHILE_WRITING = 19,
  FL_SHUTDOWN = 20,
};

struct flash_chip;

struct flash_chip_shared {
  mutex lock;
  flash_chip* writing;
  flash_chip* erasing;
};

struct flash_chip {
  u32 start;
  s32 point_count;
  flash_chip_state state;
  flash_chip_state old_state;
  u32 write_interrupted : 1;
  u32 erase_interrupted : 1;
  u32 in_progress_addr;
  mutex lock;
  waitqueue_head wait;
  s32 word_write_time;
  s32 buffer_write_time;
  s32 erase_time;
  s32 word_write_time_max;
  s32 buffer_write_time_max;
  s32 erase_time_max;
  flash_chip_shared* shared;
};

// The query structure from query address 0x10 on, one byte per address,
// followed by four bytes per erase region (cfi_erase_region).
struct __attribute__((packed)) cfi_query {
  u8 qry[3];
  u16 primary_id;
  u16 primary_table;
  u16 alternate_id;
  u16 alternate_table;
  u8 vcc_min, vcc_max, vpp_min, vpp_max;
  u8 word_write_typ, buffer_write_typ, block_erase_typ, chip_erase_typ;
  u8 word_write_max, buffer_write_max, block_erase_max, chip_erase_max;
  u8 device_size;
  u16 interface_desc;
  u16 max_buffer_write_size;
  u8 num_erase_regions;
};
static_assert(sizeof(cfi_query) == 29);

inline u32 cfi_query_size(int regions) { return sizeof(cfi_query) + 4 * regions; }

// Erase region i: bits 0..15 blocks - 1, bits 16..31 block size / 256.
inline u32 cfi_erase_region(const cfi_query* q, int i) {
  u32 v;
  memcpy(&v, reinterpret_cast<const u8*>(q) + sizeof(cfi_query) + 4 * i, 4);
  return v;
}
inline void cfi_set_erase_region(cfi_query* q, int i, u32 v) {
  memcpy(reinterpret_cast<u8*>(q) + sizeof(cfi_query) + 4 * i, &v, 4);
}

inline constexpr int CFI_MODE_JEDEC = 0;
inline constexpr int CFI_MODE_CFI = 1;

struct cfi_chip_set {
  u16 command_set;
  void* command_set_data;
  s32 interleave;
  s32 chip_word_bytes;
  s32 probe_mode;
  s32 unlock_addr_1, unlock_addr_2;
  void* setup_hook;
  cfi_query* query;
  s32 manufacturer_id, chip_id;
  s32 chip_count;
  map_word sector_erase_cmd;
  u32 chip_shift;
  const char* setup_name;
  flash_chip chips[];
};

// How the generic probe identifies one chip position ("CFI" or "JEDEC").
struct chip_probe_kind {
  const char* name;
  int (*identify)(flash_map* map, u32 base, u32* chip_map, cfi_chip_set* cfi);
};

struct cfi_fixup_entry {
  u16 manufacturer;
  u16 id;
  void (*fixup)(mtd_device* mtd);
};
inline constexpr u16 CFI_ID_ANY = 0xFFFF;

// Bytes of one chip's word on the bus.
inline int cfi_chip_word_width(const flash_map* map, const cfi_chip_set* cfi) {
  return map->bank_width / cfi->interleave;
}

// The command byte as a bank word: in each interleaved chip's lane, in the
// low byte, or the top byte of the lane for big-endian chips.
map_word cfi_build_cmd(u8 cmd, const flash_map* map, const cfi_chip_set* cfi);
// The bus offset of command offset `offset` within a chip.
u32 cfi_build_cmd_addr(u32 offset, const flash_map* map, const cfi_chip_set* cfi);
// Writes command `cmd` at command offset `offset` of the chip at `base`.
void cfi_send_gen_cmd(u8 cmd, u32 offset, u32 base, const flash_map* map, const cfi_chip_set* cfi);
// The low byte of the (byte-order corrected) bank word at `addr`.
u8 cfi_read_query(const flash_map* map, u32 addr);
u16 cfi_read_query16(const flash_map* map, u32 addr);
// Byte n of the query is at n * cfi_query_scale.
inline u32 cfi_query_scale(const cfi_chip_set* cfi) {
  return static_cast<u32>(cfi->interleave * cfi->chip_word_bytes);
}

// The merged status: the chip lanes of a bank word OR-ed into one value.
u32 cfi_merge_status(map_word v, const flash_map* map, const cfi_chip_set* cfi);
// Whether every chip lane of `v` has all bits of `bits` set / any lane any bit.
bool map_word_all(const flash_map* map, const cfi_chip_set* cfi, map_word v, u8 bits);
bool map_word_any(const flash_map* map, const cfi_chip_set* cfi, map_word v, u8 bits);

int cfi_qry_present(flash_map* map, u32 base, cfi_chip_set* cfi);
int cfi_qry_mode_on(u32 base, flash_map* map, cfi_chip_set* cfi);
void cfi_qry_mode_off(u32 base, flash_map* map, cfi_chip_set* cfi);
void* cfi_read_pri(flash_map* map, u16 adr, u16 size, const char* name);
void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* fixups);

using varsize_frob_t = int (*)(flash_map* map, flash_chip* chip, unsigned long adr, int len, void* thunk);
int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, s64 ofs, u64 len, void* thunk);

mtd_device* mtd_do_chip_probe(flash_map* map, const chip_probe_kind* cp);
mtd_device* cfi_probe(flash_map* map);
mtd_device* jedec_probe(flash_map* map);

mtd_device* cfi_cmdset_0001(flash_map* map, int primary);
mtd_device* cfi_cmdset_0002(flash_map* map, int primary);
mtd_device* cfi_cmdset_0020(flash_map* map, int primary);

}  // namespace zelvo
