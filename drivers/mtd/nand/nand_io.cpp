// The generic NAND core's MTD operations: the read and write loops with the
// page cache, spare-area reads and writes in their three modes, erase with
// the table refresh, bad-block test and marking, locking, the ONFI features,
// power management and the panic write.
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 usable_oob(mtd_device* mtd, const mtd_oob_ops* ops) {
  return ops->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
}

// Spare bytes one page gives from the request's spare offset on: no more than
// the spare area holds past that offset, nor than the caller still wants.
u32 oob_chunk(mtd_device* mtd, const mtd_oob_ops* ops, u32 left) {
  u32 usable = usable_oob(mtd, ops);
  u32 room = ops->oob_offset < usable ? usable - ops->oob_offset : 0;
  return left < room ? left : room;
}

// Walks the free ranges for n bytes after skipping ops->oob_offset free bytes.
template <typename Copy> void walk_free(nand_chip* chip, const mtd_oob_ops* ops, u32 n, Copy copy) {
  u32 skip = ops->oob_offset;
  const nand_oobfree* f = chip->ecc.layout->oobfree;
  for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && f[i].length && n; ++i) {
    u32 off = f[i].offset, len = f[i].length;
    if (skip) {
      if (skip >= len) {
        skip -= len;
        continue;
      }
      off += skip;
      len -= skip;
      skip = 0;
    }
    u32 bytes = n < len ? n : len;
    copy(off, bytes);
    n -= bytes;
  }
}

u8* transfer_oob(nand_chip* chip, u8* oob, const mtd_oob_ops* ops, u32 n) {
  if (ops->mode == MTD_OPS_AUTO_OOB) {
    walk_free(chip, ops, n, [&](u32 off, u32 bytes) {
      memcpy(oob, chip->oob_poi + off, bytes);
      oob += bytes;
    });
    return oob;
  }
  memcpy(oob, chip->oob_poi + ops->oob_offset, n);
  return oob + n;
}

const u8* fill_oob(mtd_device* mtd, nand_chip* chip, const u8* oob, const mtd_oob_ops* ops, u32 n) {
  memset(chip->oob_poi, 0xff, mtd->oobsize);
  if (ops->mode == MTD_OPS_AUTO_OOB) {
    walk_free(chip, ops, n, [&](u32 off, u32 bytes) {
      memcpy(chip->oob_poi + off, oob, bytes);
      oob += bytes;
    });
    return oob;
  }
  memcpy(chip->oob_poi + ops->oob_offset, oob, n);
  return oob + n;
}

void need_readrdy(mtd_device* mtd, nand_chip* chip) {
  if (!(chip->options & NAND_NEED_READRDY)) return;
  if (!chip->device_ready) udelay(static_cast<u32>(chip->chip_delay));
  else nand_wait_ready(mtd);
}

int do_read_ops(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  u32 failed_before = mtd->ecc_counts.failed;
  int chipnr = static_cast<int>(static_cast<u64>(from) >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  int realpage = static_cast<int>(static_cast<u64>(from) >> chip->page_shift);
  int page = realpage & chip->pagemask;
  u32 col = static_cast<u32>(from) & (mtd->writesize - 1);
  u32 readlen = ops->length, oobreadlen = ops->oob_length;
  u8* buf = ops->data_buffer;
  u8* oob = ops->oob_buffer;
  u32 max_bitflips = 0;
  int ret = 0;
  while (readlen) {
    u32 bytes = mtd->writesize - col < readlen ? mtd->writesize - col : readlen;
    bool aligned = bytes == mtd->writesize;
    if (realpage != chip->cached_page || oob) {
      u8* target = aligned ? buf : chip->buffers->databuf;
      chip->command(mtd, NAND_CMD_READ0, 0x00, page);
      if (ops->mode == MTD_OPS_RAW) ret = chip->ecc.read_page_raw(mtd, chip, target, oob != nullptr, page);
      else if (!aligned && (chip->options & NAND_SUBPAGE_READ) && !oob)
        ret = chip->ecc.read_subpage(mtd, chip, col, bytes, target);
      else ret = chip->ecc.read_page(mtd, chip, target, oob != nullptr, page);
      if (ret < 0) {
        if (!aligned) chip->cached_page = -1;
        break;
      }
      if (static_cast<u32>(ret) > max_bitflips) max_bitflips = static_cast<u32>(ret);
      if (!aligned) {
        if (!(chip->options & NAND_SUBPAGE_READ) && !oob && mtd->ecc_counts.failed == failed_before &&
            ops->mode != MTD_OPS_RAW) {
          chip->cached_page = realpage;
          chip->cached_page_bitflips = static_cast<u32>(ret);
        } else {
          chip->cached_page = -1;
        }
        memcpy(buf, chip->buffers->databuf + col, bytes);
      }
      if (oob) {
        u32 n = oob_chunk(mtd, ops, oobreadlen);
        oob = transfer_oob(chip, oob, ops, n);
        oobreadlen -= n;
      }
      need_readrdy(mtd, chip);
      ret = 0;
    } else {
      memcpy(buf, chip->buffers->databuf + col, bytes);
      if (chip->cached_page_bitflips > max_bitflips) max_bitflips = chip->cached_page_bitflips;
    }
    buf += bytes;
    readlen -= bytes;
    if (!readlen) break;
    col = 0;
    ++realpage;
    page = realpage & chip->pagemask;
    if (!page) {
      chip->select_chip(mtd, -1);
      chip->select_chip(mtd, ++chipnr);
    }
  }
  chip->select_chip(mtd, -1);
  ops->returned_length = ops->length - readlen;
  if (oob) ops->oob_returned_length = ops->oob_length - oobreadlen;
  if (ret < 0) return ret;
  if (mtd->ecc_counts.failed != failed_before) return -EBADMSG;
  return static_cast<int>(max_bitflips);
}

int do_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  mtd_ecc_counts before = mtd->ecc_counts;
  u32 len = usable_oob(mtd, ops);
  if (ops->oob_offset >= len) return -EINVAL;
  u64 pages_left = (mtd->size >> chip->page_shift) - (static_cast<u64>(from) >> chip->page_shift);
  if (static_cast<u64>(from) >= mtd->size || ops->oob_offset + static_cast<u64>(ops->oob_length) > pages_left * len)
    return -EINVAL;
  int chipnr = static_cast<int>(static_cast<u64>(from) >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  int realpage = static_cast<int>(static_cast<u64>(from) >> chip->page_shift);
  int page = realpage & chip->pagemask;
  u32 readlen = ops->oob_length;
  u8* buf = ops->oob_buffer;
  int ret = 0;
  int last_page = static_cast<int>(mtd->size >> chip->page_shift) - 1;
  while (readlen && realpage <= last_page) {
    ret = ops->mode == MTD_OPS_RAW ? chip->ecc.read_oob_raw(mtd, chip, page) : chip->ecc.read_oob(mtd, chip, page);
    if (ret < 0) break;
    u32 n = oob_chunk(mtd, ops, readlen);
    buf = transfer_oob(chip, buf, ops, n);
    need_readrdy(mtd, chip);
    readlen -= n;
    if (!readlen) break;
    ++realpage;
    page = realpage & chip->pagemask;
    if (!page) {
      chip->select_chip(mtd, -1);
      chip->select_chip(mtd, ++chipnr);
    }
  }
  chip->select_chip(mtd, -1);
  ops->oob_returned_length = ops->oob_length - readlen;
  if (ret < 0) return ret;
  if (mtd->ecc_counts.failed != before.failed) return -EBADMSG;
  return mtd->ecc_counts.corrected != before.corrected ? -EUCLEAN : 0;
}

int do_write_ops(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  ops->returned_length = 0;
  if (!ops->length) return 0;
  u32 subpage_mask = static_cast<u32>(chip->subpagesize) - 1;
  if ((static_cast<u32>(to) | ops->length) & subpage_mask) {
    printk(KERN_NOTICE "%s: attempt to write non page aligned data\n", "nand_do_write_ops");
    return -EINVAL;
  }
  u32 column = static_cast<u32>(to) & (mtd->writesize - 1);
  if ((column || (ops->length & (mtd->writesize - 1))) && ops->oob_buffer) return -EINVAL;
  int chipnr = static_cast<int>(static_cast<u64>(to) >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  if (nand_check_wp(mtd)) {
    chip->select_chip(mtd, -1);
    return -EIO;
  }
  int realpage = static_cast<int>(static_cast<u64>(to) >> chip->page_shift);
  int page = realpage & chip->pagemask;
  int blockmask = (1 << (chip->phys_erase_shift - chip->page_shift)) - 1;
  if (to <= static_cast<s64>(chip->cached_page) << chip->page_shift &&
      (static_cast<s64>(chip->cached_page) << chip->page_shift) < to + ops->length)
    chip->cached_page = -1;
  u32 oobmax = usable_oob(mtd, ops);
  if (ops->oob_buffer && ops->oob_offset && ops->oob_offset + ops->oob_length > oobmax) {
    chip->select_chip(mtd, -1);
    return -EINVAL;
  }
  u32 writelen = ops->length, oobwritelen = ops->oob_length;
  const u8* buf = ops->data_buffer;
  const u8* oob = ops->oob_buffer;
  int ret = 0;
  while (writelen) {
    u32 bytes = mtd->writesize;
    const u8* wbuf = buf;
    if (column || writelen < mtd->writesize) {
      bytes = mtd->writesize - column < writelen ? mtd->writesize - column : writelen;
      chip->cached_page = -1;
      memset(chip->buffers->databuf, 0xff, mtd->writesize);
      memcpy(chip->buffers->databuf + column, buf, bytes);
      wbuf = chip->buffers->databuf;
    }
    if (oob) {
      u32 n = oobwritelen < oobmax ? oobwritelen : oobmax;
      oob = fill_oob(mtd, chip, oob, ops, n);
      oobwritelen -= n;
    } else {
      memset(chip->oob_poi, 0xff, mtd->oobsize);
    }
    int cached = writelen > bytes && page != blockmask;
    ret = chip->write_page(mtd, chip, wbuf, ops->oob_buffer != nullptr, page, cached, ops->mode == MTD_OPS_RAW);
    if (ret) break;
    writelen -= bytes;
    if (!writelen) break;
    column = 0;
    buf += bytes;
    ++realpage;
    page = realpage & chip->pagemask;
    if (!page) {
      chip->select_chip(mtd, -1);
      chip->select_chip(mtd, ++chipnr);
    }
  }
  ops->returned_length = ops->length - writelen;
  if (ops->oob_buffer) ops->oob_returned_length = ops->oob_length;
  chip->select_chip(mtd, -1);
  return ret;
}

int do_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  u32 len = usable_oob(mtd, ops);
  if (ops->oob_length + ops->oob_offset > len || ops->oob_offset >= len) return -EINVAL;
  u64 pages_left = (mtd->size >> chip->page_shift) - (static_cast<u64>(to) >> chip->page_shift);
  if (static_cast<u64>(to) >= mtd->size || ops->oob_offset + static_cast<u64>(ops->oob_length) > pages_left * len)
    return -EINVAL;
  int chipnr = static_cast<int>(static_cast<u64>(to) >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  int page = static_cast<int>(static_cast<u64>(to) >> chip->page_shift);
  chip->command(mtd, NAND_CMD_RESET, -1, -1);
  if (nand_check_wp(mtd)) {
    chip->select_chip(mtd, -1);
    return -EROFS;
  }
  if (page == chip->cached_page) chip->cached_page = -1;
  fill_oob(mtd, chip, ops->oob_buffer, ops, ops->oob_length);
  int status = ops->mode == MTD_OPS_RAW ? chip->ecc.write_oob_raw(mtd, chip, page & chip->pagemask)
                                         : chip->ecc.write_oob(mtd, chip, page & chip->pagemask);
  chip->select_chip(mtd, -1);
  if (status) return status;
  ops->oob_returned_length = ops->oob_length;
  return 0;
}

int nand_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  nand_chip* chip = nand_chip_of(mtd);
  nand_get_device(chip, mtd, FL_READING);
  mtd_oob_ops ops = {};
  ops.length = len;
  ops.data_buffer = buf;
  ops.mode = MTD_OPS_PLACE_OOB;
  int ret = do_read_ops(mtd, from, &ops);
  *retlen = ops.returned_length;
  nand_release_device(mtd);
  return ret;
}

int nand_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  ops->returned_length = 0;
  if (ops->data_buffer && static_cast<u64>(from) + ops->length > mtd->size) return -EINVAL;
  nand_get_device(chip, mtd, FL_READING);
  int ret;
  if (ops->mode > MTD_OPS_RAW) ret = -ENOTSUPP;
  else if (ops->data_buffer && ops->oob_buffer && ops->oob_offset >= usable_oob(mtd, ops)) ret = -EINVAL;
  else if (ops->data_buffer) ret = do_read_ops(mtd, from, ops);
  else ret = do_read_oob(mtd, from, ops);
  nand_release_device(mtd);
  return ret;
}

int nand_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  nand_chip* chip = nand_chip_of(mtd);
  nand_get_device(chip, mtd, FL_WRITING);
  mtd_oob_ops ops = {};
  ops.length = len;
  ops.data_buffer = const_cast<u8*>(buf);
  int ret = do_write_ops(mtd, to, &ops);
  *retlen = ops.returned_length;
  nand_release_device(mtd);
  return ret;
}

int panic_nand_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  nand_chip* chip = nand_chip_of(mtd);
  for (int i = 0; i < 400; ++i) {
    if (chip->device_ready ? chip->device_ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY)) break;
    mdelay(1);
  }
  chip->controller->active = chip;
  chip->state = FL_WRITING;
  mtd_oob_ops ops = {};
  ops.length = len;
  ops.data_buffer = const_cast<u8*>(buf);
  int ret = do_write_ops(mtd, to, &ops);
  *retlen = ops.returned_length;
  return ret;
}

int nand_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  nand_chip* chip = nand_chip_of(mtd);
  ops->returned_length = 0;
  if (ops->data_buffer && static_cast<u64>(to) + ops->length > mtd->size) return -EINVAL;
  nand_get_device(chip, mtd, FL_WRITING);
  int ret;
  if (ops->mode > MTD_OPS_RAW) ret = -ENOTSUPP;
  else if (ops->data_buffer) ret = do_write_ops(mtd, to, ops);
  else ret = do_write_oob(mtd, to, ops);
  nand_release_device(mtd);
  return ret;
}

int nand_erase(mtd_device* mtd, mtd_erase_request* instr) { return nand_erase_nand(mtd, instr, 0); }

void nand_sync(mtd_device* mtd) {
  nand_get_device(nand_chip_of(mtd), mtd, FL_SYNCING);
  nand_release_device(mtd);
}

int nand_suspend(mtd_device* mtd) { return nand_get_device(nand_chip_of(mtd), mtd, FL_PM_SUSPENDED); }

void nand_resume(mtd_device* mtd) {
  if (nand_chip_of(mtd)->state == FL_PM_SUSPENDED) nand_release_device(mtd);
  else printk(KERN_ERR "%s called for a chip which is not in suspended state\n", "nand_resume");
}

int nand_block_isbad(mtd_device* mtd, s64 offs) { return nand_block_checkbad(mtd, offs, 1, 0); }

int nand_block_markbad(mtd_device* mtd, s64 ofs) {
  int ret = nand_block_isbad(mtd, ofs);
  if (ret) return ret > 0 ? 0 : ret;
  return nand_chip_of(mtd)->block_markbad(mtd, ofs);
}

}  // namespace

int nand_write_page(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required, int page, int, int raw) {
  chip->command(mtd, NAND_CMD_SEQIN, 0x00, page);
  int ret = raw ? chip->ecc.write_page_raw(mtd, chip, buf, oob_required) : chip->ecc.write_page(mtd, chip, buf, oob_required);
  if (ret < 0) return ret;
  chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
  int status = chip->wait(mtd, chip);
  if ((status & NAND_STATUS_FAIL) && chip->error_status) status = chip->error_status(mtd, chip, FL_WRITING, status, page);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_erase_nand(mtd_device* mtd, mtd_erase_request* instr, int allowbbt) {
  nand_chip* chip = nand_chip_of(mtd);
  u64 mask = mtd->erasesize - 1;
  if ((instr->address & mask) || (instr->length & mask) || instr->address + instr->length > mtd->size) return -EINVAL;
  instr->fail_address = MTD_FAIL_ADDR_UNKNOWN;
  nand_get_device(chip, mtd, FL_ERASING);
  int page = static_cast<int>(instr->address >> chip->page_shift);
  int chipnr = static_cast<int>(instr->address >> chip->chip_shift);
  int pages_per_block = 1 << (chip->phys_erase_shift - chip->page_shift);
  chip->select_chip(mtd, chipnr);
  int ret = 0;
  if (nand_check_wp(mtd)) {
    instr->state = MTD_ERASE_FAILED;
    ret = -EIO;
  } else {
    int bbt_masked_page = -1;
    u64 rewrite_bbt[NAND_MAX_CHIPS] = {};
    if ((chip->options & NAND_BBT_REFRESH) && !allowbbt && chip->bbt_td)
      bbt_masked_page = chip->bbt_td->pages[chipnr] & static_cast<int>(0xFFFFFF3F);
    instr->state = MTD_ERASING;
    u64 len = instr->length;
    while (len) {
      if (nand_block_checkbad(mtd, static_cast<s64>(page) << chip->page_shift, 0, allowbbt)) {
        printk(KERN_WARNING "%s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand", page);
        instr->state = MTD_ERASE_FAILED;
        break;
      }
      if (page <= chip->cached_page && chip->cached_page < page + pages_per_block) chip->cached_page = -1;
      chip->erase_cmd(mtd, page & chip->pagemask);
      int status = chip->wait(mtd, chip);
      if ((status & NAND_STATUS_FAIL) && chip->error_status)
        status = chip->error_status(mtd, chip, FL_ERASING, status, page);
      if (status & NAND_STATUS_FAIL) {
        instr->state = MTD_ERASE_FAILED;
        instr->fail_address = static_cast<u64>(page) << chip->page_shift;
        break;
      }
      if (bbt_masked_page != -1 && (page & static_cast<int>(0xFFFFFF3F)) == bbt_masked_page && chipnr < NAND_MAX_CHIPS)
        rewrite_bbt[chipnr] = static_cast<u64>(page) << chip->page_shift;
      len -= mtd->erasesize;
      page += pages_per_block;
      if (len && !(page & chip->pagemask)) {
        chip->select_chip(mtd, -1);
        chip->select_chip(mtd, ++chipnr);
        if (bbt_masked_page != -1 && (chip->bbt_td->options & NAND_BBT_PERCHIP) && chipnr < NAND_MAX_CHIPS)
          bbt_masked_page = chip->bbt_td->pages[chipnr] & static_cast<int>(0xFFFFFF3F);
      }
    }
    if (instr->state == MTD_ERASING) instr->state = MTD_ERASE_DONE;
    ret = instr->state == MTD_ERASE_DONE ? 0 : -EIO;
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    if (!ret) mtd_erase_callback(instr);
    if (bbt_masked_page == -1 || ret) return ret;
    for (int i = 0; i < chip->numchips && i < NAND_MAX_CHIPS; ++i)
      if (rewrite_bbt[i]) nand_update_bbt(mtd, static_cast<s64>(rewrite_bbt[i]));
    return 0;
  }
  chip->select_chip(mtd, -1);
  nand_release_device(mtd);
  return ret;
}

int nand_block_checkbad(mtd_device* mtd, s64 ofs, int getchip, int allowbbt) {
  nand_chip* chip = nand_chip_of(mtd);
  if (!chip->bbt) return chip->block_bad(mtd, ofs, getchip);
  return nand_isbad_bbt(mtd, ofs, allowbbt);
}

int nand_block_bad(mtd_device* mtd, s64 ofs, int getchip) {
  nand_chip* chip = nand_chip_of(mtd);
  if (chip->bbt_options & NAND_BBT_SCANLASTPAGE) ofs += mtd->erasesize - mtd->writesize;
  int page = static_cast<int>(static_cast<u64>(ofs) >> chip->page_shift) & chip->pagemask;
  if (getchip) {
    nand_get_device(chip, mtd, FL_READING);
    chip->select_chip(mtd, static_cast<int>(static_cast<u64>(ofs) >> chip->chip_shift));
  }
  int res = 0;
  for (int i = 0; i < 2 && !res; ++i) {
    u8 bad;
    if (chip->options & NAND_BUSWIDTH_16) {
      chip->command(mtd, NAND_CMD_READOOB, chip->badblock_pos & 0xFE, page + i);
      u16 w = chip->read_word(mtd);
      bad = static_cast<u8>((chip->badblock_pos & 1) ? w >> 8 : w);
    } else {
      chip->command(mtd, NAND_CMD_READOOB, chip->badblock_pos, page + i);
      bad = chip->read_byte(mtd);
    }
    res = chip->badblockbits == 8 ? bad != 0xff : __builtin_popcount(bad) < chip->badblockbits;
    if (!(chip->bbt_options & NAND_BBT_SCAN2NDPAGE)) break;
  }
  if (getchip) {
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
  }
  return res;
}

int nand_default_block_markbad(mtd_device* mtd, s64 ofs) {
  nand_chip* chip = nand_chip_of(mtd);
  bool marker = !(chip->bbt_options & NAND_BBT_NO_OOB_BBM);
  if (marker) {
    mtd_erase_request einfo = {};
    einfo.target = mtd;
    einfo.address = static_cast<u64>(ofs);
    einfo.length = 1ull << chip->phys_erase_shift;
    nand_erase_nand(mtd, &einfo, 0);
  }
  u32 block = static_cast<u32>(static_cast<u64>(ofs) >> chip->bbt_erase_shift);
  if (chip->bbt) bbt_or(chip->bbt, block, BBT_BLOCK_WORN);
  int ret = 0;
  if (marker) {
    nand_get_device(chip, mtd, FL_WRITING);
    u8 buf[2] = {0, 0};
    mtd_oob_ops ops = {};
    ops.oob_buffer = buf;
    ops.oob_offset = static_cast<u32>(chip->badblock_pos) & ~((chip->options & NAND_BUSWIDTH_16) ? 1u : 0u);
    ops.oob_length = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
    ops.mode = MTD_OPS_PLACE_OOB;
    s64 at = ofs & ~static_cast<s64>(mtd->erasesize - 1);
    if (chip->bbt_options & NAND_BBT_SCANLASTPAGE) at += mtd->erasesize - mtd->writesize;
    for (int i = 0; i < 2; ++i) {
      int r = do_write_oob(mtd, at + static_cast<s64>(i) * mtd->writesize, &ops);
      if (!ret) ret = r;
      if (!(chip->bbt_options & NAND_BBT_SCAN2NDPAGE)) break;
    }
    nand_release_device(mtd);
  }
  if (chip->bbt_options & NAND_BBT_USE_FLASH) {
    int r = nand_update_bbt(mtd, ofs);
    if (!ret) ret = r;
  }
  if (!ret) mtd->ecc_counts.bad_blocks++;
  return ret;
}

namespace {

int unlock_sequence(mtd_device* mtd, nand_chip* chip, s64 ofs, u64 len, int invert) {
  chip->command(mtd, NAND_CMD_UNLOCK1, -1, static_cast<int>(static_cast<u64>(ofs) >> chip->page_shift) & chip->pagemask);
  chip->command(mtd, NAND_CMD_UNLOCK2, -1,
                (static_cast<int>((static_cast<u64>(ofs) + len) >> chip->page_shift) | invert) & chip->pagemask);
  return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

}  // namespace

int nand_unlock(mtd_device* mtd, s64 ofs, u64 len) {
  nand_chip* chip = nand_chip_of(mtd);
  if (static_cast<u64>(ofs) + len == mtd->size) len -= mtd->erasesize;
  nand_get_device(chip, mtd, FL_UNLOCKING);
  chip->select_chip(mtd, static_cast<int>(static_cast<u64>(ofs) >> chip->chip_shift));
  int ret = nand_check_wp(mtd) ? -EIO : unlock_sequence(mtd, chip, ofs, len, 0);
  chip->select_chip(mtd, -1);
  nand_release_device(mtd);
  return ret;
}

int nand_lock(mtd_device* mtd, s64 ofs, u64 len) {
  nand_chip* chip = nand_chip_of(mtd);
  nand_get_device(chip, mtd, FL_LOCKING);
  chip->select_chip(mtd, static_cast<int>(static_cast<u64>(ofs) >> chip->chip_shift));
  int ret;
  if (nand_check_wp(mtd)) {
    ret = -EIO;
  } else {
    chip->command(mtd, NAND_CMD_LOCK, -1, static_cast<int>(static_cast<u64>(ofs) >> chip->page_shift) & chip->pagemask);
    ret = (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : unlock_sequence(mtd, chip, ofs, len, 1);
  }
  chip->select_chip(mtd, -1);
  nand_release_device(mtd);
  return ret;
}

int nand_onfi_set_features(mtd_device* mtd, nand_chip* chip, int addr, u8* params) {
  if (!chip->onfi_version) return -EINVAL;
  chip->command(mtd, NAND_CMD_SET_FEATURES, addr, -1);
  chip->write_buf(mtd, params, 4);
  return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_onfi_get_features(mtd_device* mtd, nand_chip* chip, int addr, u8* params) {
  if (!chip->onfi_version) return -EINVAL;
  memset(params, 0, 4);
  chip->command(mtd, NAND_CMD_GET_FEATURES, addr, -1);
  chip->read_buf(mtd, params, 4);
  return 0;
}

void nand_install_operations(mtd_device* mtd, nand_chip* chip) {
  mtd->type = MTD_NANDFLASH;
  mtd->flags = (chip->options & NAND_ROM) ? 0 : MTD_CAP_NANDFLASH;
  mtd->erase = nand_erase;
  mtd->point = nullptr;
  mtd->unpoint = nullptr;
  mtd->read = nand_read;
  mtd->write = nand_write;
  mtd->panic_write = panic_nand_write;
  mtd->read_oob = nand_read_oob;
  mtd->write_oob = nand_write_oob;
  mtd->sync = nand_sync;
  mtd->lock = nullptr;
  mtd->unlock = nullptr;
  mtd->suspend = nand_suspend;
  mtd->resume = nand_resume;
  mtd->block_isbad = nand_block_isbad;
  mtd->block_markbad = nand_block_markbad;
  mtd->write_buffer_size = mtd->writesize;
  mtd->ecc_layout = chip->ecc.layout;
  mtd->ecc_strength = static_cast<u32>(chip->ecc.strength);
  if (!mtd->bitflip_threshold) mtd->bitflip_threshold = mtd->ecc_strength;
}

}  // namespace zelvo
