// The controller's spare-area layouts: where its ECC bytes sit in each
// 512-byte step's spare bytes and which bytes are left to users, and the
// choice of layout for a chip's geometry and ECC level.
#include <zelvo/bug.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>

namespace zelvo {

const u32 srvtnand_eccbytes[16] = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};

namespace {

struct layout_rule {
  u32 steps, spare, ecc_per_step, ecc_at;  // ECC bytes at spare * s + ecc_at
  u32 first_off, first_len;                // the first free range
  u32 next_off, next_len;                  // then (spare * s + next_off, next_len) for s >= 1
  u32 last_len;                            // Hamming layouts: a shorter last range, 0 none
};

void build(nand_ecclayout& l, const layout_rule& r) {
  l = {};
  for (u32 s = 0; s < r.steps; ++s)
    for (u32 k = 0; k < r.ecc_per_step; ++k) l.eccpos[l.eccbytes++] = r.spare * s + r.ecc_at + k;
  u32 n = 0;
  l.oobfree[n++] = {r.first_off, r.first_len};
  for (u32 s = 1; s < r.steps; ++s) l.oobfree[n++] = {r.spare * s + r.next_off, r.next_len};
  if (r.last_len) l.oobfree[n++] = {r.spare * r.steps + r.next_off, r.last_len};
}

enum layout_id {
  OOB_16, OOB_64, OOB_128, BCH4_512, BCH4_2K, BCH4_4K, BCH4_8K, BCH8_16_2K, BCH8_16_4K, BCH8_16_8K, BCH8_27_4K,
  BCH8_27_8K, BCH12_27_4K, BCH12_27_8K, LAYOUTS
};

nand_ecclayout layouts[LAYOUTS];

const layout_rule rules[LAYOUTS] = {
    {1, 16, 3, 6, 0, 5, 0, 0, 0},      {4, 16, 3, 6, 2, 4, -7u, 13, 7}, {8, 16, 3, 6, 2, 4, -7u, 13, 7},
    {1, 16, 7, 9, 0, 5, 0, 0, 0},      {4, 16, 7, 9, 1, 8, 0, 9, 0},    {8, 16, 7, 9, 1, 8, 0, 9, 0},
    {16, 16, 7, 9, 1, 8, 0, 9, 0},     {4, 16, 13, 3, 1, 2, 0, 3, 0},   {8, 16, 13, 3, 1, 2, 0, 3, 0},
    {16, 16, 13, 3, 1, 2, 0, 3, 0},    {8, 27, 13, 14, 1, 13, 0, 14, 0}, {16, 27, 13, 14, 1, 13, 0, 14, 0},
    {8, 27, 20, 7, 1, 6, 0, 7, 0},     {16, 27, 20, 7, 1, 6, 0, 7, 0},
};

nand_ecclayout* layout(layout_id id) {
  static bool built;
  if (!built) {
    for (int i = 0; i < LAYOUTS; ++i) build(layouts[i], rules[i]);
    // The two one-step layouts have a second free range after their ECC bytes.
    layouts[OOB_16].oobfree[1] = {9, 7};
    layouts[BCH4_512].oobfree[1] = {7, 2};
    built = true;
  }
  return &layouts[id];
}

const char* const names[LAYOUTS] = {
    "srvtnand_oob_16",         "srvtnand_oob_64",         "srvtnand_oob_128",        "srvtnand_oob_bch4_512",
    "srvtnand_oob_bch4_2k",    "srvtnand_oob_bch4_4k",    "srvtnand_oob_bch4_8k",    "srvtnand_oob_bch8_16_2k",
    "srvtnand_oob_bch8_16_4k", "srvtnand_oob_bch8_16_8k", "srvtnand_oob_bch8_27_4k", "srvtnand_oob_bch8_27_8k",
    "srvtnand_oob_bch12_27_4k", "srvtnand_oob_bch12_27_8k",
};

nand_ecclayout* announce(layout_id id, bool info = false) {
  if (info) printk(KERN_INFO "ECC layout=%s\n", names[id]);
  else printk("ECC layout=%s\n", names[id]);
  return layout(id);
}

nand_ecclayout* large_page(srvtnand_chip* chip, u32 writesize, bool info) {
  int level = chip->ecclevel;
  bool k4 = writesize == 4096;
  if (level == SRVTNAND_ECC_BCH_4) return announce(k4 ? BCH4_4K : BCH4_8K, info && !k4);
  if (level == SRVTNAND_ECC_BCH_8 && chip->eccOobSize == 16) return announce(k4 ? BCH8_16_4K : BCH8_16_8K, info);
  if (level == SRVTNAND_ECC_BCH_8 && chip->eccOobSize >= 27) return announce(k4 ? BCH8_27_4K : BCH8_27_8K, info);
  if (level == SRVTNAND_ECC_BCH_12) return announce(k4 ? BCH12_27_4K : BCH12_27_8K, info);
  printk(KERN_ERR "Unsupported ECC code %d for MLC with pageSize=%d\n", level, writesize);
  return nullptr;
}

}  // namespace

nand_ecclayout* srvtnand_choose_layout(mtd_device* mtd, srvtnand_chip* chip) {
  int level = chip->ecclevel;
  bool slc = chip->cellinfo == 0;
  u32 writesize = mtd->writesize;
  switch (mtd->oobsize) {
    case 16:
      if (level == SRVTNAND_ECC_HAMMING) return layout(OOB_16);
      if (level == SRVTNAND_ECC_BCH_4) return announce(BCH4_512);
      printk(KERN_ERR "Unsupported ECC level for page size of %d\n", writesize);
      return nullptr;
    case 64:
      if (writesize == 2048 && level == SRVTNAND_ECC_BCH_4) return announce(BCH4_2K);
      if (writesize == 2048 && level == SRVTNAND_ECC_BCH_8) return announce(BCH8_16_2K);
      if (slc && level == SRVTNAND_ECC_HAMMING) return layout(OOB_64);
      if (slc && writesize == 2048) {
        printk(KERN_ERR "Unsupported ECC code %d with only 64B OOB per page\n", level);
        return nullptr;
      }
      printk(KERN_ERR "Unsupported page size of %d\n", writesize);
      return nullptr;
    case 128:
      if (writesize != 4096) {
        printk(KERN_ERR "Unsupported page size of %d\n", writesize);
        return nullptr;
      }
      if (slc && level == SRVTNAND_ECC_HAMMING) return announce(OOB_128);
      if (slc && level == SRVTNAND_ECC_BCH_8) return announce(BCH8_16_4K);
      if (level == SRVTNAND_ECC_BCH_4 || level == SRVTNAND_ECC_BCH_8 || (!slc && level == SRVTNAND_ECC_BCH_12))
        return large_page(chip, writesize, false);
      printk(KERN_ERR "Unsupported ECC code %d for MLC with pageSize=%d\n", level, 4096);
      return nullptr;
    default:
      if (writesize == 4096 || writesize == 8192) {
        if (writesize == 4096 && level == SRVTNAND_ECC_BCH_4) return layout(BCH4_4K);
        return large_page(chip, writesize, true);
      }
      return nullptr;
  }
}

}  // namespace zelvo
