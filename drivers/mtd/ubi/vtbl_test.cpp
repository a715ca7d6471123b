// The volume table at attach: a missing or damaged copy is restored from
// the other, inconsistent tables and forged layout-volume LEBs are refused,
// and the "ubi.mtd=" parameter is parsed as start-up needs it.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>

#include "ktest_flash.h"

namespace zelvo::ktest {

extern const flash_image_page ubi_basic_image[];
extern const u32 ubi_basic_image_pages;

namespace {

using namespace ubi_media;

constexpr int PEB = 128 * 1024;

// ubinize puts the two copies of the table in PEBs 0 and 1.
vtbl_record* record(nand_sim& n, int copy, int idx) {
  return reinterpret_cast<vtbl_record*>(n.data + copy * PEB + 4096) + idx;
}
void reseal(vtbl_record* r) { r->set_crc(ubi_crc32(r, VTBL_RECORD_SIZE_CRC)); }
void reseal(vid_hdr* h) { put_be32(h->raw + HDR_CRC_OFFSET, ubi_crc32(h, HDR_CRC_OFFSET)); }

// The copy numbers of the layout-volume PEBs on the flash.
int layout_copies(nand_sim& n, int* count) {
  int mask = 0;
  *count = 0;
  for (int p = 0; p < static_cast<int>(n.blocks); p++) {
    auto* h = reinterpret_cast<vid_hdr*>(n.data + p * PEB + 2048);
    if (h->magic() == VID_HDR_MAGIC && h->vol_id() == static_cast<u32>(UBI_LAYOUT_VOLUME_ID)) {
      mask |= 1 << h->lnum();
      ++*count;
    }
  }
  return mask;
}

KTEST(ubi_vtbl, damaged_copies_and_forged_tables) {
  bool ran = in_ubi_thread([] {
    struct {
      const char* what;
      void (*damage)(nand_sim& n);
      int err;
    } cases[] = {
        {"copy 1 never written", [](nand_sim& n) { memset(n.data + PEB, 0xFF, PEB); }, 0},
        {"a bad CRC in copy 0",
         [](nand_sim& n) { record(n, 0, 0)->raw[20] ^= 1; }, 0},
        {"copies that differ",
         [](nand_sim& n) {
           record(n, 1, 0)->set_upd_marker(1);
           reseal(record(n, 1, 0));
         },
         0},
        {"both copies bad",
         [](nand_sim& n) {
           record(n, 0, 0)->raw[20] ^= 1;
           record(n, 1, 0)->raw[20] ^= 1;
         },
         -EINVAL},
        {"alignment 3",
         [](nand_sim& n) {
           for (int c = 0; c < 2; c++) {
             record(n, c, 0)->set_alignment(3);
             record(n, c, 0)->set_data_pad(126976 % 3);
             reseal(record(n, c, 0));
           }
         },
         -EINVAL},
        {"two volumes named rootfs",
         [](nand_sim& n) {
           for (int c = 0; c < 2; c++) {
             vtbl_record* r = record(n, c, 1);
             memset(r->name(), 0, 128);
             memcpy(r->name(), "rootfs", 6);
             r->set_name_len(6);
             reseal(r);
           }
         },
         -EINVAL},
        // A layout-volume PEB claiming LEB 5: refused before it can index
        // the two copies.
        {"layout LEB 5",
         [](nand_sim& n) {
           memcpy(n.data + 12 * PEB, n.data + PEB, PEB);
           auto* h = reinterpret_cast<vid_hdr*>(n.data + 12 * PEB + 2048);
           h->set_lnum(5);
           h->set_sqnum(h->sqnum() + 1000);
           reseal(h);
           memset(n.data + PEB, 0xFF, PEB);
         },
         -EINVAL},
    };
    for (auto& c : cases) {
      nand_sim nand(16);
      nand.load(ubi_basic_image, ubi_basic_image_pages);
      c.damage(nand);
      ubi_attached u(nand);
      if (u.err != c.err) KEXPECT_STREQ(c.what, "");
      if (u.err) continue;
      KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
      u.detach();
      // Both copies are on flash again, once each, and they agree.
      int count = 0;
      KEXPECT_EQ(layout_copies(nand, &count), 3);
      KEXPECT_EQ(count, 2);
      u.attach();
      KEXPECT_EQ(u.err, 0);
      KEXPECT_EQ(u.dev()->vol_count, 3);
    }
  });
  KEXPECT(ran);
}

KTEST(ubi_vtbl, mtd_parameter) {
  struct {
    const char* value;
    int err;
    const char* name;
    int vid_hdr_offs;
    int max_beb;
  } cases[] = {
      {"0", 0, "0", 0, 0},
      {"rootfs,2048,25", 0, "rootfs", 2048, 25},
      {"0,2K", 0, "0", 2048, 0},
      {"0,0x800\n", 0, "0", 2048, 0},
      {"0,2X", -EINVAL, nullptr, 0, 0},
      {"0,,7", -EINVAL, nullptr, 0, 0},
      {"0,512,1,2", -EINVAL, nullptr, 0, 0},
      {"0,512,x", -EINVAL, nullptr, 0, 0},
      {"0,4294967296", -EINVAL, nullptr, 0, 0},
      {"0123456789012345678901234567890123456789012345678901234567890123", -EINVAL, nullptr, 0, 0},
  };
  for (auto& c : cases) {
    int before = ubi_mtd_param_count();
    KEXPECT_EQ(ubi_mtd_param_parse(c.value), c.err);
    if (c.err) {
      KEXPECT_EQ(ubi_mtd_param_count(), before);
      continue;
    }
    KEXPECT_EQ(ubi_mtd_param_count(), before + 1);
    const char* name;
    int offs, beb;
    ubi_mtd_param_get(before, &name, &offs, &beb);
    KEXPECT_STREQ(name, c.name);
    KEXPECT_EQ(offs, c.vid_hdr_offs);
    KEXPECT_EQ(beb, c.max_beb);
  }
  KEXPECT_EQ(ubi_mtd_param_parse(""), 0);  // ignored with a warning
  // At most 32 entries.
  while (ubi_mtd_param_count() < UBI_MAX_DEVICES) KEXPECT_EQ(ubi_mtd_param_parse("1"), 0);
  KEXPECT_EQ(ubi_mtd_param_parse("1"), -EINVAL);
  ubi_mtd_param_reset();
}

}  // namespace
}  // namespace zelvo::ktest
