// Sectors and pages through the controller's 512-byte cache, with the
// controller's ECC verdict from the host-interface block, erased-page
// recognition, and the spare areas of a page.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Copies of the last uncorrectable sector, kept for its dump; a spare area
// for callers that give none; a sector to read into for spare reads.
u8 uncorrectable_data[512], uncorrectable_spare[16], default_spare[16], scratch_sector[512]
    __attribute__((aligned(4)));

void hif_write(u32 offset, u32 value) { __raw_writel(value, KSEG1ADDR(BCHP_HIF_INTR2_CPU_STATUS + offset)); }
u32 hif_status() { return __raw_readl(KSEG1ADDR(BCHP_HIF_INTR2_CPU_STATUS)); }

void spare_out(u8* oob) {
  for (u32 w = 0; w < 4; ++w) {
    u32 v = srvtnand_ctrl_read(BCHP_NAND_SPARE_AREA_READ_OFS_0 + 4 * w);
    for (u32 k = 0; k < 4; ++k) oob[4 * w + k] = static_cast<u8>(v >> (24 - 8 * k));
  }
}

void spare_in(const u8* oob) {
  for (u32 w = 0; w < 4; ++w) {
    u32 v = 0xffffffffu;
    if (oob)
      v = static_cast<u32>(oob[4 * w]) << 24 | static_cast<u32>(oob[4 * w + 1]) << 16 |
          static_cast<u32>(oob[4 * w + 2]) << 8 | oob[4 * w + 3];
    srvtnand_ctrl_write(BCHP_NAND_SPARE_AREA_WRITE_OFS_0 + 4 * w, v);
  }
}

void print_databuf(const u8* buf, u32 len) {
  for (u32 i = 0; i < len; ++i) {
    if (i % 32 == 0) printk("\n%04x: ", i);
    else if (i % 4 == 0) printk(" ");
    printk("%02x", buf[i]);
  }
  printk("\n");
}

void print_oobbuf(const u8* buf, u32 len) {
  if (!buf) {
    printk("NULL");
    return;
  }
  for (u32 i = 0; i < len; ++i) {
    if (i && i % 16 == 0) printk("\n");
    if (i % 4 == 0) printk(" ");
    printk("%02x", buf[i]);
  }
  printk("\n");
}

// Polls for the cache to fill, up to 3000 ms.
bool cache_valid() {
  for (u32 polls = 0; polls < 3000 * 10; ++polls) {
    u32 v = srvtnand_ctrl_read(BCHP_NAND_INTFC_STATUS);
    if ((v & (INTFC_CTLR_READY | INTFC_CACHE_VALID)) == (INTFC_CTLR_READY | INTFC_CACHE_VALID)) return true;
    udelay(100);
  }
  return false;
}

void clear_preempt_bit() {
  if (gNandWrPreempt)
    srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL) & ~ACC_WR_PREEMPT_EN);
}

// An erased sector never had its code written: its ECC bytes read 0xFF.
bool sector_erased(srvtnand_chip* chip, const u8* spare) {
  if (chip->ecclevel == SRVTNAND_ECC_HAMMING) {
    if (spare[6] == 0xff && spare[7] == 0xff && spare[8] == 0xff) return true;
    return spare[6] == 0 && spare[7] == 0 && spare[8] == 0 &&
           __raw_readl(chip->vmlCacheAddress) == 0xffffffffu;
  }
  if (chip->ecclevel >= 1 && chip->ecclevel <= 12) {
    u32 from = chip->eccOobSize - chip->eccbytesPerStep;
    u32 to = chip->eccOobSize < 16 ? chip->eccOobSize : 16;
    // With no ECC byte visible in the spare words nothing shows the sector
    // erased: it is uncorrectable.
    if (from >= to) return false;
    for (u32 i = from; i < to; ++i)
      if (spare[i] != 0xff) {
        printk("p8[%d]=%02x\n", i, spare[i]);
        return false;
      }
    return true;
  }
  printk("BUG: Unsupported ECC level %d\n", chip->ecclevel);
  BUG();
}

int uncorrectable(mtd_device* mtd, srvtnand_chip* chip, u8* buf, u8* oob, u64 offset) {
  hif_write(0x08, 0x0D000000);
  u32 acc = srvtnand_disable_read_ecc(0);
  srvtnand_ctrl_writeAddr(chip, offset, 0);
  srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_PAGE_READ);
  srvtnand_spare_is_valid(chip);
  srvtnand_restore_ecc(0, acc);
  u8* spare = oob ? oob : default_spare;
  spare_out(spare);
  if (sector_erased(chip, spare)) {
    if (buf) memset(buf, 0xff, 512);
    return 0;
  }
  srvtnand_from_flash_memcpy32(chip->vmlCacheAddress, uncorrectable_data);
  memcpy(uncorrectable_spare, spare, 16);
  printk("%s: Uncorrectable error at offset %llx\n", "srvtnand_ctrl_posted_read_cache", ull(offset));
  printk("Data:\n");
  print_databuf(uncorrectable_data, 512);
  printk("Spare Area\n");
  print_oobbuf(uncorrectable_spare, 16);
  srvtnand_post_mortem_dump(mtd, offset);
  // The caller still gets the sector as it was read, so that it can judge
  // what is left of it.
  if (buf) memcpy(buf, uncorrectable_data, 512);
  return -EBADMSG;
}

}  // namespace

int srvtnand_ctrl_posted_read_cache(mtd_device* mtd, u8* buf, u8* oob, u64 offset) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (offset & 511) {
    printk(KERN_ERR "%s: offset %08x is not cache aligned, sliceOffset=%08lx, CacheSize=%d\n",
           "srvtnand_ctrl_posted_read_cache", static_cast<u32>(offset), static_cast<unsigned long>(offset & ~511ull),
           512);
    return -EINVAL;
  }
  int ret = -ETIMEDOUT;
  for (int retries = 5; retries > 0;) {
    hif_write(0x10, 0x0C000000);
    hif_write(0x08, 0x0D000000);
    srvtnand_ctrl_writeAddr(chip, offset, 0);
    srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_PAGE_READ);
    if (!cache_valid()) {
      if (gNandWrPreempt) break;
      --retries;
      gNandWrPreempt = srvtnand_handle_ctrl_timeout(mtd, retries);
      continue;
    }
    u32 status = hif_status();
    if (status & HIF_UNCORRECTABLE) {
      ret = uncorrectable(mtd, chip, buf, oob, offset);
      break;
    }
    ret = 0;
    if (status & HIF_CORRECTABLE) {
      hif_write(0x08, 0x0D000000);
      ret = 1;
    }
    if (buf) srvtnand_from_flash_memcpy32(chip->vmlCacheAddress, buf);
    if (oob) spare_out(oob);
    break;
  }
  clear_preempt_bit();
  return ret;
}

int srvtnand_ctrl_posted_write_cache(mtd_device* mtd, const u8* buf, const u8* oob, u64 offset) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (offset & 511) {
    printk(KERN_ERR "%s: offset %0llx is not cache aligned\n", "srvtnand_ctrl_posted_write_cache", ull(offset));
    return -EINVAL;
  }
  srvtnand_ctrl_writeAddr(chip, offset, 0);
  if (buf) {
    if (chip->vmlCacheAddress & 3) {
      printk(KERN_ERR "srvtnand_to_flash_memcpy32 dest=%p not DW aligned\n",
             reinterpret_cast<void*>(static_cast<uintptr_t>(chip->vmlCacheAddress)));
      BUG();
    }
    for (u32 i = 0; i < 128; ++i) {
      u32 w = static_cast<u32>(buf[4 * i]) | static_cast<u32>(buf[4 * i + 1]) << 8 |
              static_cast<u32>(buf[4 * i + 2]) << 16 | static_cast<u32>(buf[4 * i + 3]) << 24;
      __raw_writel(w, chip->vmlCacheAddress + 4 * i);
    }
  }
  spare_in(oob);
  srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_PROGRAM_PAGE);
  int failed;
  if (!chip->ctrl_write_is_complete(mtd, &failed)) {
    printk(KERN_INFO "%s: Timeout\n", "srvtnand_ctrl_posted_write_cache");
    return -ETIMEDOUT;
  }
  if (failed) {
    printk(KERN_WARNING "%s: Flash Status Error @%0llx\n", "srvtnand_ctrl_posted_write_cache", ull(offset));
    return -EIO;
  }
  return 0;
}

// A page's sectors in turn. An uncorrectable sector does not end the read:
// the rest of the page is still delivered and the page reports -EBADMSG.
int srvtnand_read_page(mtd_device* mtd, u8* buf, u8* oob, u64 page) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 offset = page << chip->page_shift;
  chip->pagebuf = static_cast<s64>(page);
  bool corrected = false, failed = false;
  for (u32 i = 0; i < chip->eccsteps; ++i) {
    u64 at = offset + 512 * i;
    int ret = srvtnand_ctrl_posted_read_cache(mtd, buf + 512 * i, oob ? oob + chip->eccOobSize * i : nullptr, at);
    if (ret == 1 && !corrected) {
      corrected = true;
      mtd->ecc_counts.corrected++;
    } else if (ret == -EBADMSG) {
      failed = true;
    } else if (ret < 0) {
      printk(KERN_ERR "%s: 3: srvtnand_posted_read_cache failed at offset=%0llx, ret=%d\n", "srvtnand_read_page", ull(at),
             ret);
      return ret;
    }
  }
  if (failed) {
    mtd->ecc_counts.failed++;
    return -EBADMSG;
  }
  return 0;
}

int srvtnand_write_page(mtd_device* mtd, const u8* buf, const u8* oob, u64 page) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 offset = page << chip->page_shift;
  chip->pagebuf = static_cast<s64>(page);
  for (u32 i = 0; i < chip->eccsteps; ++i) {
    u64 at = offset + 512 * i;
    int ret = srvtnand_ctrl_posted_write_cache(mtd, buf + 512 * i, oob ? oob + chip->eccOobSize * i : nullptr, at);
    if (ret < 0) {
      printk(KERN_ERR "%s: srvtnand_posted_write_cache failed at offset=%0llx, ret=%d\n", "srvtnand_write_page", ull(at),
             ret);
      return ret;
    }
  }
  return 0;
}

namespace {

int read_spare_only(mtd_device* mtd, srvtnand_chip* chip, u8* oob, u64 offset) {
  if (offset & 511) {
    printk(KERN_ERR "%s: offset %0llx is not cache aligned\n", "srvtnand_posted_read_oob", ull(offset));
    return -EINVAL;
  }
  int ret = -ETIMEDOUT;
  for (int retries = 5; retries > 0;) {
    srvtnand_ctrl_writeAddr(chip, offset, 0);
    srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_SPARE_AREA_READ);
    if (!srvtnand_spare_is_valid(chip)) {
      --retries;
      gNandWrPreempt = srvtnand_handle_ctrl_timeout(mtd, retries);
      continue;
    }
    spare_out(oob);
    ret = 0;
    break;
  }
  clear_preempt_bit();
  return ret;
}

}  // namespace

int srvtnand_read_page_oob(mtd_device* mtd, u8* oob, u64 page) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 offset = page << chip->page_shift;
  bool bch = chip->ecclevel != SRVTNAND_ECC_NONE && chip->ecclevel != SRVTNAND_ECC_HAMMING;
  bool corrected = false, failed = false;
  for (u32 i = 0; i < chip->eccsteps; ++i) {
    u64 at = offset + 512 * i;
    u8* spare = oob + chip->eccOobSize * i;
    int ret;
    if ((srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL) & ACC_RD_ECC_EN) && bch)
      ret = srvtnand_ctrl_posted_read_cache(mtd, scratch_sector, spare, at);
    else
      ret = read_spare_only(mtd, chip, spare, at);
    if (ret == 1) {
      if (!corrected) mtd->ecc_counts.corrected++;
      corrected = true;
    } else if (ret == -EBADMSG) {
      failed = true;
    } else if (ret < 0) {
      printk(KERN_ERR "%s: 3: posted read oob failed at offset=%0llx, ret=%d\n", "srvtnand_read_page_oob", ull(at), ret);
      return ret;
    }
  }
  if (failed) {
    mtd->ecc_counts.failed++;
    return -EBADMSG;
  }
  return 0;
}

int srvtnand_write_page_oob(mtd_device* mtd, const u8* oob, u64 page) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  u64 offset = page << chip->page_shift;
  for (u32 i = 0; i < chip->eccsteps; ++i) {
    u64 at = offset + 512 * i;
    if (at & 511) {
      printk(KERN_ERR "%s: offset %0llx is not cache aligned\n", "srvtnand_posted_write_oob", ull(at));
      at &= ~511ull;
    }
    srvtnand_ctrl_writeAddr(chip, at, 0);
    spare_in(oob + chip->eccOobSize * i);
    srvtnand_ctrl_write(BCHP_NAND_CMD_START, OP_PROGRAM_SPARE_AREA);
    int failed;
    int ret = 0;
    if (!chip->ctrl_write_is_complete(mtd, &failed)) ret = -ETIMEDOUT;
    else if (failed) {
      printk(KERN_WARNING "%s: Flash Status Error @%0llx\n", "srvtnand_posted_write_oob", ull(at));
      ret = -EIO;
    }
    if (ret) {
      printk(KERN_ERR "%s: srvtnand_posted_write_oob failed at offset=%0llx, ret=%d\n", "srvtnand_write_page_oob", ull(at),
             ret);
      return ret;
    }
  }
  return 0;
}

void srvtnand_Hamming_ecc(const u8* data, u8* ecc) {
  static const u32 masks[10] = {0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC, 0x0F0F0F0F,
                                0xF0F0F0F0, 0x00FF00FF, 0xFF00FF00, 0x0000FFFF, 0xFFFF0000};
  u32 p = 0;
  for (u32 i = 0; i < 128; ++i) {
    u32 w = static_cast<u32>(data[4 * i]) | static_cast<u32>(data[4 * i + 1]) << 8 |
            static_cast<u32>(data[4 * i + 2]) << 16 | static_cast<u32>(data[4 * i + 3]) << 24;
    for (u32 k = 0; k < 10; ++k) p ^= static_cast<u32>(__builtin_parity(w & masks[k])) << k;
    u32 whole = static_cast<u32>(__builtin_parity(w));
    for (u32 b = 0; b < 7; ++b) p ^= whole << (10 + 2 * b + (i >> b & 1));
  }
  ecc[0] = static_cast<u8>(p);
  ecc[1] = static_cast<u8>(p >> 8);
  ecc[2] = static_cast<u8>(p >> 16);
}

}  // namespace zelvo
