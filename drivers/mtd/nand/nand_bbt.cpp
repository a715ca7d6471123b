// The generic NAND core's bad-block tables: two bits per block in memory,
// optionally a main and a mirror table on the flash found by their
// patterns and versions, and the factory-marker scan that builds the first.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 agand_pattern[] = {0x1C, 0x71, 0xC7, 0x1C, 0x71, 0xC7};

constexpr u32 DEFAULT_OPTIONS =
    NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | 2 | NAND_BBT_VERSION | NAND_BBT_PERCHIP;

bbt_descr bbt_main_descr = {DEFAULT_OPTIONS, {}, 8, 12, {}, 4, 4, 0, bbt_pattern};
bbt_descr bbt_mirror_descr = {DEFAULT_OPTIONS, {}, 8, 12, {}, 4, 4, 0, mirror_pattern};
bbt_descr bbt_main_no_oob_descr = {DEFAULT_OPTIONS | NAND_BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0, bbt_pattern};
bbt_descr bbt_mirror_no_oob_descr = {DEFAULT_OPTIONS | NAND_BBT_NO_OOB, {}, 0, 4, {}, 4, 4, 0, mirror_pattern};
bbt_descr agand_flashbased = {NAND_BBT_SCANEMPTY | NAND_BBT_SCANALLPAGES, {}, 32, 0, {}, 6, 0, 0, agand_pattern};
const u8 scan_ff_pattern[] = {0xff, 0xff};

int bits_of(const bbt_descr* td) { return static_cast<int>(td->options & NAND_BBT_NRBITS_MSK); }

u32 blocks_per(mtd_device* mtd, nand_chip* chip, const bbt_descr* td) {
  u64 size = (td->options & NAND_BBT_PERCHIP) ? chip->chipsize : mtd->size;
  return static_cast<u32>(size >> chip->bbt_erase_shift);
}

int chips_of(nand_chip* chip, const bbt_descr* td) { return (td->options & NAND_BBT_PERCHIP) ? chip->numchips : 1; }

// Reads a page's data and spare bytes into buf (place mode).
int read_page_oob(mtd_device* mtd, s64 offs, u8* buf, u32 len) {
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_PLACE_OOB;
  ops.length = len;
  ops.data_buffer = buf;
  ops.oob_length = mtd->oobsize;
  ops.oob_buffer = buf + mtd->writesize;
  return mtd_read_oob(mtd, offs, &ops);
}

int read_bbt(mtd_device* mtd, nand_chip* chip, u8* buf, int page, u32 num, const bbt_descr* td, u32 first_block) {
  int bits = bits_of(td);
  u32 total = (num * static_cast<u32>(bits) + 7) / 8;
  s64 from = static_cast<s64>(page) << chip->page_shift;
  u32 marker = (td->options & NAND_BBT_NO_OOB) ? static_cast<u32>(td->len) + ((td->options & NAND_BBT_VERSION) ? 1 : 0) : 0;
  from += marker;
  u32 done = 0;
  int result = 0;
  u32 bbt_len = static_cast<u32>(mtd->size >> (chip->bbt_erase_shift + 2));
  while (done < total) {
    u32 len = total - done;
    u32 room = mtd->erasesize - (done ? 0 : marker);
    if (len > room) len = room;
    u32 got = 0;
    int res = mtd_read(mtd, from + done, len, &got, buf);
    u64 at = static_cast<u64>(from + done) & ~static_cast<u64>(mtd->writesize);
    if (res == -EBADMSG) {
      printk(KERN_INFO "nand_bbt: ECC error in BBT at 0x%012llx\n", static_cast<unsigned long long>(at));
      return res;
    }
    if (res == -EUCLEAN) {
      printk(KERN_INFO "nand_bbt: corrected error in BBT at 0x%012llx\n", static_cast<unsigned long long>(at));
      result = -EUCLEAN;
    } else if (res < 0) {
      printk(KERN_INFO "nand_bbt: error reading BBT\n");
      return res;
    }
    struct ctx_t {
      mtd_device* mtd;
      nand_chip* chip;
    } ctx = {mtd, chip};
    bbt_decode(buf, len, static_cast<u32>(bits), len * 8 / static_cast<u32>(bits), first_block + done * 8 / static_cast<u32>(bits),
               td->reserved_block_code, chip->bbt, bbt_len,
               [](void* p, u32 block, u8 code) {
                 auto* c = static_cast<ctx_t*>(p);
                 unsigned long long offs = static_cast<unsigned long long>(block) << c->chip->bbt_erase_shift;
                 if (code == BBT_BLOCK_RESERVED) {
                   printk(KERN_INFO "nand_read_bbt: reserved block at 0x%012llx\n", offs);
                   c->mtd->ecc_counts.bbt_blocks++;
                 } else {
                   printk(KERN_INFO "nand_read_bbt: bad block at 0x%012llx\n", offs);
                   c->mtd->ecc_counts.bad_blocks++;
                 }
               },
               &ctx);
    done += len;
  }
  return result;
}

int read_abs_bbt(mtd_device* mtd, nand_chip* chip, u8* buf, bbt_descr* td, int chipnr) {
  u32 blocks = blocks_per(mtd, chip, td);
  return read_bbt(mtd, chip, buf, td->pages[chipnr], blocks, td, static_cast<u32>(chipnr) * blocks);
}

int create_bbt(mtd_device* mtd, nand_chip* chip, u8* buf, bbt_descr* bd, int chipnr) {
  printk(KERN_INFO "Scanning device for bad blocks\n");
  int numpages = (bd->options & NAND_BBT_SCANALLPAGES) ? 1 << (chip->bbt_erase_shift - chip->page_shift)
                 : (bd->options & NAND_BBT_SCAN2NDPAGE) ? 2 : 1;
  u32 numblocks, startblock = 0;
  if (chipnr == -1) {
    numblocks = static_cast<u32>(mtd->size >> chip->bbt_erase_shift);
  } else {
    if (chipnr >= chip->numchips) {
      printk(KERN_WARNING "create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr + 1, chip->numchips);
      return -EINVAL;
    }
    numblocks = static_cast<u32>(chip->chipsize >> chip->bbt_erase_shift);
    startblock = static_cast<u32>(chipnr) * numblocks;
    numblocks += startblock;
  }
  if (bd->options & NAND_BBT_NO_OOB) BUG();
  for (u32 b = startblock; b < numblocks; ++b) {
    s64 from = static_cast<s64>(b) << chip->bbt_erase_shift;
    if (chip->bbt_options & NAND_BBT_SCANLASTPAGE) from += mtd->erasesize - static_cast<u32>(numpages) * mtd->writesize;
    bool bad = false;
    for (int j = 0; j < numpages && !bad; ++j) {
      s64 at = from + static_cast<s64>(j) * mtd->writesize;
      int ret;
      if (bd->options & NAND_BBT_SCANALLPAGES) {
        ret = read_page_oob(mtd, at, buf, mtd->writesize);
        if (ret < 0 && ret != -EBADMSG && ret != -EUCLEAN) return ret;
        bad = check_pattern(buf, static_cast<int>(mtd->writesize + mtd->oobsize), static_cast<int>(mtd->writesize), bd);
      } else {
        mtd_oob_ops ops = {};
        ops.mode = MTD_OPS_PLACE_OOB;
        ops.oob_length = mtd->oobsize;
        ops.oob_buffer = buf;
        ret = mtd_read_oob(mtd, at, &ops);
        if (ret < 0 && ret != -EBADMSG && ret != -EUCLEAN) return ret;
        bad = memcmp(buf + bd->offs, bd->pattern, static_cast<size_t>(bd->len)) != 0;
      }
    }
    if (bad) {
      bbt_or(chip->bbt, b, BBT_BLOCK_FACTORY_BAD);
      printk(KERN_WARNING "Bad eraseblock %d at 0x%012llx\n", b, static_cast<unsigned long long>(from));
      mtd->ecc_counts.bad_blocks++;
    }
  }
  return 0;
}

void search_bbt(mtd_device* mtd, nand_chip* chip, u8* buf, bbt_descr* td) {
  int startblock = 0, dir = 1;
  u32 bbtblocks = blocks_per(mtd, chip, td);
  int chips = chips_of(chip, td);
  if (td->options & NAND_BBT_LASTBLOCK) {
    startblock = static_cast<int>(bbtblocks) - 1;
    dir = -1;
  }
  for (int i = 0; i < chips; ++i) {
    td->version[i] = 0;
    td->pages[i] = -1;
    for (int b = 0; b < td->maxblocks; ++b) {
      int block = startblock + dir * b;
      if (block < 0 || static_cast<u32>(block) >= bbtblocks) break;
      s64 offs = (static_cast<s64>(block) + static_cast<s64>(i) * bbtblocks) << chip->bbt_erase_shift;
      bool no_oob = td->options & NAND_BBT_NO_OOB;
      u32 len = no_oob ? static_cast<u32>(td->len) + 1 : mtd->writesize;
      int ret = no_oob ? 0 : read_page_oob(mtd, offs, buf, len);
      if (no_oob) {
        u32 got;
        ret = mtd_read(mtd, offs, len, &got, buf);
      }
      if (ret < 0 && ret != -EUCLEAN) continue;
      if (check_pattern(buf, static_cast<int>(mtd->writesize + mtd->oobsize), static_cast<int>(mtd->writesize), td))
        continue;
      td->pages[i] = static_cast<int>(offs >> chip->page_shift);
      if (td->options & NAND_BBT_VERSION)
        td->version[i] = buf[no_oob ? static_cast<u32>(td->veroffs) : mtd->writesize + static_cast<u32>(td->veroffs)];
      break;
    }
  }
  for (int i = 0; i < chips; ++i) {
    if (td->pages[i] == -1) printk(KERN_WARNING "Bad block table not found for chip %d\n", i);
    else printk(KERN_INFO "Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
  }
}

int write_bbt(mtd_device* mtd, nand_chip* chip, u8* buf, bbt_descr* td, bbt_descr* md, int chipsel) {
  int bits = bits_of(td);
  u8 rcode = td->reserved_block_code ? static_cast<u8>(td->reserved_block_code) : 0xff;
  u32 numblocks = blocks_per(mtd, chip, td);
  int nrchips = (td->options & NAND_BBT_PERCHIP) ? chip->numchips : 1;
  int chip0 = chipsel == -1 ? 0 : chipsel;
  if (chipsel != -1) nrchips = chipsel + 1;
  int sft, sftmsk;
  u8 msk[4];
  u8 r = rcode == 0xff ? 0 : static_cast<u8>(~rcode & ((1 << bits) - 1));
  switch (bits) {
    case 1: sft = 3, sftmsk = 7, msk[0] = 0, msk[1] = 1, msk[2] = r, msk[3] = 1; break;
    case 2: sft = 2, sftmsk = 6, msk[0] = 0, msk[1] = 1, msk[2] = r, msk[3] = 3; break;
    case 4: sft = 1, sftmsk = 4, msk[0] = 0, msk[1] = 0x0C, msk[2] = r, msk[3] = 0x0F; break;
    case 8: sft = 0, sftmsk = 0, msk[0] = 0, msk[1] = 0x0F, msk[2] = r, msk[3] = 0xFF; break;
    default: return -EINVAL;
  }
  for (int c = chip0; c < nrchips; ++c) {
    int page;
    if (td->pages[c] != -1) {
      page = td->pages[c];
    } else {
      int startblock = (td->options & NAND_BBT_LASTBLOCK) ? static_cast<int>(numblocks) * (c + 1) - 1
                                                          : static_cast<int>(numblocks) * c;
      int dir = (td->options & NAND_BBT_LASTBLOCK) ? -1 : 1;
      int found = -1;
      for (int i = 0; i < td->maxblocks; ++i) {
        int block = startblock + dir * i;
        u8 code = bbt_get(chip->bbt, static_cast<u32>(block));
        if (code == BBT_BLOCK_WORN || code == BBT_BLOCK_FACTORY_BAD) continue;
        int p = block << (chip->bbt_erase_shift - chip->page_shift);
        if (md && md->pages[c] == p) continue;
        found = p;
        break;
      }
      if (found < 0) {
        printk(KERN_ERR "No space left to write bad block table\n");
        return -ENOSPC;
      }
      page = found;
    }
    s64 to = static_cast<s64>(page) << chip->page_shift;
    bool no_oob = td->options & NAND_BBT_NO_OOB;
    u32 ooboffs = 0;
    u32 len;
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    u8* table;
    if (td->options & NAND_BBT_SAVECONTENT) {
      // Keep the rest of the block: read it and its spare areas first.
      to &= ~static_cast<s64>(mtd->erasesize - 1);
      len = mtd->erasesize;
      u32 got;
      int res = mtd_read(mtd, to, len, &got, buf);
      if (res < 0) {
        if (got != len) {
          printk(KERN_INFO "nand_bbt: error reading block for writing the bad block table\n");
          return res;
        }
        printk(KERN_WARNING "nand_bbt: ECC error while reading block for writing bad block table\n");
      }
      ops.oob_length = (len >> chip->page_shift) * mtd->oobsize;
      ops.oob_buffer = buf + len;
      res = mtd_read_oob(mtd, to + mtd->writesize, &ops);
      if (res < 0 || ops.oob_returned_length != ops.oob_length) {
        printk(KERN_WARNING "nand_bbt: error while writing bad block table %d\n", res);
        return res < 0 ? res : -EIO;
      }
      u32 pageoffs = static_cast<u32>((static_cast<s64>(page) << chip->page_shift) - to);
      table = buf + pageoffs;
      memset(table, 0xff, numblocks >> sft);
      ooboffs = len + (pageoffs >> chip->page_shift) * mtd->oobsize;
    } else if (no_oob) {
      u32 extra = static_cast<u32>(td->len) + ((td->options & NAND_BBT_VERSION) ? 1 : 0);
      len = ((numblocks >> sft) + extra + mtd->writesize - 1) & ~(mtd->writesize - 1);
      memset(buf, 0xff, len);
      memcpy(buf, td->pattern, static_cast<size_t>(td->len));
      table = buf + extra;
    } else {
      len = ((numblocks >> sft) + mtd->writesize - 1) & ~(mtd->writesize - 1);
      memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
      ooboffs = len;
      memcpy(buf + ooboffs + td->offs, td->pattern, static_cast<size_t>(td->len));
      table = buf;
    }
    if (td->options & NAND_BBT_VERSION) buf[no_oob ? static_cast<u32>(td->veroffs) : ooboffs + static_cast<u32>(td->veroffs)] = td->version[c];
    for (u32 i = 0; i < numblocks; ++i) {
      u8 code = bbt_get(chip->bbt, static_cast<u32>(c) * numblocks + i);
      int sftcnt = static_cast<int>((i << (3 - sft)) & static_cast<u32>(sftmsk));
      table[i >> sft] &= static_cast<u8>(~(msk[code] << sftcnt));
    }
    mtd_erase_request einfo = {};
    einfo.target = mtd;
    einfo.address = static_cast<u64>(to);
    einfo.length = 1ull << chip->bbt_erase_shift;
    int res = nand_erase_nand(mtd, &einfo, 1);
    if (res >= 0) {
      ops.length = len;
      ops.oob_offset = 0;
      ops.data_buffer = buf;
      ops.oob_length = no_oob ? 0 : mtd->oobsize;
      ops.oob_buffer = no_oob ? nullptr : buf + ooboffs;
      if (!mtd->write_oob) res = -EOPNOTSUPP;
      else if (!(mtd->flags & MTD_WRITEABLE)) res = -EROFS;
      else res = mtd->write_oob(mtd, to, &ops);
    }
    if (res < 0) {
      printk(KERN_WARNING "nand_bbt: error while writing bad block table %d\n", res);
      return res;
    }
    printk(KERN_INFO "Bad block table written to 0x%012llx, version 0x%02X\n", static_cast<unsigned long long>(to),
           td->version[c]);
    td->pages[c] = page;
  }
  return 0;
}

void mark_bbt_region(mtd_device* mtd, nand_chip* chip, bbt_descr* td) {
  u32 nrblocks = blocks_per(mtd, chip, td);
  int chips = chips_of(chip, td);
  for (int i = 0; i < chips; ++i) {
    bool fixed = (td->options & NAND_BBT_ABSPAGE) || !(td->options & NAND_BBT_WRITE);
    if (fixed) {
      if (td->pages[i] == -1) continue;
      u32 block = static_cast<u32>(td->pages[i] >> (chip->bbt_erase_shift - chip->page_shift));
      u8 old = bbt_get(chip->bbt, block);
      bbt_or(chip->bbt, block, BBT_BLOCK_RESERVED);
      if (old != BBT_BLOCK_RESERVED && old != BBT_BLOCK_FACTORY_BAD && td->reserved_block_code)
        nand_update_bbt(mtd, static_cast<s64>(block) << chip->bbt_erase_shift);
      continue;
    }
    u32 block = (td->options & NAND_BBT_LASTBLOCK) ? (i + 1) * nrblocks - static_cast<u32>(td->maxblocks) : i * nrblocks;
    bool update = false;
    u32 last = block;
    for (int j = 0; j < td->maxblocks; ++j, ++block) {
      u8 old = bbt_get(chip->bbt, block);
      bbt_or(chip->bbt, block, BBT_BLOCK_RESERVED);
      if (old == BBT_BLOCK_GOOD || old == BBT_BLOCK_WORN) update = true;
      last = block;
    }
    if (update && td->reserved_block_code) nand_update_bbt(mtd, static_cast<s64>(last) << chip->bbt_erase_shift);
  }
}

void verify_bbt_descr(mtd_device* mtd, nand_chip* chip, const bbt_descr* bd) {
  if (!bd) return;
  if ((chip->bbt_options & NAND_BBT_NO_OOB) && !(chip->bbt_options & NAND_BBT_USE_FLASH)) BUG();
  u32 bits = bd->options & NAND_BBT_NRBITS_MSK;
  if (!bits) BUG();
  if (bd->options & NAND_BBT_NO_OOB) {
    if (!(chip->bbt_options & NAND_BBT_USE_FLASH) || !(chip->bbt_options & NAND_BBT_NO_OOB) || bd->offs ||
        ((bd->options & NAND_BBT_VERSION) && bd->veroffs != bd->len) || (bd->options & NAND_BBT_SAVECONTENT))
      BUG();
  }
  u64 blocks = ((bd->options & NAND_BBT_PERCHIP) ? chip->chipsize : mtd->size) >> chip->bbt_erase_shift;
  u64 table = blocks * bits / 8;
  if (bd->options & NAND_BBT_NO_OOB) table += static_cast<u64>(bd->len) + 1;
  if (table > mtd->erasesize) BUG();
}

}  // namespace

int nand_scan_bbt(mtd_device* mtd, bbt_descr* bd) {
  nand_chip* chip = nand_chip_of(mtd);
  u32 len = static_cast<u32>(mtd->size >> (chip->bbt_erase_shift + 2));
  chip->bbt = static_cast<u8*>(kzalloc(len ? len : 1, GFP_KERNEL));
  if (!chip->bbt) return -ENOMEM;
  bbt_descr* td = chip->bbt_td;
  bbt_descr* md = chip->bbt_md;
  if (!td) {
    bd->options &= ~NAND_BBT_SCANEMPTY;
    int ret = create_bbt(mtd, chip, chip->buffers->databuf, bd, -1);
    if (ret) {
      printk(KERN_ERR "nand_bbt: can't scan flash and build the RAM-based BBT\n");
      kfree(chip->bbt);
      chip->bbt = nullptr;
    }
    return ret;
  }
  verify_bbt_descr(mtd, chip, td);
  verify_bbt_descr(mtd, chip, md);
  u32 buf_len = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
  u8* buf = static_cast<u8*>(vmalloc(buf_len));
  if (!buf) {
    kfree(chip->bbt);
    chip->bbt = nullptr;
    return -ENOMEM;
  }
  if (td->options & NAND_BBT_ABSPAGE) {
    bbt_descr* both[] = {td, md};
    for (bbt_descr* d : both) {
      if (!d || !(d->options & NAND_BBT_VERSION)) continue;
      read_page_oob(mtd, static_cast<s64>(d->pages[0]) << chip->page_shift, buf, mtd->writesize);
      d->version[0] = buf[mtd->writesize + static_cast<u32>(d->veroffs)];
      printk(KERN_INFO "Bad block table at page %d, version 0x%02X\n", d->pages[0], d->version[0]);
    }
  } else {
    search_bbt(mtd, chip, buf, td);
    if (md) search_bbt(mtd, chip, buf, md);
  }
  int chips = chips_of(chip, td);
  int res = 0;
  for (int i = 0; i < chips; ++i) {
    int chipsel = (td->options & NAND_BBT_PERCHIP) ? i : -1;
    bool writeops_td = false, writeops_md = false;
    bbt_descr* rd = nullptr;
    bbt_descr* rd2 = nullptr;
    for (;;) {
      writeops_td = writeops_md = false;
      rd = rd2 = nullptr;
      bool create = false;
      if (md) {
        if (td->pages[i] == -1 && md->pages[i] == -1) {
          create = true;
          writeops_td = writeops_md = true;
        } else if (td->pages[i] == -1) {
          rd = md;
          writeops_td = true;
        } else if (md->pages[i] == -1) {
          rd = td;
          writeops_md = true;
        } else if (td->version[i] == md->version[i]) {
          rd = td;
          if (!(td->options & NAND_BBT_VERSION)) rd2 = md;
        } else if (static_cast<s8>(td->version[i] - md->version[i]) > 0) {
          rd = td;
          writeops_md = true;
        } else {
          rd = md;
          writeops_td = true;
        }
      } else if (td->pages[i] == -1) {
        create = true;
        writeops_td = true;
      } else {
        rd = td;
      }
      if (create) {
        if (!(td->options & NAND_BBT_CREATE)) break;
        if (!(chip->bbt_options & NAND_BBT_CREATE_EMPTY)) create_bbt(mtd, chip, buf, bd, chipsel);
        td->version[i] = 1;
        if (md) md->version[i] = 1;
      }
      bool again = false;
      bbt_descr* reads[] = {rd, rd2};
      for (bbt_descr* d : reads) {
        if (!d) continue;
        int r = read_abs_bbt(mtd, chip, buf, d, i);
        if (r == -EBADMSG) {
          // An unreadable copy is dropped; the chip is decided again without it.
          d->pages[i] = -1;
          d->version[i] = 0;
          again = true;
          break;
        }
        if (r == -EUCLEAN) writeops_td = writeops_md = true;
      }
      if (!again) break;
    }
    if (md) {
      u8 v = td->version[i] > md->version[i] ? td->version[i] : md->version[i];
      td->version[i] = md->version[i] = v;
    }
    if (writeops_td && (td->options & NAND_BBT_WRITE)) {
      res = write_bbt(mtd, chip, buf, td, md, chipsel);
      if (res < 0) break;
    }
    if (md && writeops_md && (md->options & NAND_BBT_WRITE)) {
      res = write_bbt(mtd, chip, buf, md, td, chipsel);
      if (res < 0) break;
    }
  }
  mark_bbt_region(mtd, chip, td);
  if (md) mark_bbt_region(mtd, chip, md);
  vfree(buf);
  return res;
}

int nand_update_bbt(mtd_device* mtd, s64 offs) {
  nand_chip* chip = nand_chip_of(mtd);
  bbt_descr* td = chip->bbt_td;
  bbt_descr* md = chip->bbt_md;
  if (!chip->bbt || !td) return -EINVAL;
  u32 buf_len = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
  u8* buf = static_cast<u8*>(vmalloc(buf_len));
  if (!buf) return -ENOMEM;
  int chipnr = 0, chipsel = -1;
  if (td->options & NAND_BBT_PERCHIP) {
    chipnr = static_cast<int>(static_cast<u64>(offs) >> chip->chip_shift);
    chipsel = chipnr;
  }
  td->version[chipnr]++;
  if (md) md->version[chipnr]++;
  int res = 0;
  if (td->options & NAND_BBT_WRITE) res = write_bbt(mtd, chip, buf, td, md, chipsel);
  if (res >= 0 && md && (md->options & NAND_BBT_WRITE)) res = write_bbt(mtd, chip, buf, md, td, chipsel);
  vfree(buf);
  return res;
}

int nand_isbad_bbt(mtd_device* mtd, s64 offs, int allowbbt) {
  nand_chip* chip = nand_chip_of(mtd);
  u32 block = static_cast<u32>(static_cast<u64>(offs) >> chip->bbt_erase_shift);
  return bbt_code_is_bad(bbt_get(chip->bbt, block), allowbbt);
}

int nand_default_bbt(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  if (chip->options & NAND_IS_AND) {
    if (!chip->bbt_td) {
      chip->bbt_td = &bbt_main_descr;
      chip->bbt_md = &bbt_mirror_descr;
    }
    chip->bbt_options |= NAND_BBT_USE_FLASH;
    return nand_scan_bbt(mtd, &agand_flashbased);
  }
  if (chip->bbt_options & NAND_BBT_USE_FLASH) {
    if (!chip->bbt_td) {
      bool no_oob = chip->bbt_options & NAND_BBT_NO_OOB;
      chip->bbt_td = no_oob ? &bbt_main_no_oob_descr : &bbt_main_descr;
      chip->bbt_md = no_oob ? &bbt_mirror_no_oob_descr : &bbt_mirror_descr;
    }
  } else {
    chip->bbt_td = chip->bbt_md = nullptr;
  }
  if (!chip->badblock_pattern) {
    auto* bd = static_cast<bbt_descr*>(kzalloc(sizeof(bbt_descr), GFP_KERNEL));
    // Without a marker descriptor no table can be built.
    if (!bd) return -ENOMEM;
    bd->options = (chip->bbt_options & ~NAND_BBT_NO_OOB) | NAND_BBT_DYNAMICSTRUCT;
    bd->offs = chip->badblock_pos;
    bd->len = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
    bd->pattern = scan_ff_pattern;
    chip->badblock_pattern = bd;
  }
  return nand_scan_bbt(mtd, chip->badblock_pattern);
}

nand_ecclayout nand_oob_8 = {3, {0, 1, 2}, 0, {{3, 2}, {6, 2}}};
nand_ecclayout nand_oob_16 = {6, {0, 1, 2, 3, 6, 7}, 0, {{8, 8}}};
nand_ecclayout nand_oob_64 = {24, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63},
                              0, {{2, 38}}};
nand_ecclayout nand_oob_128 = {48,
                               {80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,
                                96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127},
                               0,
                               {{2, 78}}};

}  // namespace zelvo
