// The SoC NAND controller's driver: the controller shared by its chips, one
// record per flash chip (kept behind its mtd_device), the register
// primitives, the sector and page routines, the MTD operations and the
// driver's own bad-block table.
#pragma once

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/nand_bbt.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct mtd_partition;

// Register offsets in the SoC register space.
inline constexpr u32 BCHP_NAND_REVISION = 0x2800;
inline constexpr u32 BCHP_NAND_CMD_START = 0x2804;
inline constexpr u32 BCHP_NAND_CMD_EXT_ADDRESS = 0x2808;
inline constexpr u32 BCHP_NAND_CMD_ADDRESS = 0x280C;
inline constexpr u32 BCHP_NAND_CMD_END_ADDRESS = 0x2810;
inline constexpr u32 BCHP_NAND_CS_NAND_SELECT = 0x2814;
inline constexpr u32 BCHP_NAND_CS_NAND_XOR = 0x2818;
inline constexpr u32 BCHP_NAND_SPARE_AREA_READ_OFS_0 = 0x2820;
inline constexpr u32 BCHP_NAND_SPARE_AREA_WRITE_OFS_0 = 0x2830;
inline constexpr u32 BCHP_NAND_ACC_CONTROL = 0x2840;
inline constexpr u32 BCHP_NAND_CONFIG = 0x2848;
inline constexpr u32 BCHP_NAND_TIMING_1 = 0x2850;
inline constexpr u32 BCHP_NAND_TIMING_2 = 0x2854;
inline constexpr u32 BCHP_NAND_FLASH_DEVICE_ID = 0x2860;
inline constexpr u32 BCHP_NAND_FLASH_DEVICE_ID_EXT = 0x2864;
inline constexpr u32 BCHP_NAND_INTFC_STATUS = 0x286C;
inline constexpr u32 BCHP_NAND_ECC_CORR_EXT_ADDR = 0x2870;
inline constexpr u32 BCHP_NAND_ECC_CORR_ADDR = 0x2874;
inline constexpr u32 BCHP_NAND_ECC_UNC_EXT_ADDR = 0x2878;
inline constexpr u32 BCHP_NAND_ECC_UNC_ADDR = 0x287C;
inline constexpr u32 BCHP_NAND_CORR_STAT_THRESHOLD = 0x2884;
inline constexpr u32 BCHP_NAND_LAST_REG = 0x28C0;
inline constexpr u32 BCHP_NAND_FLASH_CACHE = 0x2A00;
// The host-interface block's ECC verdict words.
inline constexpr u32 BCHP_HIF_INTR2_CPU_STATUS = 0x10001000;
inline constexpr u32 BCHP_HIF_INTR2_CPU_CLEAR = 0x10001008;
inline constexpr u32 BCHP_HIF_INTR2_CPU_MASK_SET = 0x10001010;
inline constexpr u32 HIF_CORRECTABLE = 1u << 27, HIF_UNCORRECTABLE = 1u << 26;

// Commands (bits 31..24 of the command start register).
inline constexpr u32 OP_PAGE_READ = 0x01000000;
inline constexpr u32 OP_SPARE_AREA_READ = 0x02000000;
inline constexpr u32 OP_PROGRAM_PAGE = 0x04000000;
inline constexpr u32 OP_PROGRAM_SPARE_AREA = 0x05000000;
inline constexpr u32 OP_DEVICE_ID_READ = 0x07000000;
inline constexpr u32 OP_BLOCK_ERASE = 0x08000000;
inline constexpr u32 OP_FLASH_RESET = 0x09000000;

// Interface status bits.
inline constexpr u32 INTFC_CTLR_READY = 1u << 31, INTFC_FLASH_READY = 1u << 30, INTFC_CACHE_VALID = 1u << 29,
                     INTFC_SPARE_VALID = 1u << 28, INTFC_FLASH_STATUS = 1u << 0;

// Access control bits.
inline constexpr u32 ACC_RD_ECC_EN = 1u << 31, ACC_RD_ECC_BLK0_EN = 1u << 29, ACC_PARTIAL_PAGE_EN = 1u << 28,
                     ACC_PARTIAL_PAGE_BLK0_EN = 1u << 26, ACC_BIT27 = 1u << 27, ACC_WR_PREEMPT_EN = 1u << 25;

inline constexpr int SRVTNAND_ECC_NONE = 0, SRVTNAND_ECC_BCH_4 = 4, SRVTNAND_ECC_BCH_8 = 8,
                     SRVTNAND_ECC_BCH_12 = 12, SRVTNAND_ECC_HAMMING = 15;
inline constexpr u32 SRVTNAND_CONTROLLER_VERSION = 0x30200;
inline constexpr int SRVTNAND_MAX_CS = 8;
inline constexpr u32 SRVTNAND_PAGE_BUFFER_SIZE = 16 * 1024;
inline constexpr u32 SRVTNAND_PAGE_DATA = 0x500, SRVTNAND_PAGE_OOB = 0x2500;

// Chip options.
inline constexpr u32 NAND_USE_FLASH_BBT = 0x20000;  // (chip option) the tables live on the flash
inline constexpr u32 NAND_SCAN_BI_3BYTES = 0x100000;

enum srvtnand_state : int {
  SRVTNAND_FL_READY,
  SRVTNAND_FL_READING,
  SRVTNAND_FL_WRITING,
  SRVTNAND_FL_ERASING,
  SRVTNAND_FL_SYNCING,
  SRVTNAND_FL_PM_SUSPENDED,
  SRVTNAND_FL_SHUTDOWN,
};

struct srvtnand_controller {
  spinlock lock;
  waitqueue_head wq;
  int state;
  u8* buffers;  // SRVTNAND_PAGE_BUFFER_SIZE bytes
  int numchips;
  int chip_selects[SRVTNAND_MAX_CS];
};

struct srvtnand_chip {
  srvtnand_controller* ctrl;
  u32 vmlCacheAddress;  // the cache's uncached address
  u32 pbase;            // bus base
  u32 device_id;

  int (*wait)(mtd_device* mtd, int state, u32* status);
  int (*block_markbad)(mtd_device* mtd, s64 ofs);
  int (*scan_bbt)(mtd_device* mtd);
  int (*erase_bbt)(mtd_device* mtd, mtd_erase_request* instr, int allowbbt);
  u32 (*ctrl_read)(u32 reg);
  void (*ctrl_write)(u32 reg, u32 value);
  u32 (*ctrl_writeAddr)(srvtnand_chip* chip, u64 addr, int endAddr);
  int (*read_page)(mtd_device* mtd, u8* buf, u8* oob, u64 page);
  int (*write_page)(mtd_device* mtd, const u8* buf, const u8* oob, u64 page);
  int (*read_page_oob)(mtd_device* mtd, u8* oob, u64 page);
  int (*write_page_oob)(mtd_device* mtd, const u8* oob, u64 page);
  int (*ctrl_write_is_complete)(mtd_device* mtd, int* outp_needBBT);
  int (*read_ops)(mtd_device* mtd, s64 from, mtd_oob_ops* ops);
  int (*write_ops)(mtd_device* mtd, s64 to, mtd_oob_ops* ops);

  u64 chipSize;
  int directAccess;  // select flag: bit 0 of the chip-select select word was clear
  int xor_disable;
  int csi;  // chip index
  int chip_shift;
  u64 mtdSize;
  int busWidth;
  u32 pageSize, blockSize;
  int erase_shift, page_shift, phys_erase_shift, bbt_erase_shift;
  u32 page_mask;
  u8 cellinfo;
  u8 nop;
  u8* oob_poi;
  u32 options;
  int badblockpos;
  s64 pagebuf;  // the cached page, -1 none
  int spansion;
  nand_ecclayout* ecclayout;
  int reqEccLevel;
  int ecclevel;
  u32 eccbytes, eccsize, eccbytesPerStep, eccsteps;
  u32 eccOobSize;
  u32 eccSectorSize;
  mtd_oob_ops ops;

  u8* bbt;
  u32 bbtSize;  // the size reserved for the tables at the end of the device
  int (*isbad_bbt)(mtd_device* mtd, s64 ofs, int allowbbt);
  bbt_descr* bbt_td;
  bbt_descr* bbt_md;
  bbt_descr* badblock_pattern;

  mtd_device* mtd;
  int nr_parts;
  mtd_partition* parts;
};

inline srvtnand_chip* srvtnand_chip_of(mtd_device* mtd) { return static_cast<srvtnand_chip*>(mtd->private_data); }

// Registers and command protocol.
u32 srvtnand_ctrl_read(u32 reg);
void srvtnand_ctrl_write(u32 reg, u32 value);
u32 srvtnand_ctrl_writeAddr(srvtnand_chip* chip, u64 addr, int endAddr);
int srvtnand_wait(mtd_device* mtd, int state, u32* status);
int srvtnand_ctrl_write_is_complete(mtd_device* mtd, int* outp_needBBT);
int srvtnand_spare_is_valid(srvtnand_chip* chip);
int srvtnand_handle_ctrl_timeout(mtd_device* mtd, int retry);
void srvtnand_post_mortem_dump(mtd_device* mtd, u64 offset);
int srvtnand_get_device(srvtnand_chip* chip, int new_state);
void srvtnand_release_device(srvtnand_chip* chip);
int srvtnand_suspend(mtd_device* mtd);
void srvtnand_resume(mtd_device* mtd);
void srvtnand_sync(mtd_device* mtd);
int srvtnand_unlock(mtd_device* mtd, s64 ofs, u64 len);
u32 srvtnand_disable_read_ecc(int cs);
void srvtnand_restore_ecc(int cs, u32 orig);
int srvtnand_from_flash_memcpy32(u32 cache, void* dest);
extern int gNandWrPreempt;  // the write-preempt flag

// Sector and page I/O.
int srvtnand_ctrl_posted_read_cache(mtd_device* mtd, u8* buf, u8* oob, u64 offset);
int srvtnand_ctrl_posted_write_cache(mtd_device* mtd, const u8* buf, const u8* oob, u64 offset);
int srvtnand_read_page(mtd_device* mtd, u8* buf, u8* oob, u64 page);
int srvtnand_write_page(mtd_device* mtd, const u8* buf, const u8* oob, u64 page);
int srvtnand_read_page_oob(mtd_device* mtd, u8* oob, u64 page);
int srvtnand_write_page_oob(mtd_device* mtd, const u8* oob, u64 page);
void srvtnand_Hamming_ecc(const u8* data, u8* ecc);
// The layout for the chip's geometry and ECC, or null with the message.
nand_ecclayout* srvtnand_choose_layout(mtd_device* mtd, srvtnand_chip* chip);
extern const u32 srvtnand_eccbytes[16];

// MTD operations.
int srvtnand_do_read_ops(mtd_device* mtd, s64 from, mtd_oob_ops* ops);
int srvtnand_do_write_ops(mtd_device* mtd, s64 to, mtd_oob_ops* ops);
u8* srvtnand_transfer_oob(srvtnand_chip* chip, u8* oob, mtd_oob_ops* ops, u32 len);
u8* srvtnand_fill_oob(srvtnand_chip* chip, const u8* oob, mtd_oob_ops* ops, u32 len);
int srvtnand_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int srvtnand_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int srvtnand_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops);
int srvtnand_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops);
int srvtnand_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen);
int srvtnand_erase(mtd_device* mtd, mtd_erase_request* instr);
int srvtnand_erase_bbt(mtd_device* mtd, mtd_erase_request* instr, int allowbbt);
int srvtnand_block_checkbad(mtd_device* mtd, s64 ofs, int getchip, int allowbbt);
int srvtnand_block_isbad(mtd_device* mtd, s64 ofs);
int srvtnand_block_markbad(mtd_device* mtd, s64 ofs);
int srvtnand_default_block_markbad(mtd_device* mtd, s64 ofs);
void srvtnand_prepare_reboot_priv(mtd_device* mtd);

// Scan.
int srvtnand_scan(mtd_device* mtd, int chipSelect, int nandCs);
void srvtnand_read_id(mtd_device* mtd, int chipSelect, u32* dev_id);
void srvtnand_decode_config(srvtnand_chip* chip, u32 nand_config);
u32 srvtnand_compute_adr_bytes(srvtnand_chip* chip, u32 nand_config);

// Bad-block table.
int srvtnand_default_bbt(mtd_device* mtd);
int srvtnand_scan_bbt(mtd_device* mtd, bbt_descr* bd);
int srvtnand_update_bbt(mtd_device* mtd, s64 offs);
int srvtnand_isbad_bbt(mtd_device* mtd, s64 offs, int allowbbt);
int srvtnand_isbad_raw(mtd_device* mtd, s64 offs);
void srvtnand_displayBBT(mtd_device* mtd);

// Platform driver: the start-up command and the per-chip overrides.
inline constexpr int SRVTNAND_CMD_NONE = 0, SRVTNAND_CMD_RESCAN = 1, SRVTNAND_CMD_SHOWBBT = 2,
                     SRVTNAND_CMD_ERASE = 7, SRVTNAND_CMD_ERASEALL = 8, SRVTNAND_CMD_CLEARBBT = 9;
extern int gClearBBT;
extern int gClearCET;
extern u32 gNandConfig[SRVTNAND_MAX_CS], gAccControl[SRVTNAND_MAX_CS], gNandTiming1[SRVTNAND_MAX_CS],
    gNandTiming2[SRVTNAND_MAX_CS];
// Decodes a "srvtnand.cmd" word into gClearBBT / gClearCET.
void srvtnand_decode_cmd(const char* cmd);
// Takes the "srvtnand.*" parameters given so far into the command value and
// the per-chip override arrays, as start-up does.
void srvtnand_take_parameters();
struct platform_device;
// The platform driver's probe and remove of one device.
int srvtnand_probe_device(platform_device* pdev);
int srvtnand_remove_device(platform_device* pdev);

}  // namespace zelvo

namespace zelvo {
// Clears the four ECC address words, as every erase and the scan do first.
void srvtnand_clear_ecc_addresses(srvtnand_chip* chip);
// A 64-bit value as printk's %llx takes it in both builds.
inline unsigned long long ull(u64 v) { return v; }
}  // namespace zelvo
