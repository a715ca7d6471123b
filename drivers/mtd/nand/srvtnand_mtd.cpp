// The SoC NAND chip's MTD operations: reads and writes page by page with
// their spare bytes, erase with the bad-block refusal, bad-block test and
// marking, and the reboot hook that hands chip select 0 back to the boot
// firmware.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

u32 oob_per_page(mtd_device* mtd, const mtd_oob_ops* ops) {
  return ops->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
}

u8* page_data(srvtnand_chip* chip) { return chip->ctrl->buffers + SRVTNAND_PAGE_DATA; }

// Spare bytes a page gives or takes from the request's spare offset on: in
// place and raw modes the offset counts spare bytes, so only the rest of the
// spare area is left; never more than the caller's buffer still holds.
u32 oob_chunk(mtd_device* mtd, const mtd_oob_ops* ops, u32 left) {
  u32 per_page = oob_per_page(mtd, ops);
  u32 room = ops->mode == MTD_OPS_AUTO_OOB ? per_page - ops->oob_offset : mtd->oobsize - ops->oob_offset;
  return left < room ? left : room;
}

}  // namespace

u8* srvtnand_transfer_oob(srvtnand_chip* chip, u8* oob, mtd_oob_ops* ops, u32 len) {
  switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
      memcpy(oob, chip->oob_poi + ops->oob_offset, len);
      return oob + len;
    case MTD_OPS_AUTO_OOB: {
      u32 skip = ops->oob_offset;
      for (const nand_oobfree* f = chip->ecclayout->oobfree;
           f < chip->ecclayout->oobfree + MTD_MAX_OOBFREE_ENTRIES_LARGE && f->length && len; ++f) {
        u32 off = f->offset, n = f->length;
        if (skip >= n) {
          skip -= n;
          continue;
        }
        off += skip;
        n -= skip;
        skip = 0;
        if (n > len) n = len;
        memcpy(oob, chip->oob_poi + off, n);
        oob += n;
        len -= n;
      }
      return oob;
    }
  }
  BUG();
}

u8* srvtnand_fill_oob(srvtnand_chip* chip, const u8* oob, mtd_oob_ops* ops, u32 len) {
  switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
      memcpy(chip->oob_poi + ops->oob_offset, oob, len);
      return const_cast<u8*>(oob) + len;
    case MTD_OPS_AUTO_OOB: {
      u32 skip = ops->oob_offset;
      memset(chip->oob_poi + ops->oob_offset, 0xff, chip->mtd->oobsize - ops->oob_offset);
      for (const nand_oobfree* f = chip->ecclayout->oobfree;
           f < chip->ecclayout->oobfree + MTD_MAX_OOBFREE_ENTRIES_LARGE && f->length && len; ++f) {
        u32 off = f->offset, n = f->length;
        if (skip >= n) {
          skip -= n;
          continue;
        }
        off += skip;
        n -= skip;
        skip = 0;
        if (n > len) n = len;
        memcpy(chip->oob_poi + off, oob, n);
        oob += n;
        len -= n;
      }
      return const_cast<u8*>(oob);
    }
  }
  BUG();
}

// Reads go on past an uncorrectable page, so that the caller gets every
// byte it asked for together with -EBADMSG; other errors end the read.
int srvtnand_do_read_ops(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  mtd_ecc_counts before = mtd->ecc_counts;
  chip->oob_poi = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
  u64 page = static_cast<u64>(from) >> chip->page_shift;
  u32 col = static_cast<u32>(from) & (mtd->writesize - 1);
  u32 readlen = ops->length, read = 0;
  u8* buf = ops->data_buffer;
  u8* oob = ops->oob_buffer;
  u32 oob_left = ops->oob_length;
  int ret = 0;
  while (readlen) {
    u32 bytes = readlen < mtd->writesize - col ? readlen : mtd->writesize - col;
    bool whole = bytes == mtd->writesize;
    u8* target = whole ? buf : page_data(chip);
    ret = chip->read_page(mtd, target, chip->oob_poi, page);
    if (ret < 0 && ret != -EBADMSG) break;
    ret = 0;
    if (!whole) memcpy(buf, page_data(chip) + col, bytes);
    buf += bytes;
    if (oob) {
      u32 n = oob_chunk(mtd, ops, oob_left);
      if (ops->mode == MTD_OPS_RAW) buf = srvtnand_transfer_oob(chip, buf, ops, n);
      else oob = srvtnand_transfer_oob(chip, oob, ops, n);
      oob_left -= n;
    }
    read += bytes;
    readlen -= bytes;
    col = 0;
    ++page;
  }
  ops->returned_length = read;
  if (ret) return ret;
  if (mtd->ecc_counts.failed != before.failed) return -EBADMSG;
  if (mtd->ecc_counts.corrected != before.corrected) return -EUCLEAN;
  return 0;
}

int srvtnand_do_write_ops(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  ops->returned_length = 0;
  if ((static_cast<u64>(to) | ops->length) & (mtd->writesize - 1)) {
    printk(KERN_NOTICE "nand_write: Attempt to write not page aligned data\n");
    return -EINVAL;
  }
  if (!ops->length) return 0;
  if (ops->oob_buffer && ops->oob_offset >= oob_per_page(mtd, ops)) return -EINVAL;
  u64 page = static_cast<u64>(to) >> chip->page_shift;
  u64 pages = ops->length >> chip->page_shift;
  if (chip->pagebuf >= static_cast<s64>(page) && chip->pagebuf < static_cast<s64>(page + pages)) chip->pagebuf = -1;
  chip->oob_poi = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
  const u8* buf = ops->data_buffer;
  const u8* oob = ops->oob_buffer;
  u32 written = 0, oob_left = ops->oob_length;
  int ret = 0;
  for (u64 p = page; p < page + pages; ++p) {
    const u8* spare = nullptr;
    if (oob) {
      memset(chip->oob_poi, 0xff, mtd->oobsize);
      u32 n = oob_chunk(mtd, ops, oob_left);
      oob = srvtnand_fill_oob(chip, oob, ops, n);
      oob_left -= n;
      spare = chip->oob_poi;
    }
    ret = chip->write_page(mtd, buf, spare, p);
    if (ret) break;
    buf += mtd->writesize;
    written += mtd->writesize;
  }
  ops->returned_length = written;
  if (oob) ops->oob_returned_length = ops->oob_length;
  return ret;
}

int srvtnand_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (static_cast<u64>(from) + len > mtd->size) return -EINVAL;
  if (!len) return 0;
  srvtnand_get_device(chip, SRVTNAND_FL_READING);
  chip->ops = {};
  chip->ops.mode = MTD_OPS_AUTO_OOB;
  chip->ops.length = len;
  chip->ops.data_buffer = buf;
  int ret = chip->read_ops(mtd, from, &chip->ops);
  *retlen = chip->ops.returned_length;
  srvtnand_release_device(chip);
  return ret;
}

int srvtnand_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (static_cast<u64>(to) + len > mtd->size) {
    printk("Attempt to write beyond end of device\n");
    return -EINVAL;
  }
  if (!len) return 0;
  srvtnand_get_device(chip, SRVTNAND_FL_WRITING);
  chip->ops = {};
  chip->ops.length = len;
  chip->ops.data_buffer = const_cast<u8*>(buf);
  int ret = chip->write_ops(mtd, to, &chip->ops);
  *retlen = chip->ops.returned_length;
  srvtnand_release_device(chip);
  return ret;
}

namespace {

int read_oob_only(mtd_device* mtd, srvtnand_chip* chip, s64 from, mtd_oob_ops* ops) {
  u32 per_page = oob_per_page(mtd, ops);
  if (ops->oob_offset >= per_page) return -EINVAL;
  if (static_cast<u64>(from) >= mtd->size) return -EINVAL;
  u64 page = static_cast<u64>(from) >> chip->page_shift;
  u64 pages_left = (mtd->size >> chip->page_shift) - page;
  if (ops->oob_length > pages_left * per_page - ops->oob_offset) return -EINVAL;
  chip->oob_poi = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
  u32 readlen = ops->oob_length;
  u8* buf = ops->oob_buffer;
  u64 pages = mtd->size >> chip->page_shift;
  while (readlen && page < pages) {
    int ret = chip->read_page_oob(mtd, chip->oob_poi, page);
    if (ret < 0) {
      ops->oob_returned_length = ops->oob_length - readlen;
      return ret;
    }
    u32 n = oob_chunk(mtd, ops, readlen);
    buf = srvtnand_transfer_oob(chip, buf, ops, n);
    readlen -= n;
    ++page;
  }
  ops->oob_returned_length = ops->oob_length - readlen;
  return 0;
}

}  // namespace

int srvtnand_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  ops->returned_length = 0;
  srvtnand_get_device(chip, SRVTNAND_FL_READING);
  int ret;
  if (ops->data_buffer) {
    bool bad_oob = ops->oob_buffer && ops->oob_offset >= oob_per_page(mtd, ops);
    ret = static_cast<u64>(from) + ops->length > mtd->size || bad_oob ? -EINVAL : chip->read_ops(mtd, from, ops);
  } else {
    ret = read_oob_only(mtd, chip, from, ops);
  }
  srvtnand_release_device(chip);
  return ret;
}

int srvtnand_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (static_cast<u64>(to) + ops->length > mtd->size) {
    printk("Attempt to write beyond end of device\n");
    return -EINVAL;
  }
  srvtnand_get_device(chip, SRVTNAND_FL_WRITING);
  int ret;
  if (ops->data_buffer) {
    ret = chip->write_ops(mtd, to, ops);
  } else if (ops->length + ops->oob_offset > mtd->oobsize ||
             static_cast<u64>(ops->oob_length) + ops->oob_offset > oob_per_page(mtd, ops)) {
    // The spare bytes must fit the page's spare area, whatever the caller asks.
    ret = -EINVAL;
  } else {
    u64 page = static_cast<u64>(to) >> chip->page_shift;
    if (chip->pagebuf == static_cast<s64>(page)) chip->pagebuf = -1;
    chip->oob_poi = chip->ctrl->buffers + SRVTNAND_PAGE_OOB;
    memset(chip->oob_poi, 0xff, mtd->oobsize);
    if (ops->oob_buffer) srvtnand_fill_oob(chip, ops->oob_buffer, ops, ops->oob_length);
    ret = chip->write_page_oob(mtd, chip->oob_poi, page);
    if (!ret) ops->oob_returned_length = ops->oob_length;
  }
  srvtnand_release_device(chip);
  return ret;
}

int srvtnand_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  *retlen = 0;
  u64 total = 0;
  for (unsigned long i = 0; i < count; ++i) total += vecs[i].length;
  if (static_cast<u64>(to) + total > mtd->size || ((static_cast<u64>(to) | total) & (mtd->writesize - 1)))
    return -EINVAL;
  srvtnand_get_device(chip, SRVTNAND_FL_WRITING);
  u8* bounce = static_cast<u8*>(vmalloc(mtd->writesize));
  if (!bounce) {
    printk(KERN_ERR "%s: vmalloc failed\n", "srvtnand_writev");
    srvtnand_release_device(chip);
    return -ENOMEM;
  }
  u64 page = static_cast<u64>(to) >> chip->page_shift;
  u32 filled = 0, written = 0;
  int ret = 0;
  for (unsigned long i = 0; i < count && !ret; ++i) {
    const u8* p = static_cast<const u8*>(vecs[i].base);
    u32 left = vecs[i].length;
    while (left && !ret) {
      if (!filled && left >= mtd->writesize) {
        ret = chip->write_page(mtd, p, nullptr, page);
        if (ret) break;
        ++page;
        p += mtd->writesize;
        left -= mtd->writesize;
        written += mtd->writesize;
        continue;
      }
      u32 n = mtd->writesize - filled < left ? mtd->writesize - filled : left;
      memcpy(bounce + filled, p, n);
      filled += n;
      p += n;
      left -= n;
      if (filled == mtd->writesize) {
        ret = chip->write_page(mtd, bounce, nullptr, page);
        if (ret) break;
        ++page;
        filled = 0;
        written += mtd->writesize;
      }
    }
  }
  if (ret) printk("%s: srvtnand_write_page failed, ret=%d\n", "srvtnand_writev", ret);
  srvtnand_release_device(chip);
  vfree(bounce);
  *retlen = written;
  return ret;
}

int srvtnand_erase(mtd_device* mtd, mtd_erase_request* instr) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  srvtnand_get_device(chip, SRVTNAND_FL_ERASING);
  int ret = srvtnand_erase_bbt(mtd, instr, 0);
  srvtnand_release_device(chip);
  return ret;
}

int srvtnand_erase_bbt(mtd_device* mtd, mtd_erase_request* instr, int allowbbt) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 block_size = 1ull << chip->erase_shift;
  if (instr->address & (block_size - 1)) {
    printk("%s: Unaligned address\n", "srvtnand_erase_bbt");
    return -EINVAL;
  }
  if (instr->length & (block_size - 1)) return -EINVAL;
  if (instr->address + instr->length > mtd->size) {
    printk(KERN_WARNING "%s: Erase past end of device, instr_addr=%016llx, instr->len=%08x, mtd->size=%16llx\n",
           "srvtnand_erase_bbt", ull(instr->address), static_cast<u32>(instr->length), ull(mtd->size));
    return -EINVAL;
  }
  instr->fail_address = MTD_FAIL_ADDR_UNKNOWN;
  srvtnand_clear_ecc_addresses(chip);
  instr->state = MTD_ERASING;
  for (u64 addr = instr->address; addr < instr->address + instr->length; addr += block_size) {
    if (srvtnand_block_checkbad(mtd, static_cast<s64>(addr), 0, allowbbt)) {
      printk(KERN_ERR "%s: attempt to erase a bad block at addr 0x%08x\n", "srvtnand_erase_bbt",
             static_cast<u32>(addr));
      continue;
    }
    chip->ctrl_writeAddr(chip, addr, 0);
    chip->ctrl_write(BCHP_NAND_CMD_START, OP_BLOCK_ERASE);
    int failed;
    if (!chip->ctrl_write_is_complete(mtd, &failed)) failed = 1;
    if (failed && !allowbbt) {
      printk(KERN_ERR "srvtnand_erase: Failed erase, block %d, flash status=%08x\n",
             static_cast<int>(addr >> chip->erase_shift), static_cast<u32>(failed));
      instr->state = MTD_ERASE_FAILED;
      instr->fail_address = addr;
      printk(KERN_WARNING "%s: Marking bad block @%08x\n", "srvtnand_erase_bbt", static_cast<u32>(addr));
      chip->block_markbad(mtd, static_cast<s64>(addr));
      return -EIO;
    }
  }
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int srvtnand_block_checkbad(mtd_device* mtd, s64 ofs, int getchip, int allowbbt) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (getchip) srvtnand_get_device(chip, SRVTNAND_FL_READING);
  int ret = chip->isbad_bbt ? chip->isbad_bbt(mtd, ofs, allowbbt) : srvtnand_isbad_raw(mtd, ofs);
  if (getchip) srvtnand_release_device(chip);
  return ret;
}

int srvtnand_block_isbad(mtd_device* mtd, s64 ofs) {
  if (static_cast<u64>(ofs) > mtd->size) return -EINVAL;
  return srvtnand_block_checkbad(mtd, ofs, 1, 0);
}

int srvtnand_block_markbad(mtd_device* mtd, s64 ofs) {
  if (static_cast<u64>(ofs) > mtd->size) return -EINVAL;
  int ret = srvtnand_block_isbad(mtd, ofs);
  if (ret) return ret > 0 ? 0 : ret;
  return srvtnand_chip_of(mtd)->block_markbad(mtd, ofs);
}

int srvtnand_default_block_markbad(mtd_device* mtd, s64 ofs) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 offset = static_cast<u64>(ofs) & ~static_cast<u64>(chip->page_mask);
  u32 block = static_cast<u32>(offset >> chip->erase_shift);
  u64 first = (static_cast<u64>(block) << chip->erase_shift) >> chip->page_shift;
  u64 pages_per_block = 1ull << (chip->erase_shift - chip->page_shift);
  u64 pages[2];
  if (!chip->cellinfo) {
    printk(KERN_INFO "Mark SLC flash as bad at offset %0llx, badblockpos=%d\n", ull(offset), chip->badblockpos);
    pages[0] = first;
    pages[1] = first + 1;
  } else {
    printk(KERN_INFO "Mark MLC flash as bad at offset %0llx\n", ull(offset));
    pages[0] = first + pages_per_block - 1;
    pages[1] = first + pages_per_block - 2;
  }
  if (chip->bbt) chip->bbt[block >> 2] |= static_cast<u8>(1u << ((block & 3) * 2));
  static u8 marker[640];
  memset(marker, 0xff, sizeof(marker));
  marker[chip->badblockpos] = 0;
  int ret = 0;
  for (u64 page : pages) {
    ret = chip->write_page_oob(mtd, marker, page);
    if (ret) printk(KERN_INFO "Mark bad page %d failed with retval=%d\n", static_cast<int>(page), ret);
  }
  srvtnand_update_bbt(mtd, static_cast<s64>(offset));
  mtd->ecc_counts.bad_blocks++;
  return ret;
}

void srvtnand_prepare_reboot_priv(mtd_device* mtd) {
  if (!mtd) return;
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  srvtnand_get_device(chip, SRVTNAND_FL_SHUTDOWN);
  if (chip->ctrl->chip_selects[0] == 0) {
    u32 sel = srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT);
    srvtnand_ctrl_write(BCHP_NAND_CS_NAND_SELECT, (sel | 1u) & ~(1u << 30));
    u32 ext = srvtnand_ctrl_read(BCHP_NAND_CMD_EXT_ADDRESS);
    srvtnand_ctrl_write(BCHP_NAND_CMD_EXT_ADDRESS, ext & ~(7u << 16));
  }
}

}  // namespace zelvo
