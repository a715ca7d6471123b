// NAND chips: the spare-area layout of the ECC bytes and of the bytes left
// free for users, and the generic NAND core that turns a raw chip behind a
// handful of bus hooks into an mtd_device.
#pragma once

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/nand_bbt.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

inline constexpr int MTD_MAX_ECCPOS_ENTRIES_LARGE = 640;
inline constexpr int MTD_MAX_OOBFREE_ENTRIES_LARGE = 32;

struct nand_oobfree {
  u32 offset;
  u32 length;
};

struct nand_ecclayout {
  u32 eccbytes;
  u32 eccpos[MTD_MAX_ECCPOS_ENTRIES_LARGE];
  u32 oobavail;
  nand_oobfree oobfree[MTD_MAX_OOBFREE_ENTRIES_LARGE];  // a zero length ends the list
};

// Command bytes.
inline constexpr int NAND_CMD_READ0 = 0x00, NAND_CMD_READ1 = 0x01, NAND_CMD_RNDOUT = 0x05, NAND_CMD_PAGEPROG = 0x10,
                     NAND_CMD_CACHEDPROG = 0x15, NAND_CMD_READOOB = 0x50, NAND_CMD_ERASE1 = 0x60,
                     NAND_CMD_STATUS = 0x70, NAND_CMD_STATUS_MULTI = 0x71, NAND_CMD_SEQIN = 0x80,
                     NAND_CMD_RNDIN = 0x85, NAND_CMD_READID = 0x90, NAND_CMD_ERASE2 = 0xD0,
                     NAND_CMD_PARAM = 0xEC, NAND_CMD_GET_FEATURES = 0xEE, NAND_CMD_SET_FEATURES = 0xEF,
                     NAND_CMD_RESET = 0xFF, NAND_CMD_LOCK = 0x2A, NAND_CMD_UNLOCK1 = 0x23, NAND_CMD_UNLOCK2 = 0x24,
                     NAND_CMD_READSTART = 0x30, NAND_CMD_RNDOUTSTART = 0xE0, NAND_CMD_NONE = -1;
// Status bits.
inline constexpr u8 NAND_STATUS_FAIL = 0x01, NAND_STATUS_READY = 0x40, NAND_STATUS_WP = 0x80;
// Control lines given to hw_control.
inline constexpr u32 NAND_NCE = 0x01, NAND_CLE = 0x02, NAND_ALE = 0x04, NAND_CTRL_CHANGE = 0x80;

// Chip options.
inline constexpr u32 NAND_BUSWIDTH_16 = 0x2, NAND_IS_AND = 0x20, NAND_4PAGE_ARRAY = 0x40, NAND_BBT_REFRESH = 0x80,
                     NAND_NEED_READRDY = 0x100, NAND_NO_SUBPAGE_WRITE = 0x200, NAND_BROKEN_XD = 0x400,
                     NAND_ROM = 0x800, NAND_SUBPAGE_READ = 0x1000, NAND_SKIP_BBTSCAN = 0x10000,
                     NAND_OWN_BUFFERS = 0x20000, NAND_SCAN_SILENT_NODEV = 0x40000, NAND_BUSWIDTH_AUTO = 0x80000;
inline constexpr u32 NAND_LP_OPTIONS = 0x1C;

// ECC modes.
enum nand_ecc_modes : int {
  NAND_ECC_NONE, NAND_ECC_SOFT, NAND_ECC_HW, NAND_ECC_HW_SYNDROME, NAND_ECC_HW_OOB_FIRST, NAND_ECC_SOFT_BCH
};
// ecc_enable modes.
inline constexpr int NAND_ECC_READ = 0, NAND_ECC_WRITE = 1, NAND_ECC_READSYN = 2;

// Chip states (shared numbering with the NOR chip drivers).
enum nand_state : int {
  FL_READY = 0, FL_ERASING = 4, FL_WRITING = 7, FL_PM_SUSPENDED = 12, FL_SYNCING = 13, FL_LOCKING = 15,
  FL_UNLOCKING = 16, FL_READING = 21
};

struct nand_chip;

struct nand_ecc_control {
  int mode;
  int steps;
  int size;
  int bytes;
  int total;
  int strength;
  int prepad;
  int postpad;
  nand_ecclayout* layout;
  void* priv;
  void (*ecc_enable)(mtd_device* mtd, int mode);
  int (*calculate)(mtd_device* mtd, const u8* dat, u8* ecc_code);
  int (*correct)(mtd_device* mtd, u8* dat, u8* read_ecc, u8* calc_ecc);
  int (*read_page_raw)(mtd_device* mtd, nand_chip* chip, u8* buf, int oob_required, int page);
  int (*write_page_raw)(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required);
  int (*read_page)(mtd_device* mtd, nand_chip* chip, u8* buf, int oob_required, int page);
  int (*read_subpage)(mtd_device* mtd, nand_chip* chip, u32 offs, u32 len, u8* buf);
  int (*write_page)(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required);
  int (*write_oob_raw)(mtd_device* mtd, nand_chip* chip, int page);
  int (*read_oob_raw)(mtd_device* mtd, nand_chip* chip, int page);
  int (*read_oob)(mtd_device* mtd, nand_chip* chip, int page);
  int (*write_oob)(mtd_device* mtd, nand_chip* chip, int page);
};

struct nand_controller {
  spinlock lock;
  nand_chip* active;
  waitqueue_head wq;
};

inline constexpr u32 NAND_MAX_OOBSIZE = 640, NAND_MAX_PAGESIZE = 8192;

struct nand_page_buffers {
  u8 ecccalc[NAND_MAX_OOBSIZE];
  u8 ecccode[NAND_MAX_OOBSIZE];
  u8 databuf[NAND_MAX_PAGESIZE + NAND_MAX_OOBSIZE];
};

struct nand_chip {
  u32 read_address;   // I/O address the default readers read from
  u32 write_address;  // and the default writers write to
  u8 (*read_byte)(mtd_device* mtd);
  u16 (*read_word)(mtd_device* mtd);
  void (*write_buf)(mtd_device* mtd, const u8* buf, int len);
  void (*read_buf)(mtd_device* mtd, u8* buf, int len);
  void (*select_chip)(mtd_device* mtd, int chip);
  int (*block_bad)(mtd_device* mtd, s64 ofs, int getchip);
  int (*block_markbad)(mtd_device* mtd, s64 ofs);
  void (*hw_control)(mtd_device* mtd, int dat, u32 ctrl);
  int (*decode_geometry)(mtd_device* mtd, nand_chip* chip, const u8* id);
  int (*device_ready)(mtd_device* mtd);
  void (*command)(mtd_device* mtd, u32 command, int column, int page_addr);
  int (*wait)(mtd_device* mtd, nand_chip* chip);
  void (*erase_cmd)(mtd_device* mtd, int page);
  int (*scan_bbt)(mtd_device* mtd);
  int (*error_status)(mtd_device* mtd, nand_chip* chip, int state, int status, int page);
  int (*write_page)(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required, int page, int cached, int raw);
  int (*onfi_set_features)(mtd_device* mtd, nand_chip* chip, int addr, u8* params);
  int (*onfi_get_features)(mtd_device* mtd, nand_chip* chip, int addr, u8* params);
  int chip_delay;
  u32 options;
  u32 bbt_options;
  int page_shift;
  int phys_erase_shift;
  int bbt_erase_shift;
  int chip_shift;
  int numchips;
  u64 chipsize;
  int pagemask;
  int cached_page;
  u32 cached_page_bitflips;
  int subpagesize;
  u8 cell_info;
  int badblock_pos;
  int badblockbits;
  int onfi_version;
  u8 onfi_params[256];
  int state;
  u8* oob_poi;
  nand_controller* controller;
  nand_ecc_control ecc;
  nand_page_buffers* buffers;
  nand_controller default_controller;
  u8* bbt;
  bbt_descr* bbt_td;
  bbt_descr* bbt_md;
  bbt_descr* badblock_pattern;
  void* priv;
};

inline nand_chip* nand_chip_of(mtd_device* mtd) { return static_cast<nand_chip*>(mtd->private_data); }

struct nand_flash_dev {
  const char* name;
  int id;
  u32 pagesize;
  u32 chipsize;  // MiB
  u32 erasesize;
  u32 options;
};

struct nand_manufacturer {
  int id;
  const char* name;
};

extern const nand_flash_dev nand_flash_ids[];
extern const nand_manufacturer nand_manuf_ids[];
extern nand_ecclayout nand_oob_8, nand_oob_16, nand_oob_64, nand_oob_128;

// The scan.
int nand_scan(mtd_device* mtd, int maxchips);
int nand_scan_ident(mtd_device* mtd, int maxchips, const nand_flash_dev* table);
int nand_scan_tail(mtd_device* mtd);
void nand_release(mtd_device* mtd);
int nand_check_wp(mtd_device* mtd);
// Trims a text field of n bytes: terminated at n - 1, bytes outside 0x20..0x7F
// become '?', trailing blanks removed.
void sanitize_string(u8* s, size_t len);
u16 onfi_crc16(u16 crc, const u8* p, size_t len);

// Operations (installed by nand_scan_tail, some exported).
int nand_get_device(nand_chip* chip, mtd_device* mtd, int new_state);
void nand_release_device(mtd_device* mtd);
void nand_wait_ready(mtd_device* mtd);
// Start-up and removal of the core: its activity LED trigger "nand-disk".
int nand_base_init();
void nand_base_exit();
int nand_wait(mtd_device* mtd, nand_chip* chip);
void nand_command(mtd_device* mtd, u32 command, int column, int page_addr);
void nand_command_lp(mtd_device* mtd, u32 command, int column, int page_addr);
void single_erase_cmd(mtd_device* mtd, int page);
void multi_erase_cmd(mtd_device* mtd, int page);
int nand_erase_nand(mtd_device* mtd, mtd_erase_request* instr, int allowbbt);
int nand_block_checkbad(mtd_device* mtd, s64 ofs, int getchip, int allowbbt);
int nand_block_bad(mtd_device* mtd, s64 ofs, int getchip);
int nand_default_block_markbad(mtd_device* mtd, s64 ofs);
int nand_write_page(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required, int page, int cached, int raw);
int nand_lock(mtd_device* mtd, s64 ofs, u64 len);
int nand_unlock(mtd_device* mtd, s64 ofs, u64 len);
int nand_onfi_set_features(mtd_device* mtd, nand_chip* chip, int addr, u8* params);
int nand_onfi_get_features(mtd_device* mtd, nand_chip* chip, int addr, u8* params);
// Installs the ECC mode's page and OOB slots and the mtd_device's slots.
void nand_install_operations(mtd_device* mtd, nand_chip* chip);
// The ECC page variants by mode; 0 or a fatal assertion on a bad set-up.
int nand_setup_ecc(mtd_device* mtd, nand_chip* chip);

// Bad-block tables.
int nand_default_bbt(mtd_device* mtd);
int nand_scan_bbt(mtd_device* mtd, bbt_descr* bd);
int nand_update_bbt(mtd_device* mtd, s64 offs);
int nand_isbad_bbt(mtd_device* mtd, s64 offs, int allowbbt);

}  // namespace zelvo
