// The scan of one chip select: identify the chip against the driver's
// table, settle the configuration, access-control and timing registers
// against the board straps and the command-line overrides, and fill the
// chip record and its mtd_device.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>

#include "srvtnand_chips.h"

namespace zelvo {

namespace {

int log2_64(u64 v) { return v ? 63 - __builtin_clzll(v) : -1; }

int reboot_cb(notifier_block* nb, u32, void*) {
  mtd_device* mtd = container_of(nb, mtd_device, reboot_hook);
  srvtnand_prepare_reboot_priv(mtd);
  return 0;
}

u32 block_code(u32 block_size, bool micron) {
  if (block_size == 256 * 1024) return 4;
  if (block_size == 512 * 1024 || (micron && block_size == 1024 * 1024)) return 3;
  if (block_size == 128 * 1024) return 1;
  return 0;
}

u32 page_code(u32 page_size) { return page_size == 2048 ? 1 : page_size == 4096 ? 2 : 0; }

u32 with_device_size(u32 cfg, u64 chip_size) {
  u64 units = chip_size >> 22;
  if (!units) return cfg | 0xFF000000u;
  return (cfg & ~(0xFu << 24)) | static_cast<u32>(log2_64(units)) << 24;
}

void set_geometry_fields(u32& cfg, u32 block_size, u32 page_size, bool micron) {
  cfg = (cfg & ~(7u << 28) & ~(3u << 20)) | block_code(block_size, micron) << 28 | page_code(page_size) << 20;
}

// Decodes the chip's size and geometry from its ID bytes for the rows that ask for it.
u32 decode_id(srvtnand_chip* chip, srvtnand_chip_row& row, u32 cfg, u8 fifth) {
  u8 maker = static_cast<u8>(chip->device_id >> 24), third = static_cast<u8>(chip->device_id >> 8),
     fourth = static_cast<u8>(chip->device_id);
  chip->cellinfo = third & 0x0C;
  bool known = maker == 0x98 || maker == 0x2C || maker == 0xAD || maker == 0xEC;
  u64 chip_size = 0;
  if ((row.idOptions & 0x6) == 0x6) {
    if (known) {
      chip->pageSize = 1024u << (fourth & 3);
      chip->blockSize = (64u * 1024) << (fourth >> 4 & 3);
      chip->page_shift = log2_64(chip->pageSize);
      chip->erase_shift = log2_64(chip->blockSize);
      set_geometry_fields(cfg, chip->blockSize, chip->pageSize, false);
      srvtnand_ctrl_write(BCHP_NAND_CONFIG, cfg);
    } else {
      printk(KERN_ERR "4th ID Byte: Device requiring Controller V3.0 in database, but not handled\n");
    }
    if (row.nbrBlocks) {
      chip_size = static_cast<u64>(row.nbrBlocks) << chip->erase_shift;
    } else if (known) {
      u64 planes = 1ull << (fifth >> 2 & 3);
      u64 per_plane = 8ull << (fifth >> 4 & 7);
      if (maker == 0xAD && !(row.idOptions & 0x10000)) per_plane = 64ull << (fifth >> 4 & 7);
      if ((maker == 0xEC || maker == 0x2C) && (row.idOptions & 0x80000)) per_plane = 128;
      chip_size = planes * per_plane << 20;
    }
  } else if ((row.idOptions & 0x39) == 0x39) {
    row.eccLevel = 0;
    if (maker == 0xAD || maker == 0xEC) {
      chip->blockSize = (128u * 1024) << ((fourth & 0xB0) >> 4);
      chip->pageSize = 2048u << (fourth & 3);
      u32 spare = 0;
      switch (fourth & 0x4C) {
        case 0x04: spare = 128; break;
        case 0x08: spare = 218; break;
        case 0x0C: spare = 400; break;
        case 0x40: spare = 436; break;
        default: break;
      }
      chip->eccOobSize = spare / (chip->pageSize / 512);
      set_geometry_fields(cfg, chip->blockSize, chip->pageSize, false);
    } else {
      printk(KERN_ERR "4th ID Byte: Device requiring Controller V3.0 in database, but not handled\n");
    }
    chip_size = static_cast<u64>(chip->blockSize) * row.nbrBlocks;
    switch (fifth >> 4 & 7) {
      case 0: row.eccLevel = 1, row.sectorSize = 512; break;
      case 1: row.eccLevel = 2, row.sectorSize = 512; break;
      case 2: row.eccLevel = 4, row.sectorSize = 512; break;
      case 3: row.eccLevel = 8, row.sectorSize = 512; break;
      case 4: row.eccLevel = 16, row.sectorSize = 512; break;
      case 5: row.eccLevel = 24, row.sectorSize = 1024; break;
      default: break;
    }
  } else {
    chip->pageSize = 1024u << (fourth & 3);
    chip->blockSize = chip->pageSize * (32u << (fourth >> 4 & 7));
    chip->eccOobSize = 27;
    chip_size = (static_cast<u64>(chip->blockSize) * (1024ull << (fifth >> 2 & 7))) & ~0xFFFFFull;
    srvtnand_ctrl_write(BCHP_NAND_CONFIG, (cfg & ~(7u << 28)) | block_code(chip->blockSize, true) << 28);
    set_geometry_fields(cfg, chip->blockSize, chip->pageSize, true);
    srvtnand_ctrl_write(BCHP_NAND_CONFIG, cfg);
  }
  return with_device_size(cfg, chip_size);
}

bool decodes_id(const srvtnand_chip_row& row) {
  return (row.idOptions & 0x7) == 0x7 || (row.idOptions & 0x39) == 0x39 || (row.idOptions & 0x40000);
}

u32 merge_timing(u32 reg, u32 want, u32 fields) {
  for (u32 f = 0; f < fields; ++f) {
    u32 nibble = want >> (4 * f) & 0xF;
    if (nibble) reg = (reg & ~(0xFu << (4 * f))) | nibble << (4 * f);
  }
  return reg;
}

void set_timing(srvtnand_chip* chip, srvtnand_chip_row& row) {
  u32 t1 = srvtnand_ctrl_read(BCHP_NAND_TIMING_1), t2 = srvtnand_ctrl_read(BCHP_NAND_TIMING_2);
  if (gNandTiming1[chip->csi]) row.timing1 = gNandTiming1[chip->csi];
  if (gNandTiming2[chip->csi]) row.timing2 = gNandTiming2[chip->csi];
  if (row.timing1) srvtnand_ctrl_write(BCHP_NAND_TIMING_1, merge_timing(t1, row.timing1, 8));
  else printk("timing1 not adjusted: %08lx\n", static_cast<unsigned long>(t1));
  if (row.timing2) srvtnand_ctrl_write(BCHP_NAND_TIMING_2, merge_timing(t2, row.timing2, 3));
  else printk("timing2 not adjusted: %08lx\n", static_cast<unsigned long>(t2));
}

void take_acc(srvtnand_chip* chip, u32 acc) {
  chip->ecclevel = static_cast<int>(acc >> 16 & 0xF);
  printk("ECC level changed to %d\n", chip->ecclevel);
  chip->eccOobSize = acc & 0x3F;
  printk("OOB size changed to %d\n", chip->eccOobSize);
  if (!(acc & (ACC_PARTIAL_PAGE_EN | ACC_PARTIAL_PAGE_BLK0_EN))) {
    chip->cellinfo = 4;
    printk("Flash type changed to MLC\n");
  }
}

void set_acccontrol(srvtnand_chip* chip, int cs, bool matched) {
  if (gAccControl[chip->csi]) {
    u32 old = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
    srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, gAccControl[chip->csi]);
    u32 now = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
    printk("NAND ACC CONTROL on CS%1d changed to %08x, from %08lx,\n", cs, now, static_cast<unsigned long>(old));
    take_acc(chip, now);
    return;
  }
  if (matched) {
    u32 oob = chip->eccOobSize == 28 ? 27 : chip->eccOobSize;
    int required = chip->reqEccLevel;
    if (chip->eccSectorSize == 1024) required /= 2;
    u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
    int level = static_cast<int>(acc >> 16 & 0xF);
    if ((level == 15 && required > 1 && required != 15) || (level >= 1 && level <= 14 && required != 15 && required > level))
      level = required;
    printk("eccLevel=%d, 1Ksector=%d, oob=%d\n", level, chip->eccSectorSize == 1024 ? 1 : 0, oob);
    u32 value = (acc & ~(0xFu << 16) & ~0x3Fu) | static_cast<u32>(level & 0xF) << 16 | (oob & 0x3F);
    chip->cellinfo = 0;
    printk("nbrBitsPerCell=%d, cellinfo=%d, chip->cellinfo=%08x\n", 1, 0, 0u);
    srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, value);
    printk("<--%s: acc b4: %08x, after: %08x\n", "srvtnand_set_acccontrol", acc, value);
    return;
  }
  take_acc(chip, srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL));
}

void handle_acc_control(srvtnand_chip* chip) {
  u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
  u32 blk0 = acc >> 20 & 0xF, other = acc >> 16 & 0xF;
  if (blk0 != other) {
    u32 old = acc;
    u32 level = blk0 == 0 ? other : blk0;
    acc = (acc & ~(0xFFu << 16)) | level << 20 | level << 16;
    srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc);
    if (blk0 == 0)
      printk("Corrected ECC on block-0 to ECC on block-n: ACC = %08lx from %08lx\n", static_cast<unsigned long>(acc),
             static_cast<unsigned long>(old));
    else
      printk("Corrected ECC on block-n to ECC on block-0: ACC = %08lx from %08lx\n", static_cast<unsigned long>(acc),
             static_cast<unsigned long>(old));
  }
  chip->ecclevel = static_cast<int>(acc >> 16 & 0xF);
  switch (chip->ecclevel) {
    case SRVTNAND_ECC_HAMMING:
      if (chip->cellinfo) {
        printk(KERN_INFO "Only BCH-4 or better is supported on MLC flash\n");
        u32 old = acc;
        acc = (acc & ~(0xFFu << 16)) | 4u << 20 | 4u << 16;
        srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc);
        printk("Corrected ECC to BCH-4 for MLC flashes: ACC_CONTROL = %08lx from %08lx\n",
               static_cast<unsigned long>(acc), static_cast<unsigned long>(old));
        chip->ecclevel = SRVTNAND_ECC_BCH_4;
      }
      break;
    case SRVTNAND_ECC_BCH_4:
    case SRVTNAND_ECC_BCH_8:
    case SRVTNAND_ECC_BCH_12: {
      u32 oob = acc & 0x3F;
      printk("ACC: %d OOB bytes per 512B ECC step; from ID probe: %d\n", oob, chip->eccOobSize);
      if (chip->ecclevel == SRVTNAND_ECC_BCH_12 && chip->eccOobSize < 27) {
        printk(KERN_INFO "BCH-12 requires >=27 OOB bytes per ECC step.\n");
        printk(KERN_INFO "Please fix your board straps. Aborting to avoid file system damage\n");
        BUG();
      }
      if (chip->eccOobSize < oob) {
        printk("Flash says it has %d OOB bytes, eccLevel=%lu, but board strap says %d bytes, fixing it...\n",
               chip->eccOobSize, static_cast<unsigned long>(chip->ecclevel), oob);
        acc = (acc & ~0x3F3Fu) | chip->eccOobSize << 8 | chip->eccOobSize;
        printk("ACC_CONTROL adjusted to %08x\n", acc);
        srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc);
      }
      if (chip->ecclevel != SRVTNAND_ECC_BCH_4)
        printk(KERN_WARNING "%s: Architecture cannot support ECC level %d\n", "handle_acc_control", chip->ecclevel);
      printk(KERN_INFO "%s: CORR ERR threshold set to %d bits\n", "handle_acc_control", 3);
      srvtnand_ctrl_write(BCHP_NAND_CORR_STAT_THRESHOLD, 3);
      break;
    }
    default:
      printk(KERN_ERR "Unsupported ECC level %lu\n", static_cast<unsigned long>(chip->ecclevel));
      BUG();
  }
  if (chip->reqEccLevel >= 1 && chip->reqEccLevel <= 12 && chip->ecclevel && chip->ecclevel < chip->reqEccLevel)
    printk(KERN_WARNING "******* Insufficient ECC level, required=%d, strapped for %d ********\n", chip->reqEccLevel,
           chip->ecclevel);
}

void fill_mtd(mtd_device* mtd, srvtnand_chip* chip) {
  mtd->type = MTD_NANDFLASH;
  mtd->flags = (chip->cellinfo == 0 && (chip->ecclevel == 0 || chip->ecclevel == 15)) ? MTD_WRITEABLE : 0x8400;
  mtd->erase = srvtnand_erase;
  mtd->point = nullptr;
  mtd->unpoint = nullptr;
  mtd->read = srvtnand_read;
  mtd->write = srvtnand_write;
  mtd->read_oob = srvtnand_read_oob;
  mtd->write_oob = srvtnand_write_oob;
  mtd->writev = srvtnand_writev;
  mtd->sync = srvtnand_sync;
  mtd->lock = nullptr;
  mtd->unlock = srvtnand_unlock;
  mtd->suspend = srvtnand_suspend;
  mtd->resume = srvtnand_resume;
  mtd->block_isbad = srvtnand_block_isbad;
  mtd->block_markbad = srvtnand_block_markbad;
  mtd->ecc_layout = chip->ecclayout;
  mtd->reboot_hook.notifier_call = reboot_cb;
  register_reboot_notifier(&mtd->reboot_hook);
  mtd->owner = nullptr;
}

void default_hooks(srvtnand_chip* chip) {
  if (!chip->wait) chip->wait = srvtnand_wait;
  if (!chip->block_markbad) chip->block_markbad = srvtnand_default_block_markbad;
  if (!chip->scan_bbt) chip->scan_bbt = srvtnand_default_bbt;
  if (!chip->erase_bbt) chip->erase_bbt = srvtnand_erase_bbt;
  if (!chip->ctrl_read) chip->ctrl_read = srvtnand_ctrl_read;
  if (!chip->ctrl_write) chip->ctrl_write = srvtnand_ctrl_write;
  if (!chip->ctrl_writeAddr) chip->ctrl_writeAddr = srvtnand_ctrl_writeAddr;
  if (!chip->read_page) chip->read_page = srvtnand_read_page;
  if (!chip->write_page) chip->write_page = srvtnand_write_page;
  if (!chip->read_page_oob) chip->read_page_oob = srvtnand_read_page_oob;
  if (!chip->write_page_oob) chip->write_page_oob = srvtnand_write_page_oob;
  if (!chip->ctrl_write_is_complete) chip->ctrl_write_is_complete = srvtnand_ctrl_write_is_complete;
  if (!chip->read_ops) chip->read_ops = srvtnand_do_read_ops;
  if (!chip->write_ops) chip->write_ops = srvtnand_do_write_ops;
}

}  // namespace

void srvtnand_read_id(mtd_device* mtd, int chipSelect, u32* dev_id) {
  u32 cfg = srvtnand_ctrl_read(BCHP_NAND_CONFIG);
  u32 status;
  u32 cs = static_cast<u32>(chipSelect);
  if (chipSelect) {
    srvtnand_ctrl_write(BCHP_NAND_CMD_ADDRESS, 0);
    srvtnand_ctrl_write(BCHP_NAND_CMD_EXT_ADDRESS, cs << 16);
    srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_FLASH_RESET);
    srvtnand_wait(mtd, SRVTNAND_FL_READY, &status);
  }
  u32 sel = srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT);
  printk("B4: NandSelect=%08x, nandConfig=%08x, chipSelect=%d\n", sel, cfg, chipSelect);
  srvtnand_ctrl_write(BCHP_NAND_CMD_ADDRESS, 0);
  srvtnand_ctrl_write(BCHP_NAND_CMD_EXT_ADDRESS, cs << 16);
  if (!(sel & (1u << 30))) srvtnand_ctrl_write(BCHP_NAND_CS_NAND_SELECT, sel | 1u << (8 + cs) | 1u << 30);
  srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_DEVICE_ID_READ);
  srvtnand_wait(mtd, SRVTNAND_FL_READY, &status);
  *dev_id = srvtnand_ctrl_read(BCHP_NAND_FLASH_DEVICE_ID);
  printk("%s: CS%1d: dev_id=%08x\n", "srvtnand_read_id", chipSelect, *dev_id);
  printk("After: NandSelect=%08x, nandConfig=%08x\n", srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT),
         srvtnand_ctrl_read(BCHP_NAND_CONFIG));
}

void srvtnand_decode_config(srvtnand_chip* chip, u32 cfg) {
  if (chip->blockSize != 1024 * 1024) {
    switch (cfg >> 28 & 7) {
      case 0: chip->blockSize = 16 * 1024; break;
      case 1: chip->blockSize = 128 * 1024; break;
      case 2: chip->blockSize = 8 * 1024; break;
      case 3: chip->blockSize = 512 * 1024; break;
      case 4: chip->blockSize = 256 * 1024; break;
      default: break;
    }
  }
  chip->erase_shift = log2_64(chip->blockSize);
  printk("Block size=%08x, erase shift=%d\n", chip->blockSize, chip->erase_shift);
  switch (cfg >> 20 & 3) {
    case 0: chip->pageSize = 512; break;
    case 1: chip->pageSize = 2048; break;
    case 2: chip->pageSize = 4096; break;
    default:
      printk(KERN_ERR "Un-supported page size\n");
      BUG();
  }
  chip->page_shift = log2_64(chip->pageSize);
  chip->page_mask = chip->pageSize - 1;
  chip->chipSize = (4ull << 20) << (cfg >> 24 & 0xF);
  chip->busWidth = (cfg & (1u << 23)) ? 2 : 1;
  printk(KERN_INFO "NAND Config: Reg=%08x, chipSize=%d MB, blockSize=%dK, erase_shift=%x\n", cfg,
         static_cast<int>(chip->chipSize >> 20), chip->blockSize >> 10, chip->erase_shift);
  printk(KERN_INFO "busWidth=%d, pageSize=%dB, page_shift=%d, page_mask=%08x\n", chip->busWidth, chip->pageSize,
         chip->page_shift, chip->page_mask);
}

u32 srvtnand_compute_adr_bytes(srvtnand_chip* chip, u32 cfg) {
  u32 pages = static_cast<u32>(chip->chipSize >> chip->page_shift);
  cfg &= ~(7u << 16 | 7u << 12 | 7u << 8);
  if (!pages) return cfg | 2u << 12 | 2u << 16;
  u32 row = static_cast<u32>((log2_64(pages) + 7) / 8);
  return cfg | row << 8 | 2u << 12 | (row + 2) << 16;
}

int srvtnand_scan(mtd_device* mtd, int chipSelect, int nandCs) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  srvtnand_controller* ctrl = chip->ctrl;
  ctrl->chip_selects[chip->csi] = chipSelect;
  default_hooks(chip);
  chip->eccsize = 512;
  chip->ecclevel = SRVTNAND_ECC_HAMMING;

  printk(KERN_INFO "mtd->oobsize=%d, mtd->eccOobSize=%d\n", mtd->oobsize, chip->eccOobSize);
  u32 xor_bits = srvtnand_ctrl_read(BCHP_NAND_CS_NAND_XOR);
  printk("NAND_CS_NAND_XOR=%08x\n", xor_bits);
  if (!(xor_bits & (1u << chipSelect))) chip->xor_disable = 1;

  chip->spansion = 0;
  chip->cellinfo = 0;
  chip->eccOobSize = 16;
  srvtnand_read_id(mtd, chipSelect, &chip->device_id);
  u8 fifth = static_cast<u8>(srvtnand_ctrl_read(BCHP_NAND_FLASH_DEVICE_ID_EXT) >> 24);

  bool matched;
  int i = srvtnand_find_chip(chip->device_id, fifth, &matched);
  srvtnand_chip_row& row = srvtnand_chips[i];
  if (matched) chip->nop = static_cast<u8>(row.nop);
  else printk(KERN_WARNING "DevId %08x may not be supported.  Will use config info\n", chip->device_id);
  if (row.ctrlVersion > SRVTNAND_CONTROLLER_VERSION) {
    printk(KERN_ERR "#########################################################\n");
    printk(KERN_ERR "DevId %s requires controller version %d or later, but STB is version %d\n", row.chipIdStr,
           row.ctrlVersion, SRVTNAND_CONTROLLER_VERSION);
    printk(KERN_ERR "#########################################################\n");
  }

  // Configuration.
  u32 cfg;
  u8 maker = static_cast<u8>(chip->device_id >> 24);
  if (chip->csi != 0 && gNandConfig[chip->csi]) {
    cfg = gNandConfig[chip->csi];
    srvtnand_ctrl_write(BCHP_NAND_CONFIG, cfg);
    if (matched && decodes_id(row)) cfg = decode_id(chip, row, cfg, fifth);
  } else {
    cfg = srvtnand_ctrl_read(BCHP_NAND_CONFIG);
    if (maker == 0x01) {
      u8 third = static_cast<u8>(chip->device_id >> 8);
      if (third == 1 || third == 3) chip->spansion = 1;
      cfg |= 3u << 28;
      srvtnand_ctrl_write(BCHP_NAND_CONFIG, cfg);
    } else if (matched) {
      if (decodes_id(row)) cfg = decode_id(chip, row, cfg, fifth);
      // The address bytes follow the geometry the configuration now holds.
      chip->chipSize = (4ull << 20) << (cfg >> 24 & 0xF);
      chip->page_shift = 9 + static_cast<int>((cfg >> 20 & 3) == 1 ? 2 : (cfg >> 20 & 3) == 2 ? 3 : 0);
      cfg = srvtnand_compute_adr_bytes(chip, cfg);
      srvtnand_ctrl_write(BCHP_NAND_CONFIG, cfg);
    } else {
      chip->eccOobSize = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL) & 0x3F;
      printk("Spare Area Size = %dB/512B\n", chip->eccOobSize);
    }
  }
  if (matched && row.eccLevel) {
    chip->reqEccLevel = static_cast<int>(row.eccLevel);
    chip->eccSectorSize = row.sectorSize == 1024 ? 1024 : 512;
    switch (row.eccLevel) {
      case 4: chip->ecclevel = 4; break;
      case 8: chip->ecclevel = 8; break;
      case 12:
      case 24: chip->ecclevel = 12; break;
      case 15: chip->ecclevel = 15; break;
      default: break;
    }
    printk("%s: Ecc level set to %d, sectorSize=%d from ID table\n", "srvtnand_probe", row.eccLevel,
           chip->eccSectorSize);
  }
  srvtnand_decode_config(chip, cfg);
  set_timing(chip, row);
  if (chipSelect != 0) set_acccontrol(chip, chipSelect, matched);
  else if (!matched) take_acc(chip, srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL));

  printk(KERN_INFO "SrvtNAND mfg %x %x %s %dMB on CS%d\n", row.chipId[0], row.chipId[1], row.chipIdStr,
         static_cast<int>(chip->chipSize >> 20), chipSelect);
  {
    u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL), c = srvtnand_ctrl_read(BCHP_NAND_CONFIG);
    u32 t1 = srvtnand_ctrl_read(BCHP_NAND_TIMING_1), t2 = srvtnand_ctrl_read(BCHP_NAND_TIMING_2);
    u32 status;
    srvtnand_wait(mtd, SRVTNAND_FL_READY, &status);
    srvtnand_ctrl_write(BCHP_NAND_CMD_ADDRESS, 0);
    srvtnand_ctrl_write(BCHP_NAND_CMD_EXT_ADDRESS, static_cast<u32>(chipSelect) << 16);
    srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_DEVICE_ID_READ);
    srvtnand_wait(mtd, SRVTNAND_FL_READY, &status);
    printk(KERN_INFO "\nFound NAND on CS%1d: ACC=%08lx, cfg=%08lx, flashId=%08lx, tim1=%08lx, tim2=%08lx\n",
           chipSelect, static_cast<unsigned long>(acc), static_cast<unsigned long>(c),
           static_cast<unsigned long>(srvtnand_ctrl_read(BCHP_NAND_FLASH_DEVICE_ID)), static_cast<unsigned long>(t1),
           static_cast<unsigned long>(t2));
  }

  // Geometry.
  chip->options = row.options | (chip->options & NAND_USE_FLASH_BBT);
  mtd->writesize = chip->pageSize;
  mtd->write_buffer_size = chip->pageSize;
  chip->eccsteps = chip->pageSize / 512;
  mtd->oobsize = chip->eccsteps * chip->eccOobSize;
  mtd->erasesize = chip->blockSize;
  if (ctrl->numchips == 0) ctrl->numchips = 1;
  chip->mtdSize = chip->chipSize;
  mtd->size = chip->chipSize;
  printk(KERN_INFO "SrvtNAND version = 0x%04x %dMB @%08lx\n", srvtnand_ctrl_read(BCHP_NAND_REVISION),
         static_cast<int>(mtd->size >> 20), static_cast<unsigned long>(chip->pbase));

  for (int c = 0; c < ctrl->numchips; ++c) {
    u32 id;
    srvtnand_read_id(mtd, ctrl->chip_selects[c], &id);
    if (id != chip->device_id) {
      printk(KERN_ERR "Device ID for CS[%1d] = %08lx, Device ID for CS[%1d] = %08lx\n", ctrl->chip_selects[0],
             static_cast<unsigned long>(chip->device_id), ctrl->chip_selects[c], static_cast<unsigned long>(id));
      return -EINVAL;
    }
    printk("Found NAND flash on Chip Select %d, chipSize=%dMB, usable size=%dMB, base=%lx\n", ctrl->chip_selects[c],
           static_cast<int>(chip->chipSize >> 20), static_cast<int>(mtd->size >> 20),
           static_cast<unsigned long>(chip->pbase));
  }

  chip->pbase = chip->chipSize <= 0x10000000ull ? static_cast<u32>(0x20000000ull - chip->chipSize) : 0;
  chip->vmlCacheAddress = 0xB0000000u | BCHP_NAND_FLASH_CACHE;
  u32 sel = srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT);
  printk("%s: B4 nand_select = %08x\n", "srvtnand_scan", sel);
  sel = srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT);
  printk("%s: After nand_select = %08x\n", "srvtnand_scan", sel);
  chip->directAccess = !(sel & 1);

  u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
  if (acc & ACC_BIT27) srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc & ~ACC_BIT27);
  if (gAccControl[chip->csi]) printk("ECC level from command line=%d\n", chip->ecclevel);
  else handle_acc_control(chip);

  if (chip->cellinfo || (chip->nop && chip->nop < chip->eccsteps)) {
    acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL) & ~(ACC_PARTIAL_PAGE_EN | ACC_PARTIAL_PAGE_BLK0_EN);
    srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc);
    printk("Corrected for NOP=1: ACC_CONTROL = %08x\n", acc);
  }

  chip->bbt_erase_shift = chip->phys_erase_shift = log2_64(mtd->erasesize);
  chip->page_shift = log2_64(mtd->writesize);
  chip->chip_shift = log2_64(chip->chipSize);
  printk(KERN_INFO "page_shift=%d, bbt_erase_shift=%d, chip_shift=%d, phys_erase_shift=%d\n", chip->page_shift,
         chip->bbt_erase_shift, chip->chip_shift, chip->phys_erase_shift);
  chip->badblockpos = mtd->writesize > 512 ? 0 : 5;
  u32 rev = srvtnand_ctrl_read(BCHP_NAND_REVISION);
  printk(KERN_INFO "Srvt NAND controller version = %x.%x NAND flash size %dMB @%08x\n", rev >> 8 & 0xFF, rev & 0xFF,
         static_cast<int>(mtd->size >> 20), chip->pbase);

  chip->oob_poi = ctrl->buffers + SRVTNAND_PAGE_OOB;
  for (u32 k = 0; k < mtd->oobsize; ++k) chip->oob_poi[k] = 0xff;
  chip->ecclayout = srvtnand_choose_layout(mtd, chip);
  // Without a layout the chip cannot be used with the flash as strapped.
  if (!chip->ecclayout) return -EINVAL;
  printk(KERN_INFO "%s:  mtd->oobsize=%d\n", "srvtnand_scan", mtd->oobsize);
  u32 avail = 0;
  for (int k = 0; k < MTD_MAX_OOBFREE_ENTRIES_LARGE && chip->ecclayout->oobfree[k].length; ++k)
    avail += chip->ecclayout->oobfree[k].length;
  chip->ecclayout->oobavail = avail;
  mtd->oob_available = avail;
  printk(KERN_INFO "%s: oobavail=%d, eccsize=%d, writesize=%d\n", "srvtnand_scan", avail, chip->eccsize,
         mtd->writesize);
  chip->eccbytesPerStep = srvtnand_eccbytes[chip->ecclevel & 0xF];
  printk(KERN_INFO "%s, eccsize=%d, writesize=%d, eccsteps=%d, ecclevel=%d, eccbytes=%d\n", "srvtnand_scan",
         chip->eccsize, mtd->writesize, chip->eccsteps, chip->ecclevel, chip->eccbytesPerStep);
  if (chip->eccsteps * 512 != mtd->writesize) {
    printk(KERN_WARNING "Invalid ecc parameters\n");
    BUG();
  }
  chip->eccbytes = chip->eccsteps * chip->eccbytesPerStep;

  ctrl->state = SRVTNAND_FL_READY;
  chip->pagebuf = -1;
  fill_mtd(mtd, chip);
  srvtnand_clear_ecc_addresses(chip);
  (void)nandCs;
  return chip->scan_bbt(mtd);
}

}  // namespace zelvo
