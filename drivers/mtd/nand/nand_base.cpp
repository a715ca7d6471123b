// The generic NAND core's scan: default bus hooks, identification by ID
// bytes, ONFI parameter page or extended ID, the chip count, and the second
// phase that settles buffers, ECC and the mtd_device.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u8 nand_read_byte(mtd_device* mtd) { return __raw_readb(nand_chip_of(mtd)->read_address); }
u8 nand_read_byte16(mtd_device* mtd) { return static_cast<u8>(__raw_readw(nand_chip_of(mtd)->read_address)); }
u16 nand_read_word(mtd_device* mtd) { return __raw_readw(nand_chip_of(mtd)->read_address); }

void nand_write_buf(mtd_device* mtd, const u8* buf, int len) {
  u32 addr = nand_chip_of(mtd)->write_address;
  for (int i = 0; i < len; ++i) __raw_writeb(buf[i], addr);
}
void nand_read_buf(mtd_device* mtd, u8* buf, int len) {
  u32 addr = nand_chip_of(mtd)->read_address;
  for (int i = 0; i < len; ++i) buf[i] = __raw_readb(addr);
}
void nand_write_buf16(mtd_device* mtd, const u8* buf, int len) {
  u32 addr = nand_chip_of(mtd)->write_address;
  for (int i = 0; i < len / 2; ++i) __raw_writew(static_cast<u16>(buf[2 * i] | buf[2 * i + 1] << 8), addr);
}
void nand_read_buf16(mtd_device* mtd, u8* buf, int len) {
  u32 addr = nand_chip_of(mtd)->read_address;
  for (int i = 0; i < len / 2; ++i) {
    u16 w = __raw_readw(addr);
    buf[2 * i] = static_cast<u8>(w);
    buf[2 * i + 1] = static_cast<u8>(w >> 8);
  }
}

void nand_select_chip(mtd_device* mtd, int chipnr) {
  nand_chip* chip = nand_chip_of(mtd);
  if (chipnr == -1) chip->hw_control(mtd, NAND_CMD_NONE, NAND_CTRL_CHANGE);
  else if (chipnr != 0) BUG();
}

void set_defaults(nand_chip* chip, int busw) {
  if (!chip->chip_delay) chip->chip_delay = 20;
  if (!chip->command) chip->command = nand_command;
  if (!chip->wait) chip->wait = nand_wait;
  if (!chip->select_chip) chip->select_chip = nand_select_chip;
  if (!chip->read_byte) chip->read_byte = busw ? nand_read_byte16 : nand_read_byte;
  if (!chip->read_word) chip->read_word = nand_read_word;
  if (!chip->block_bad) chip->block_bad = nand_block_bad;
  if (!chip->block_markbad) chip->block_markbad = nand_default_block_markbad;
  if (!chip->write_buf) chip->write_buf = busw ? nand_write_buf16 : nand_write_buf;
  if (!chip->read_buf) chip->read_buf = busw ? nand_read_buf16 : nand_read_buf;
  if (!chip->scan_bbt) chip->scan_bbt = nand_default_bbt;
  if (!chip->controller) {
    chip->controller = &chip->default_controller;
    spin_lock_init(&chip->controller->lock);
    __init_waitqueue_head(&chip->controller->wq, "&chip->controller->wq", nullptr);
  }
}

int lowest_bit(u64 v) { return v ? __builtin_ctzll(v) : -1; }

// The ID length: the period of the repeating ID bytes, else up to the last non-zero one.
int id_len(const u8* id, int arrlen) {
  bool zero = true;
  for (int i = 0; i < arrlen; ++i) zero &= !id[i];
  if (zero) return 0;
  for (int period = 1; period < arrlen; ++period) {
    bool repeats = true;
    for (int i = 0; i + period < arrlen && repeats; ++i) repeats = id[i] == id[i + period];
    if (repeats) return period;
  }
  int last = arrlen - 1;
  while (last >= 0 && !id[last]) --last;
  if (last < 0) return 0;
  if (last != arrlen - 1) return last + 1;
  return arrlen;
}

int decode_ext_id(mtd_device* mtd, nand_chip* chip, const u8* id) {
  int len = id_len(id, 8);
  u8 e = id[3];
  chip->cell_info = id[2];
  u32 k = ((e >> 4) & 4) | ((e >> 2) & 3);
  if (len == 6 && id[0] == 0xEC && (chip->cell_info & 0x0C) && id[5]) {
    static const u32 oob[8] = {640, 128, 218, 400, 436, 512, 640, 640};
    mtd->writesize = 2048u << (e & 3);
    mtd->oobsize = oob[k];
    mtd->erasesize = (128u * 1024) << (((e >> 5) & 4) | ((e >> 4) & 3));
    return 0;
  }
  if (len == 6 && id[0] == 0xAD && (chip->cell_info & 0x0C)) {
    static const u32 oob[8] = {128, 224, 448, 64, 32, 16, 640, 640};
    mtd->writesize = 2048u << (e & 3);
    mtd->oobsize = oob[k];
    u32 m = ((e >> 5) & 4) | ((e >> 4) & 3);
    mtd->erasesize = m < 3 ? (128u * 1024) << m : m == 3 ? 768u * 1024 : (64u * 1024) << m;
    return 0;
  }
  mtd->writesize = 1024u << (e & 3);
  mtd->oobsize = (8u << ((e >> 2) & 1)) * (mtd->writesize / 512);
  mtd->erasesize = (64u * 1024) << ((e >> 4) & 3);
  return (e & 0x40) ? NAND_BUSWIDTH_16 : 0;
}

// The ONFI parameter page, when the chip answers "ONFI"; true when taken.
bool detect_onfi(mtd_device* mtd, nand_chip* chip, int* busw) {
  chip->command(mtd, NAND_CMD_READID, 0x20, -1);
  const char sig[] = "ONFI";
  for (int i = 0; i < 4; ++i)
    if (chip->read_byte(mtd) != static_cast<u8>(sig[i])) return false;
  chip->command(mtd, NAND_CMD_PARAM, 0, -1);
  u8* p = chip->onfi_params;
  int i = 0;
  for (; i < 3; ++i) {
    chip->read_buf(mtd, p, 256);
    if (onfi_crc16(0x4F4E, p, 254) == (p[254] | p[255] << 8)) {
      printk(KERN_INFO "ONFI param page %d valid\n", i);
      break;
    }
  }
  if (i == 3) return false;
  u16 rev = static_cast<u16>(p[4] | p[5] << 8);
  if (rev & (1 << 5)) chip->onfi_version = 23;
  else if (rev & (1 << 4)) chip->onfi_version = 22;
  else if (rev & (1 << 3)) chip->onfi_version = 21;
  else if (rev & (1 << 2)) chip->onfi_version = 20;
  else if (rev & (1 << 1)) chip->onfi_version = 10;
  else chip->onfi_version = 0;
  if (!chip->onfi_version) {
    printk(KERN_INFO "%s: unsupported ONFI version: %d\n", "nand_flash_detect_onfi", rev);
    return false;
  }
  sanitize_string(p + 32, 12);
  sanitize_string(p + 44, 20);
  if (!mtd->name) mtd->name = reinterpret_cast<const char*>(p + 44);
  mtd->writesize = static_cast<u32>(p[80] | p[81] << 8 | p[82] << 16 | p[83] << 24);
  u32 pages_per_block = static_cast<u32>(p[92] | p[93] << 8 | p[94] << 16 | p[95] << 24);
  mtd->erasesize = pages_per_block * mtd->writesize;
  mtd->oobsize = static_cast<u32>(p[84] | p[85] << 8);
  u32 blocks_per_lun = static_cast<u32>(p[96] | p[97] << 8 | p[98] << 16 | p[99] << 24);
  chip->chipsize = static_cast<u64>(blocks_per_lun) * mtd->erasesize * p[100];
  *busw = (p[6] & 1) ? NAND_BUSWIDTH_16 : 0;
  printk(KERN_INFO "ONFI flash detected\n");
  return true;
}

const nand_flash_dev* get_flash_type(mtd_device* mtd, nand_chip* chip, int busw, int* maf_id, int* dev_id,
                                     const nand_flash_dev* table, int* err) {
  chip->select_chip(mtd, 0);
  chip->command(mtd, NAND_CMD_RESET, -1, -1);
  chip->command(mtd, NAND_CMD_READID, 0, -1);
  *maf_id = chip->read_byte(mtd);
  *dev_id = chip->read_byte(mtd);
  u8 id[8];
  chip->command(mtd, NAND_CMD_READID, 0, -1);
  for (int i = 0; i < 8; ++i) id[i] = chip->read_byte(mtd);
  if (id[0] != *maf_id || id[1] != *dev_id) {
    printk(KERN_INFO "%s: second ID read did not match %02x,%02x against %02x,%02x\n", "nand_get_flash_type", *maf_id,
           *dev_id, id[0], id[1]);
    *err = -ENODEV;
    return nullptr;
  }
  if (!table) table = nand_flash_ids;
  const nand_flash_dev* type = table;
  for (; type->name; ++type)
    if (*dev_id == type->id) break;
  chip->onfi_version = 0;
  bool onfi = false;
  int found_busw = 0;
  if (!type->name || !type->pagesize) {
    if (chip->options & NAND_BUSWIDTH_16) printk(KERN_ERR "Trying ONFI probe in 16 bits mode, aborting !\n");
    else onfi = detect_onfi(mtd, chip, &found_busw);
  }
  if (!onfi) {
    if (!type->name) {
      *err = -ENODEV;
      return nullptr;
    }
    if (!mtd->name) mtd->name = type->name;
    chip->chipsize = static_cast<u64>(type->chipsize) << 20;
    if (!type->pagesize && chip->decode_geometry) {
      found_busw = chip->decode_geometry(mtd, chip, id);
    } else if (!type->pagesize) {
      found_busw = decode_ext_id(mtd, chip, id);
    } else {
      mtd->erasesize = type->erasesize;
      mtd->writesize = type->pagesize;
      mtd->oobsize = mtd->writesize / 32;
      found_busw = type->options & NAND_BUSWIDTH_16;
      if (*maf_id == 0x01 && id[4] && !id[5] && !id[6] && !id[7] && mtd->writesize == 512)
        mtd->erasesize = (128u * 1024) << ((id[3] & 3) << 1);
    }
    chip->options |= type->options;
    if (*maf_id != 0xEC && !type->pagesize) chip->options &= ~NAND_LP_OPTIONS;
  }
  int maf_idx = 0;
  while (nand_manuf_ids[maf_idx].id && nand_manuf_ids[maf_idx].id != *maf_id) ++maf_idx;
  const char* maker = nand_manuf_ids[maf_idx].name;
  if (chip->options & NAND_BUSWIDTH_AUTO) {
    if (chip->options & NAND_BUSWIDTH_16 & ~static_cast<u32>(found_busw)) printk(KERN_WARNING "WARNING: bus width was set\n");
    chip->options |= static_cast<u32>(found_busw);
    if (found_busw) {
      if (chip->read_byte == nand_read_byte) chip->read_byte = nand_read_byte16;
      if (chip->write_buf == nand_write_buf) chip->write_buf = nand_write_buf16;
      if (chip->read_buf == nand_read_buf) chip->read_buf = nand_read_buf16;
    }
  } else if (static_cast<u32>(found_busw) != (chip->options & NAND_BUSWIDTH_16)) {
    printk(KERN_INFO "NAND device: Manufacturer ID: 0x%02x, Chip ID: 0x%02x (%s %s)\n", *maf_id, *dev_id, maker,
           mtd->name);
    printk(KERN_WARNING "NAND bus width %d instead %d bit\n", (chip->options & NAND_BUSWIDTH_16) ? 16 : 8,
           found_busw ? 16 : 8);
    *err = -EINVAL;
    return nullptr;
  }
  chip->badblock_pos = (mtd->writesize > 512 || (chip->options & NAND_BUSWIDTH_16)) ? 0 : 5;
  u8 cell = chip->cell_info & 0x0C;
  if (cell && (*maf_id == 0xEC || *maf_id == 0xAD)) chip->bbt_options |= NAND_BBT_SCANLASTPAGE;
  else if (!cell && (*maf_id == 0xEC || *maf_id == 0xAD || *maf_id == 0x98 || *maf_id == 0x01 || *maf_id == 0xC2))
    chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;
  else if (mtd->writesize == 2048 && *maf_id == 0x2C) chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;
  chip->page_shift = lowest_bit(mtd->writesize);
  chip->pagemask = static_cast<int>((chip->chipsize >> chip->page_shift) - 1);
  chip->bbt_erase_shift = chip->phys_erase_shift = lowest_bit(mtd->erasesize);
  u32 low = static_cast<u32>(chip->chipsize);
  chip->chip_shift = low ? lowest_bit(low) : 32 + lowest_bit(chip->chipsize >> 32);
  chip->badblockbits = 8;
  chip->erase_cmd = (chip->options & NAND_4PAGE_ARRAY) ? multi_erase_cmd : single_erase_cmd;
  if (mtd->writesize > 512 && chip->command == nand_command) chip->command = nand_command_lp;
  printk(KERN_INFO "NAND device: Manufacturer ID: 0x%02x, Chip ID: 0x%02x (%s %s), %dMiB, page size: %d, OOB size: %d\n",
         *maf_id, *dev_id, maker, chip->onfi_version ? reinterpret_cast<const char*>(chip->onfi_params + 44) : type->name,
         static_cast<int>(chip->chipsize >> 20), mtd->writesize, mtd->oobsize);
  return type;
}


}  // namespace

u16 onfi_crc16(u16 crc, const u8* p, size_t len) {
  while (len--) {
    crc ^= static_cast<u16>(*p++ << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
  }
  return crc;
}

void sanitize_string(u8* s, size_t len) {
  if (!len) return;
  s[len - 1] = 0;
  for (size_t i = 0; i + 1 < len; ++i)
    if (s[i] && (s[i] < 0x20 || s[i] > 0x7F)) s[i] = '?';
  size_t n = strlen(reinterpret_cast<char*>(s));
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n')) s[--n] = 0;
}

int nand_scan_ident(mtd_device* mtd, int maxchips, const nand_flash_dev* table) {
  nand_chip* chip = nand_chip_of(mtd);
  int busw = chip->options & NAND_BUSWIDTH_16;
  set_defaults(chip, busw);
  int maf_id, dev_id, err = 0;
  const nand_flash_dev* type = get_flash_type(mtd, chip, busw, &maf_id, &dev_id, table, &err);
  if (!type) {
    if (!(chip->options & NAND_SCAN_SILENT_NODEV)) printk(KERN_WARNING "No NAND device found\n");
    chip->select_chip(mtd, -1);
    return err;
  }
  chip->select_chip(mtd, -1);
  int i = 1;
  for (; i < maxchips; ++i) {
    chip->select_chip(mtd, i);
    chip->command(mtd, NAND_CMD_RESET, -1, -1);
    chip->command(mtd, NAND_CMD_READID, 0, -1);
    int m = chip->read_byte(mtd), d = chip->read_byte(mtd);
    chip->select_chip(mtd, -1);
    if (m != maf_id || d != dev_id) break;
  }
  if (i > 1) printk(KERN_INFO "%d NAND chips detected\n", i);
  chip->numchips = i;
  mtd->size = static_cast<u64>(i) * chip->chipsize;
  return 0;
}

int nand_scan_tail(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  if ((chip->bbt_options & NAND_BBT_NO_OOB_BBM) && !(chip->bbt_options & NAND_BBT_USE_FLASH)) BUG();
  if (!(chip->options & NAND_OWN_BUFFERS)) {
    chip->buffers = static_cast<nand_page_buffers*>(kmalloc(sizeof(nand_page_buffers), GFP_KERNEL));
    if (!chip->buffers) return -ENOMEM;
  }
  chip->oob_poi = chip->buffers->databuf + mtd->writesize;
  if (!chip->ecc.layout && chip->ecc.mode != NAND_ECC_SOFT_BCH) {
    switch (mtd->oobsize) {
      case 8: chip->ecc.layout = &nand_oob_8; break;
      case 16: chip->ecc.layout = &nand_oob_16; break;
      case 64: chip->ecc.layout = &nand_oob_64; break;
      case 128: chip->ecc.layout = &nand_oob_128; break;
      default:
        // Without a layout the chip cannot be used as configured: the scan fails.
        printk(KERN_WARNING "No oob scheme defined for oobsize %d\n", mtd->oobsize);
        return -EINVAL;
    }
  }
  if (!chip->write_page) chip->write_page = nand_write_page;
  if (!chip->onfi_set_features) chip->onfi_set_features = nand_onfi_set_features;
  if (!chip->onfi_get_features) chip->onfi_get_features = nand_onfi_get_features;
  int ret = nand_setup_ecc(mtd, chip);
  if (ret) return ret;
  u32 avail = 0;
  for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && chip->ecc.layout->oobfree[i].length; ++i)
    avail += chip->ecc.layout->oobfree[i].length;
  chip->ecc.layout->oobavail = avail;
  mtd->oob_available = avail;
  chip->ecc.steps = static_cast<int>(mtd->writesize) / chip->ecc.size;
  if (chip->ecc.steps * chip->ecc.size != static_cast<int>(mtd->writesize)) {
    printk(KERN_WARNING "Invalid ECC parameters\n");
    return -EINVAL;
  }
  chip->ecc.total = chip->ecc.steps * chip->ecc.bytes;
  if (!(chip->options & NAND_NO_SUBPAGE_WRITE) && !(chip->cell_info & 0x0C)) {
    if (chip->ecc.steps == 2) mtd->subpage_shift = 1;
    else if (chip->ecc.steps == 4 || chip->ecc.steps == 8 || chip->ecc.steps == 16) mtd->subpage_shift = 2;
  }
  chip->subpagesize = static_cast<int>(mtd->writesize >> mtd->subpage_shift);
  chip->state = FL_READY;
  chip->cached_page = -1;
  if (chip->ecc.mode == NAND_ECC_SOFT && chip->page_shift >= 10) chip->options |= NAND_SUBPAGE_READ;
  nand_install_operations(mtd, chip);
  if (chip->options & NAND_SKIP_BBTSCAN) return 0;
  return chip->scan_bbt(mtd);
}

int nand_scan(mtd_device* mtd, int maxchips) {
  int ret = nand_scan_ident(mtd, maxchips, nullptr);
  if (!ret) ret = nand_scan_tail(mtd);
  return ret;
}

void nand_release(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  mtd_device_unregister(mtd);
  kfree(chip->bbt);
  chip->bbt = nullptr;
  if (!(chip->options & NAND_OWN_BUFFERS)) kfree(chip->buffers);
  chip->buffers = nullptr;
  if (chip->badblock_pattern && (chip->badblock_pattern->options & NAND_BBT_DYNAMICSTRUCT)) {
    kfree(chip->badblock_pattern);
    chip->badblock_pattern = nullptr;
  }
}

}  // namespace zelvo
