// Wear levelling and scrubbing on the flash model: bit flips at the
// report threshold get the PEB's data moved with nothing lost, torn pages
// do not stop an attach, and data move off PEBs whose erase counters lag
// the free ones by the threshold, and only then.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/vmalloc.h>

#include "ktest_flash.h"

namespace zelvo::ktest {

extern const flash_image_page ubi_basic_image[];
extern const u32 ubi_basic_image_pages;

namespace {

using namespace ubi_media;

constexpr int PEB = 128 * 1024;
constexpr int LEB = PEB - 4096;

bool leb_is(ubi_volume_desc* desc, int lnum, u8 fill, int len) {
  u8* buf = static_cast<u8*>(vmalloc(LEB));
  bool ok = ubi_leb_read(desc, lnum, reinterpret_cast<char*>(buf), 0, len, 0) == 0 && ubi_check_pattern(buf, fill, len);
  vfree(buf);
  return ok;
}

u32 ec_of(const nand_sim& n, int pnum) { return static_cast<u32>(get_be64(n.data + pnum * PEB + 8)); }

// Gives the PEB a valid erase-counter header with the given count.
void set_ec(nand_sim& n, int pnum, u64 ec) {
  auto* h = reinterpret_cast<ec_hdr*>(n.data + pnum * PEB);
  h->set_ec(ec);
  put_be32(h->raw + HDR_CRC_OFFSET, ubi_crc32(h, HDR_CRC_OFFSET));
}

KTEST(ubi_wl, three_flips_in_a_sector_get_the_peb_scrubbed) {
  bool ran = in_ubi_thread([] {
    nand_sim nand(16);
    nand.load(ubi_basic_image, ubi_basic_image_pages);
    ubi_attached u(nand);
    KASSERT(u.err == 0);
    ubi_volume_desc* desc = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
    KASSERT(!IS_ERR(desc));
    u8* want = static_cast<u8*>(vmalloc(LEB));
    u8* got = static_cast<u8*>(vmalloc(LEB));
    KASSERT(ubi_leb_read(desc, 0, reinterpret_cast<char*>(want), 0, LEB, 0) == 0);

    struct {
      u8 flips;
      bool moved;
    } cases[] = {{2, false}, {3, true}};
    for (auto& c : cases) {
      int pnum = desc->vol->eba_tbl[0];
      u32 ec = ec_of(nand, pnum);
      nand.flip(static_cast<u64>(pnum) * PEB + 4096 + 5 * 512, c.flips);
      KEXPECT_EQ(ubi_leb_read(desc, 0, reinterpret_cast<char*>(got), 0, LEB, 0), 0);
      KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
      KEXPECT_EQ(desc->vol->eba_tbl[0] != pnum, c.moved);
      KEXPECT_EQ(memcmp(got, want, LEB), 0);
      KASSERT(ubi_leb_read(desc, 0, reinterpret_cast<char*>(got), 0, LEB, 0) == 0);
      KEXPECT_EQ(memcmp(got, want, LEB), 0);
      if (c.moved) KEXPECT_EQ(ec_of(nand, pnum), ec + 1);  // the old PEB was erased
    }
    KEXPECT_EQ(u.dev()->ro_mode, 0);
    vfree(want);
    vfree(got);
    ubi_close_volume(desc);
  });
  KEXPECT(ran);
}

KTEST(ubi_wl, torn_pages_do_not_stop_the_attach) {
  bool ran = in_ubi_thread([] {
    nand_sim nand(16);
    nand.load(ubi_basic_image, ubi_basic_image_pages);
    // An uncorrectable VID-header page of a LEB, an uncorrectable data page,
    // and an uncorrectable EC header of an empty PEB.
    nand.torn[(2 * PEB + 2048) / 2048] = 1;
    nand.torn[(3 * PEB + 8192) / 2048] = 1;
    nand.torn[(10 * PEB) / 2048] = 1;
    ubi_attached u(nand);
    KASSERT(u.err == 0);
    KEXPECT_EQ(u.dev()->corr_peb_count, 0);
    KEXPECT_EQ(u.dev()->vol_count, 3);
    KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
    KEXPECT_EQ(u.dev()->ro_mode, 0);
  });
  KEXPECT(ran);
}

// Three LEBs are written on young PEBs; every free PEB is made older by
// `lead` erasures; at the next attach wear levelling moves data only when
// the lead reaches the threshold.
KTEST(ubi_wl, data_move_off_pebs_a_threshold_younger_than_free_ones) {
  bool ran = in_ubi_thread([] {
    struct {
      u32 lead;
      bool moves;
    } cases[] = {{UBI_WL_THRESHOLD - 1, false}, {UBI_WL_THRESHOLD, true}};
    for (auto& c : cases) {
      nand_sim nand(16);
      ubi_attached u(nand);
      KASSERT(u.err == 0);
      KASSERT(make_volume(u.dev(), 0, "data", 3 * LEB) == 0);
      ubi_volume_desc* desc = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
      KASSERT(!IS_ERR(desc));
      u8* buf = static_cast<u8*>(vmalloc(LEB));
      for (int l = 0; l < 3; l++) {
        memset(buf, 'a' + l, LEB);
        KEXPECT_EQ(ubi_leb_write(desc, l, buf, 0, LEB), 0);
      }
      ubi_close_volume(desc);
      KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
      u.detach();

      // Free PEBs (no VID header) age; those with data stay young.
      u32 young = 0;
      for (int p = 0; p < 16; p++)
        if (get_be32(nand.data + p * PEB + 2048) == VID_HDR_MAGIC && ec_of(nand, p) > young) young = ec_of(nand, p);
      int old_pebs[16], n_old = 0;
      for (int p = 0; p < 16; p++)
        if (get_be32(nand.data + p * PEB + 2048) != VID_HDR_MAGIC) {
          set_ec(nand, p, young + c.lead);
          old_pebs[n_old++] = p;
        }

      u.attach();
      KASSERT(u.err == 0);
      KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
      desc = ubi_open_volume(u.ubi_num, 0, OPEN_READONLY);
      KASSERT(!IS_ERR(desc));
      int on_old = 0;
      ubi_device* ubi = u.dev();
      for (int idx = 0; idx <= ubi->vtbl_slots; idx++) {
        ubi_volume* vol = ubi->volumes[idx];
        if (!vol) continue;
        for (int l = 0; l < vol->reserved_pebs; l++)
          for (int k = 0; k < n_old; k++) on_old += vol->eba_tbl[l] == old_pebs[k];
      }
      KEXPECT_EQ(on_old > 0, c.moves);
      for (int l = 0; l < 3; l++) KEXPECT(leb_is(desc, l, static_cast<u8>('a' + l), LEB));
      ubi_close_volume(desc);
      vfree(buf);
    }
  });
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo::ktest
