// The SoC NAND driver's bad-block table: two bits per block in memory, a
// main and a mirror table in a reserved area at the end of the device, the
// factory-marker scan that builds the first table, and the maintenance
// commands of "srvtnand.cmd" around the build.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 scan_ff_pattern[] = {0xff, 0xff};

constexpr u32 TABLE_OPTIONS = NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | NAND_BBT_VERSION | 2;

bbt_descr bbt_main_descr = {TABLE_OPTIONS, {}, 9, 13, {}, 4, 4, 0, bbt_pattern};
bbt_descr bbt_mirror_descr = {TABLE_OPTIONS, {}, 9, 13, {}, 4, 4, 0, mirror_pattern};
bbt_descr bbt_slc_bch4_main_descr = {TABLE_OPTIONS, {}, 1, 6, {}, 4, 8, 0, bbt_pattern};
bbt_descr bbt_slc_bch4_mirror_descr = {TABLE_OPTIONS, {}, 1, 6, {}, 4, 8, 0, mirror_pattern};
bbt_descr bbt_bch4_main_descr = {TABLE_OPTIONS, {}, 1, 5, {}, 4, 8, 0, bbt_pattern};
bbt_descr bbt_bch4_mirror_descr = {TABLE_OPTIONS, {}, 1, 5, {}, 4, 8, 0, mirror_pattern};
bbt_descr bbt_bch8_16_main_descr = {TABLE_OPTIONS | 0x80000000u, {}, 0, 4, {}, 4, 8, 0, bbt_pattern};
bbt_descr bbt_bch8_16_mirror_descr = {TABLE_OPTIONS | 0x80000000u, {}, 0, 4, {}, 4, 8, 0, mirror_pattern};

bbt_descr smallpage_flashbased = {NAND_BBT_SCAN2NDPAGE, {}, 5, 0, {}, 1, 0, 0, scan_ff_pattern};
bbt_descr largepage_flashbased = {NAND_BBT_SCAN2NDPAGE, {}, 0, 0, {}, 2, 0, 0, scan_ff_pattern};
bbt_descr bch4_flashbased = {NAND_BBT_SCAN2NDPAGE, {}, 0, 0, {}, 1, 0, 0, scan_ff_pattern};

// The pattern and version of these descriptors go into the layout's free bytes.
bool in_free_bytes(const bbt_descr* d) { return d->options & 0x80000000u; }

u32 blocks_of(mtd_device* mtd, srvtnand_chip* chip) { return static_cast<u32>(mtd->size >> chip->bbt_erase_shift); }

bbt_descr* desc_copy(const bbt_descr* d) {
  auto* copy = static_cast<bbt_descr*>(kmalloc(sizeof(bbt_descr), GFP_KERNEL));
  if (!copy) {
    printk(KERN_ERR "%s: Cannot allocate memory for BBT descriptor\n", "srvtnand_bbt_desc_init");
    return nullptr;
  }
  *copy = *d;
  return copy;
}

// n bytes of the layout's free spare bytes, from free byte `from` on.
void free_bytes_get(const nand_ecclayout* l, const u8* oob, u32 from, u8* out, u32 n) {
  for (int k = 0; k < MTD_MAX_OOBFREE_ENTRIES_LARGE && l->oobfree[k].length && n; ++k)
    for (u32 j = 0; j < l->oobfree[k].length && n; ++j) {
      if (from) {
        --from;
        continue;
      }
      *out++ = oob[l->oobfree[k].offset + j];
      --n;
    }
}

void free_bytes_put(const nand_ecclayout* l, u8* oob, const u8* in, u32 n) {
  for (int k = 0; k < MTD_MAX_OOBFREE_ENTRIES_LARGE && l->oobfree[k].length && n; ++k)
    for (u32 j = 0; j < l->oobfree[k].length && n; ++j, --n) oob[l->oobfree[k].offset + j] = *in++;
}

void zero_status_words(srvtnand_chip* chip) {
  chip->ctrl_write(BCHP_NAND_ECC_CORR_ADDR, 0);
  chip->ctrl_write(BCHP_NAND_ECC_UNC_ADDR, 0);
}

// Reads a page with its spare bytes behind it into buf; 0 or an error.
int read_page_raw(mtd_device* mtd, s64 offs, u8* buf) {
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_RAW;
  ops.length = mtd->writesize;
  ops.oob_length = mtd->oobsize;
  ops.data_buffer = buf;
  ops.oob_buffer = buf + mtd->writesize;
  int ret = mtd->read_oob(mtd, offs, &ops);
  return ret == -EUCLEAN ? 0 : ret;
}

bool matches(mtd_device* mtd, srvtnand_chip* chip, const u8* buf, const bbt_descr* td, u8* version) {
  if (in_free_bytes(td)) {
    u8 marker[8] = {};
    free_bytes_get(chip->ecclayout, buf + mtd->writesize, 0, marker, static_cast<u32>(td->len) + 1);
    if (memcmp(marker, td->pattern, static_cast<size_t>(td->len))) return false;
    *version = marker[td->len];
    return true;
  }
  if (check_pattern(buf, static_cast<int>(mtd->writesize + mtd->oobsize), static_cast<int>(mtd->writesize), td))
    return false;
  *version = buf[mtd->writesize + static_cast<u32>(td->veroffs)];
  return true;
}

void search_bbt(mtd_device* mtd, srvtnand_chip* chip, u8* buf, bbt_descr* td) {
  int last = static_cast<int>(blocks_of(mtd, chip)) - 1;
  int dir = (td->options & NAND_BBT_LASTBLOCK) ? -1 : 1;
  int block = dir < 0 ? last : 0;
  td->version[0] = 0;
  td->pages[0] = -1;
  for (int i = 0; i < td->maxblocks && block >= 0 && block <= last; ++i, block += dir) {
    s64 offs = static_cast<s64>(block) << chip->bbt_erase_shift;
    int ret = read_page_raw(mtd, offs, buf);
    if (ret && ret != -EBADMSG) continue;
    u8 version;
    if (ret || !matches(mtd, chip, buf, td, &version)) continue;
    td->pages[0] = static_cast<int>(offs >> chip->page_shift);
    if (td->options & NAND_BBT_VERSION) td->version[0] = version;
    break;
  }
  int cs = chip->ctrl->chip_selects[chip->csi];
  if (td->pages[0] >= 0)
    printk(KERN_DEBUG "Bad block table %c%c%c%c found at page %08lx, version 0x%02X for chip on CS%d\n",
           td->pattern[0], td->pattern[1], td->pattern[2], td->pattern[3], static_cast<unsigned long>(td->pages[0]),
           td->version[0], cs);
  else
    printk(KERN_WARNING "Bad block table %c%c%c%c not found for chip on CS%d\n", td->pattern[0], td->pattern[1],
           td->pattern[2], td->pattern[3], cs);
}

struct decode_ctx {
  mtd_device* mtd;
  srvtnand_chip* chip;
};

void report_entry(void* p, u32 block, u8 code) {
  auto* ctx = static_cast<decode_ctx*>(p);
  u32 offs = block << ctx->chip->bbt_erase_shift;
  if (code == BBT_BLOCK_RESERVED) {
    printk(KERN_DEBUG "nand_read_bbt: Reserved block at 0x%08x\n", offs);
    ctx->mtd->ecc_counts.bbt_blocks++;
  } else {
    printk(KERN_DEBUG "nand_read_bbt: Bad block at 0x%08x\n", offs);
    ctx->mtd->ecc_counts.bad_blocks++;
  }
}

// Reads a table into memory; stops at the first error, keeping what was read.
int read_bbt(mtd_device* mtd, srvtnand_chip* chip, u8* buf, const bbt_descr* td) {
  zero_status_words(chip);
  u32 blocks = blocks_of(mtd, chip);
  u32 total = blocks / 4;
  s64 from = static_cast<s64>(td->pages[0]) << chip->page_shift;
  u32 done = 0;
  while (done < total) {
    u32 len = total - done < mtd->erasesize ? total - done : mtd->erasesize;
    u32 got = 0;
    int ret = mtd->read(mtd, from + done, len, &got, buf);
    // A corrected read is a good read.
    if (ret < 0 && ret != -EUCLEAN) {
      if (got == len) printk(KERN_ERR "%s: ECC error %d while reading bad block table\n", "srvtnand_read_bbt", ret);
      else printk(KERN_INFO "srvtnand_bbt: Error reading bad block table\n");
      return ret;
    }
    decode_ctx ctx = {mtd, chip};
    bbt_decode(buf, len, 2, len * 4, done * 4, td->reserved_block_code, chip->bbt,
               static_cast<u32>(mtd->size >> (chip->bbt_erase_shift + 2)), report_entry, &ctx);
    done += len;
  }
  return 0;
}

// The marker pages of a block: the first n going up, or on multi-level
// cells the last and the ones before it.
u32 marker_pages(srvtnand_chip* chip, const bbt_descr* bd) {
  if (!(bd->options & NAND_BBT_SCAN2NDPAGE)) return 1;
  return (chip->options & NAND_SCAN_BI_3BYTES) ? 3 : 2;
}

u64 marker_page(srvtnand_chip* chip, u64 first_page, u32 i) {
  if (!chip->cellinfo) return first_page + i;
  u64 per_block = 1ull << (chip->erase_shift - chip->page_shift);
  return first_page + per_block - 1 - i;
}

// Reads a page's spare bytes in place mode, retried with the read ECC off.
int read_marker_oob(mtd_device* mtd, srvtnand_chip* chip, u64 page, u8* oob) {
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_PLACE_OOB;
  ops.oob_length = mtd->oobsize;
  ops.oob_buffer = oob;
  s64 offs = static_cast<s64>(page << chip->page_shift);
  int ret = mtd->read_oob(mtd, offs, &ops);
  if (ret == -EBADMSG || ret == -EIO || ret == -ETIMEDOUT) {
    u32 acc = srvtnand_disable_read_ecc(chip->ctrl->chip_selects[chip->csi]);
    ret = mtd->read_oob(mtd, offs, &ops);
    srvtnand_restore_ecc(chip->ctrl->chip_selects[chip->csi], acc);
  }
  return ret == -EUCLEAN ? 0 : ret;
}

bool marker_good(const u8* oob, const bbt_descr* bd) {
  return memcmp(oob + bd->offs, bd->pattern, static_cast<size_t>(bd->len)) == 0;
}

int create_bbt(mtd_device* mtd, srvtnand_chip* chip, u8* buf, bbt_descr* bd) {
  printk(KERN_INFO "Scanning device for bad blocks, options=%08x\n", bd->options);
  u32 n = marker_pages(chip, bd);
  u32 blocks = blocks_of(mtd, chip);
  for (u32 b = 0; b < blocks; ++b) {
    u64 first = (static_cast<u64>(b) << chip->bbt_erase_shift) >> chip->page_shift;
    bool bad = false;
    for (u32 i = 0; i < n && !bad; ++i) {
      int ret = read_marker_oob(mtd, chip, marker_page(chip, first, i), buf);
      if (ret) {
        bad = ret == -EBADMSG || ret == -EIO;
        if (!bad) break;
        continue;
      }
      bad = !marker_good(buf, bd);
    }
    if (bad) {
      bbt_or(chip->bbt, b, BBT_BLOCK_FACTORY_BAD);
      printk(KERN_WARNING "Bad eraseblock %d at 0x%08x\n", b, b << chip->bbt_erase_shift);
      mtd->ecc_counts.bad_blocks++;
    }
  }
  return 0;
}

int write_bbt(mtd_device* mtd, srvtnand_chip* chip, u8* buf, bbt_descr* td, bbt_descr* md) {
  u32 blocks = blocks_of(mtd, chip);
  int last = static_cast<int>(blocks) - 1;
  int dir = (td->options & NAND_BBT_LASTBLOCK) ? -1 : 1;
  int md_block = md && md->pages[0] >= 0 ? md->pages[0] >> (chip->bbt_erase_shift - chip->page_shift) : -1;
  int failed_block = -1;
  u32 len = (blocks / 4 + mtd->writesize - 1) & ~(mtd->writesize - 1);
  u32 pages = len / mtd->writesize;
  int tries = 0;
  int candidate = dir < 0 ? last : 0;
  for (;;) {
    int block;
    if (td->pages[0] >= 0 && failed_block < 0) {
      block = td->pages[0] >> (chip->bbt_erase_shift - chip->page_shift);
    } else {
      block = -1;
      for (; tries < td->maxblocks && candidate >= 0 && candidate <= last; ++tries, candidate += dir) {
        u8 code = bbt_get(chip->bbt, static_cast<u32>(candidate));
        if (code == BBT_BLOCK_WORN || code == BBT_BLOCK_FACTORY_BAD || candidate == md_block ||
            candidate == failed_block)
          continue;
        block = candidate;
        ++tries;
        candidate += dir;
        break;
      }
      if (block < 0) {
        printk(KERN_ERR "No space left to write bad block table %c%c%c%c\n", td->pattern[0], td->pattern[1],
               td->pattern[2], td->pattern[3]);
        srvtnand_post_mortem_dump(mtd, static_cast<u64>(last) << chip->bbt_erase_shift);
        return -ENOSPC;
      }
    }
    u8* oob = buf + len;
    memset(buf, 0xff, len + pages * mtd->oobsize);
    if (in_free_bytes(td)) {
      u8 marker[8];
      memcpy(marker, td->pattern, static_cast<size_t>(td->len));
      marker[td->len] = td->version[0];
      free_bytes_put(chip->ecclayout, oob, marker, static_cast<u32>(td->len) + 1);
    } else {
      memcpy(oob + td->offs, td->pattern, static_cast<size_t>(td->len));
      if (td->options & NAND_BBT_VERSION) oob[td->veroffs] = td->version[0];
    }
    for (u32 b = 0; b < blocks; ++b) {
      u8 code = bbt_get(chip->bbt, b);
      u8 clear = code == BBT_BLOCK_WORN ? 1 : code == BBT_BLOCK_FACTORY_BAD ? 3 : 0;
      buf[b / 4] &= static_cast<u8>(~(clear << ((b % 4) * 2)));
    }
    s64 offs = static_cast<s64>(block) << chip->bbt_erase_shift;
    mtd_erase_request erase = {};
    erase.target = mtd;
    erase.address = static_cast<u64>(offs);
    erase.length = mtd->erasesize;
    int ret = chip->erase_bbt(mtd, &erase, 1);
    if (ret < 0) {
      printk(KERN_ERR "srvtnand_bbt: Error during block erase at %0llx: %d\n", ull(static_cast<u64>(offs)), ret);
      failed_block = block;
      continue;
    }
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.length = len;
    ops.oob_length = mtd->oobsize;
    ops.data_buffer = buf;
    ops.oob_buffer = oob;
    ret = chip->write_ops(mtd, offs, &ops);
    if (ret < 0) {
      printk(KERN_INFO "write_bbt returns flash status error at %0llx, skipping and retrying...\n",
             ull(static_cast<u64>(offs)));
      failed_block = block;
      continue;
    }
    td->pages[0] = static_cast<int>(offs >> chip->page_shift);
    printk(KERN_DEBUG "Bad block table written to 0x%08x, version 0x%02X\n", static_cast<u32>(offs), td->version[0]);
    return 0;
  }
}

void mark_bbt_region(mtd_device* mtd, srvtnand_chip* chip, const bbt_descr* td) {
  u32 blocks = blocks_of(mtd, chip);
  for (int i = 0; i < td->maxblocks && static_cast<u32>(i) < blocks; ++i) {
    u32 b = (td->options & NAND_BBT_LASTBLOCK) ? blocks - 1 - static_cast<u32>(i) : static_cast<u32>(i);
    bbt_or(chip->bbt, b, BBT_BLOCK_RESERVED);
  }
}

int write_tables(mtd_device* mtd, srvtnand_chip* chip, u8* buf, bool td_write, bool md_write) {
  bbt_descr* td = chip->bbt_td;
  bbt_descr* md = chip->bbt_md;
  if (td_write && (td->options & NAND_BBT_WRITE)) {
    int ret = write_bbt(mtd, chip, buf, td, md);
    if (ret < 0) return ret;
  }
  if (md && md_write && (md->options & NAND_BBT_WRITE)) {
    int ret = write_bbt(mtd, chip, buf, md, td);
    if (ret < 0) return ret;
  }
  return 0;
}

}  // namespace

int srvtnand_scan_bbt(mtd_device* mtd, bbt_descr* bd) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u32 len = static_cast<u32>(mtd->size >> (chip->bbt_erase_shift + 2));
  chip->bbt = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
  if (!chip->bbt) {
    printk(KERN_ERR "srvtnand_scan_bbt: Out of memory, bbt_erase_shift=%d, len=%d\n", chip->bbt_erase_shift, len);
    return -ENOMEM;
  }
  bbt_descr* td = chip->bbt_td;
  bbt_descr* md = chip->bbt_md;
  if (!td) {
    bd->options &= ~NAND_BBT_SCANEMPTY;
    int ret = create_bbt(mtd, chip, chip->ctrl->buffers + SRVTNAND_PAGE_DATA, bd);
    if (ret) {
      printk(KERN_ERR "srvtnand_bbt: Can't scan flash and build the RAM-based BBT\n");
      kfree(chip->bbt);
      chip->bbt = nullptr;
    }
    return ret;
  }
  u32 buf_len = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
  u8* buf = static_cast<u8*>(vmalloc(buf_len));
  if (!buf) {
    printk(KERN_ERR "%s: Out of memory 2, bbt_erase_shift=%d, len=%dx\n", "srvtnand_scan_bbt", chip->bbt_erase_shift,
           len);
    kfree(chip->bbt);
    chip->bbt = nullptr;
    return -ENOMEM;
  }
  search_bbt(mtd, chip, buf, td);
  if (md) search_bbt(mtd, chip, buf, md);
  if (td->version[0] == 0xff) td->version[0] = 0;
  if (md && md->version[0] == 0xff) md->version[0] = 0;

  bool td_found = td->pages[0] >= 0, md_found = md && md->pages[0] >= 0;
  bool write_td = false, write_md = false;
  auto create = [&] {
    create_bbt(mtd, chip, buf, bd);
    td->version[0] = 1;
    if (md) md->version[0] = 1;
  };
  if (!md) {
    if (!td_found && (td->options & NAND_BBT_CREATE)) {
      create();
      write_td = true;
    } else if (td_found) {
      read_bbt(mtd, chip, buf, td);
    }
  } else if (!td_found && !md_found) {
    if (td->options & NAND_BBT_CREATE) {
      create();
      write_td = write_md = true;
    }
  } else if (!td_found) {
    td->version[0] = md->version[0];
    read_bbt(mtd, chip, buf, md);
    write_td = true;
  } else if (!md_found) {
    md->version[0] = td->version[0];
    read_bbt(mtd, chip, buf, td);
    write_md = true;
  } else if (td->version[0] == md->version[0]) {
    if (td->options & NAND_BBT_VERSION) {
      read_bbt(mtd, chip, buf, td);
    } else if (read_bbt(mtd, chip, buf, td) < 0) {
      memset(chip->bbt, 0, len);
      read_bbt(mtd, chip, buf, md);
    } else {
      read_bbt(mtd, chip, buf, md);
    }
  } else if (static_cast<s8>(td->version[0] - md->version[0]) > 0) {
    md->version[0] = td->version[0];
    read_bbt(mtd, chip, buf, td);
    write_md = true;
  } else {
    td->version[0] = md->version[0];
    read_bbt(mtd, chip, buf, md);
    write_td = true;
  }
  int ret = write_tables(mtd, chip, buf, write_td, write_md);
  mark_bbt_region(mtd, chip, td);
  if (md) mark_bbt_region(mtd, chip, md);
  vfree(buf);
  return ret;
}

int srvtnand_update_bbt(mtd_device* mtd, s64) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (!chip->bbt || !chip->bbt_td) return -EINVAL;
  u32 buf_len = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
  u8* buf = static_cast<u8*>(vmalloc(buf_len));
  if (!buf) {
    printk(KERN_ERR "srvtnand_update_bbt: Out of memory\n");
    return -ENOMEM;
  }
  auto bump = [](u8 v) -> u8 { return v >= 0xFE ? 1 : static_cast<u8>(v + 1); };
  chip->bbt_td->version[0] = bump(chip->bbt_td->version[0]);
  if (chip->bbt_md) chip->bbt_md->version[0] = bump(chip->bbt_md->version[0]);
  int ret = write_tables(mtd, chip, buf, true, true);
  vfree(buf);
  return ret;
}

int srvtnand_isbad_bbt(mtd_device* mtd, s64 offs, int allowbbt) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u32 block = static_cast<u32>(static_cast<u64>(offs) >> chip->bbt_erase_shift);
  return bbt_code_is_bad(bbt_get(chip->bbt, block), allowbbt);
}

int srvtnand_isbad_raw(mtd_device* mtd, s64 offs) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  const bbt_descr* bd = chip->badblock_pattern ? chip->badblock_pattern : &bch4_flashbased;
  printk("-->%s(offs=%llx", "srvtnand_isbad_raw", ull(static_cast<u64>(offs)));
  u32 n = marker_pages(chip, bd);
  u64 page = static_cast<u64>(offs) >> chip->page_shift;
  u64 first = page & ~((1ull << (chip->erase_shift - chip->page_shift)) - 1);
  u8* oob = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
  for (u32 i = 0; i < n; ++i) {
    u64 p = chip->cellinfo ? marker_page(chip, first, i) : page + i;
    int ret = chip->read_page_oob(mtd, oob, p);
    if (ret < 0) {
      printk(KERN_DEBUG "srvtnand_read_pageoob returns %d for page %0llx\n", ret, ull(p));
      continue;
    }
    if (!marker_good(oob, bd)) return 1;
  }
  return 0;
}

void srvtnand_displayBBT(mtd_device* mtd) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  printk(KERN_INFO "----- Contents of BBT -----\n");
  for (u64 offs = 0; offs < mtd->size - chip->bbtSize; offs += mtd->erasesize)
    if (srvtnand_isbad_bbt(mtd, static_cast<s64>(offs), 1)) printk(KERN_INFO "Bad block at %0llx\n", ull(offs));
  printk(KERN_INFO "----- END Contents of BBT -----\n");
}

namespace {

void clear_table_area(mtd_device* mtd, srvtnand_chip* chip) {
  u64 start = mtd->size - chip->bbtSize, end = mtd->size - mtd->erasesize;
  printk("%s: gClearBBT=clearbbt, start=%0llx, end=%0llx", "srvtnand_preprocessKernelArg", ull(start), ull(end));
  printk("Erasing flash from %016llx to %016llx", ull(start), ull(end));
  chip->ctrl_write(BCHP_NAND_ECC_CORR_ADDR, 0);
  chip->ctrl_write(BCHP_NAND_ECC_UNC_ADDR, 0);
  for (u64 b = start; b <= end; b += mtd->erasesize) {
    chip->ctrl_writeAddr(chip, b, 0);
    chip->ctrl_write(BCHP_NAND_CMD_START, OP_BLOCK_ERASE);
    int failed;
    if (!chip->ctrl_write_is_complete(mtd, &failed) || failed) {
      printk(KERN_WARNING "%s: Erase failure, marking bad block @%016llx\n", "srvtnand_preprocessKernelArg", ull(b));
      chip->block_markbad(mtd, static_cast<s64>(b));
    }
  }
}

bool in_boot_window(srvtnand_chip* chip, u64 offs) {
  u64 bus = chip->pbase + offs;
  if (chip->directAccess) return bus < 0x300000;
  return bus >= 0x1FC00000 && bus < 0x1FF00000;
}

bool markers_good(mtd_device* mtd, srvtnand_chip* chip, u64 offs) {
  u32 n = marker_pages(chip, chip->badblock_pattern);
  u64 first = offs >> chip->page_shift;
  u8* oob = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
  for (u32 i = 0; i < n; ++i) {
    u64 p = marker_page(chip, first, i);
    int ret = read_marker_oob(mtd, chip, p, oob);
    if (ret < 0) {
      printk(KERN_DEBUG "srvtnand_read_pageoob returns %d for page %0llx\n", ret, ull(p));
      continue;
    }
    if (!marker_good(oob, chip->badblock_pattern)) {
      if (gClearBBT == SRVTNAND_CMD_RESCAN) printk(KERN_INFO "Found bad block at offset %0llx\n", ull(p << chip->page_shift));
      return false;
    }
  }
  return true;
}

void postprocess(mtd_device* mtd, srvtnand_chip* chip) {
  int cmd = gClearBBT;
  if (cmd == SRVTNAND_CMD_RESCAN || cmd == SRVTNAND_CMD_ERASE || cmd == SRVTNAND_CMD_ERASEALL) {
    if (cmd == SRVTNAND_CMD_RESCAN) printk("rescanning .... ");
    for (u64 offs = 0; offs < mtd->size - chip->bbtSize; offs += mtd->erasesize) {
      if (cmd == SRVTNAND_CMD_ERASE && chip->ctrl->chip_selects[chip->csi] == 0 && in_boot_window(chip, offs)) continue;
      if (mtd->block_isbad(mtd, static_cast<s64>(offs)) > 0) continue;
      if (!markers_good(mtd, chip, offs)) {
        if (cmd == SRVTNAND_CMD_RESCAN) {
          printk(KERN_INFO "%s: Marking bad block @%0llx\n", "srvtnand_postprocessKernelArg", ull(offs));
          chip->block_markbad(mtd, static_cast<s64>(offs));
        } else {
          printk(KERN_INFO "Skipping Bad Block at %0llx\n", ull(offs));
        }
        continue;
      }
      if (cmd == SRVTNAND_CMD_RESCAN) continue;
      chip->ctrl_writeAddr(chip, offs, 0);
      chip->ctrl_write(BCHP_NAND_CMD_START, OP_BLOCK_ERASE);
      int failed;
      if (!chip->ctrl_write_is_complete(mtd, &failed) || failed) {
        printk(KERN_INFO "%s: Marking bad block @%0llx\n", "srvtnand_postprocessKernelArg", ull(offs));
        chip->block_markbad(mtd, static_cast<s64>(offs));
      }
    }
    srvtnand_displayBBT(mtd);
  } else if (cmd == SRVTNAND_CMD_SHOWBBT || cmd == SRVTNAND_CMD_CLEARBBT) {
    srvtnand_displayBBT(mtd);
  }
}

}  // namespace

int srvtnand_default_bbt(mtd_device* mtd) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  printk("-->%s\n", "srvtnand_default_bbt");
  const bbt_descr *main = nullptr, *mirror = nullptr, *pattern = nullptr;
  const char* name = nullptr;
  int level = chip->ecclevel;
  bool small = mtd->writesize <= 512;
  if (level == SRVTNAND_ECC_HAMMING) {
    main = &bbt_main_descr, mirror = &bbt_mirror_descr, name = "bbt_main_descr";
    pattern = small ? &smallpage_flashbased : &largepage_flashbased;
  } else if (chip->cellinfo && level == SRVTNAND_ECC_BCH_8 && chip->eccOobSize == 16) {
    main = &bbt_bch8_16_main_descr, mirror = &bbt_bch8_16_mirror_descr, name = "bbt_bch8_16_main_descr";
    pattern = &bch4_flashbased;
  } else if (chip->cellinfo) {
    main = &bbt_bch4_main_descr, mirror = &bbt_bch4_mirror_descr, name = "bbt_bch4_main_descr";
    pattern = &bch4_flashbased;
  } else if (level == SRVTNAND_ECC_BCH_4) {
    main = &bbt_slc_bch4_main_descr, mirror = &bbt_slc_bch4_mirror_descr, name = "bbt_slc_bch4_main_descr";
    pattern = small ? &smallpage_flashbased : &bch4_flashbased;
  } else if (level == SRVTNAND_ECC_BCH_8 && chip->eccOobSize == 16) {
    main = &bbt_bch8_16_main_descr, mirror = &bbt_bch8_16_mirror_descr, name = "bbt_bch8_16_main_descr";
    pattern = &bch4_flashbased;
  } else if (level >= 8 && level <= 14 && chip->eccOobSize > 16) {
    main = &bbt_slc_bch4_main_descr, mirror = &bbt_slc_bch4_mirror_descr, name = "bbt_slc_bch4_main_descr";
    pattern = &bch4_flashbased;
  } else {
    // Without a table no partition may be registered: the scan fails.
    printk(KERN_ERR "***** %s: Unsupported ECC level %d\n", "srvtnand_default_bbt", level);
    return -EINVAL;
  }
  if (!chip->bbt_td) {
    chip->bbt_td = desc_copy(main);
    chip->bbt_md = desc_copy(mirror);
    if (!chip->bbt_td || !chip->bbt_md) {
      kfree(chip->bbt_td);
      kfree(chip->bbt_md);
      chip->bbt_td = chip->bbt_md = nullptr;
      return -ENOMEM;
    }
  }
  if (!chip->badblock_pattern) chip->badblock_pattern = const_cast<bbt_descr*>(pattern);
  printk("%s: bbt_td = %s\n", "srvtnand_default_bbt", name);

  // A large device with big blocks keeps room for at least eight.
  if (mtd->size <= 0x20000000ull) {
    chip->bbt_td->maxblocks = chip->bbt_md->maxblocks = static_cast<int>((1u << 20) / mtd->erasesize);
  } else if (mtd->erasesize == 512 * 1024 || mtd->erasesize >= 1024 * 1024) {
    int m = chip->bbt_td->maxblocks > 8 ? chip->bbt_td->maxblocks : 8;
    chip->bbt_td->maxblocks = chip->bbt_md->maxblocks = m;
  } else {
    chip->bbt_md->maxblocks = chip->bbt_td->maxblocks;
  }
  chip->bbtSize = mtd->erasesize * static_cast<u32>(chip->bbt_td->maxblocks);

  if (gClearBBT == SRVTNAND_CMD_CLEARBBT) clear_table_area(mtd, chip);
  int ret = srvtnand_scan_bbt(mtd, chip->badblock_pattern);
  // Without an in-memory table the markers keep answering.
  chip->isbad_bbt = chip->bbt ? srvtnand_isbad_bbt : nullptr;
  if (gClearBBT && chip->bbt) postprocess(mtd, chip);
  return ret;
}

}  // namespace zelvo
