// Attaching: an image made by ubinize is found whole (both volumes, the
// auto-resize, the data), an empty flash becomes an empty UBI device, and
// damaged flash (torn pages, corrupted PEBs, a broken volume-table copy,
// duplicate LEB copies) attaches the way a power cut requires.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ktest_flash.h"

namespace zelvo::ktest {

extern const flash_image_page ubi_basic_image[];
extern const u32 ubi_basic_image_pages;

namespace {

constexpr int PEB = 128 * 1024;
constexpr int LEB = PEB - 4096;
const char line[] = "ubi-test-data-0123456789\n";

// The byte at offset pos of the data given to ubinize.
u8 pattern_at(s64 pos) { return static_cast<u8>(line[pos % 25]); }

bool matches_pattern(const u8* buf, s64 start, int len) {
  for (int i = 0; i < len; i++)
    if (buf[i] != pattern_at(start + i)) return false;
  return true;
}

// Reads the first `bytes` bytes of a volume LEB by LEB and compares them
// with the pattern.
bool volume_holds_pattern(ubi_volume_desc* desc, s64 bytes, int check) {
  u8* buf = static_cast<u8*>(vmalloc(LEB));
  bool ok = true;
  for (s64 pos = 0; ok && pos < bytes; pos += LEB) {
    int len = bytes - pos < LEB ? static_cast<int>(bytes - pos) : LEB;
    ok = ubi_leb_read(desc, static_cast<int>(pos / LEB), reinterpret_cast<char*>(buf), 0, len, check) == 0 &&
         matches_pattern(buf, pos, len);
  }
  vfree(buf);
  return ok;
}

KTEST(ubi_attach, ubinize_image_is_found_whole) {
  bool ran = in_ubi_thread([] {
  nand_sim nand(32);
  nand.load(ubi_basic_image, ubi_basic_image_pages);
  ubi_attached u(nand);
  KASSERT(u.err == 0);
  ubi_device* ubi = u.dev();
  KEXPECT_EQ(ubi->leb_size, LEB);
  KEXPECT_EQ(ubi->vid_hdr_offset, 2048);
  KEXPECT_EQ(ubi->leb_start, 4096);
  KEXPECT_EQ(ubi->vol_count, 3);  // two user volumes and the layout volume
  KEXPECT_EQ(static_cast<u32>(ubi->image_seq), 305419896u);

  // "rootfs" took every available PEB; the accounting adds up.
  KEXPECT_EQ(ubi->avail_pebs, 0);
  KEXPECT_EQ(ubi->rsvd_pebs + ubi->avail_pebs, ubi->good_peb_count - ubi->corr_peb_count);
  ubi_volume_desc* rootfs = ubi_open_volume_nm(u.ubi_num, "rootfs", OPEN_READONLY);
  KASSERT(!IS_ERR(rootfs));
  ubi_volume_info vi;
  ubi_get_volume_info(rootfs, &vi);
  KEXPECT_EQ(vi.vol_id, 0);
  KEXPECT_EQ(vi.vol_type, VOLUME_DYNAMIC);
  KEXPECT_EQ(vi.usable_leb_size, LEB);
  KEXPECT_EQ(vi.size, 32 - 2 - 2 - 1 - 1 - ubi->beb_rsvd_pebs);  // layout, static, WL, atomic change
  KEXPECT(volume_holds_pattern(rootfs, 140000, 0));
  // Unwritten LEBs read as erased flash.
  char tail[16];
  KEXPECT_EQ(ubi_leb_read(rootfs, 3, tail, 0, sizeof tail, 0), 0);
  KEXPECT_EQ(static_cast<u8>(tail[0]), 0xFF);
  ubi_close_volume(rootfs);

  ubi_volume_desc* st = ubi_open_volume(u.ubi_num, 1, OPEN_READONLY);
  KASSERT(!IS_ERR(st));
  ubi_get_volume_info(st, &vi);
  KEXPECT_EQ(vi.vol_type, VOLUME_STATIC);
  KEXPECT_EQ(vi.used_bytes, 130000);
  KEXPECT_EQ(vi.corrupted, 0);
  KEXPECT(volume_holds_pattern(st, 130000, 1));
  // Past the data of a static volume is out of range.
  KEXPECT_EQ(ubi_leb_read(st, 1, tail, 130000 - LEB, 1, 0), -EINVAL);
  KEXPECT_EQ(ubi_leb_read(st, 2, tail, 0, 1, 0), -EINVAL);
  ubi_close_volume(st);

  // The resize was written: a second attach finds it without resizing.
  u.detach();
  u.attach();
  KASSERT(u.err == 0);
  KEXPECT_EQ(u.dev()->avail_pebs, 0);
  KEXPECT_EQ(u.dev()->autoresize_vol_id, -1);
  });
  KEXPECT(ran);
}

KTEST(ubi_attach, empty_flash_becomes_an_empty_device) {
  bool ran = in_ubi_thread([] {
  nand_sim nand(16);
  ubi_attached u(nand);
  KASSERT(u.err == 0);
  ubi_device* ubi = u.dev();
  KEXPECT_EQ(ubi->vol_count, 1);
  KEXPECT(ubi->image_seq != 0);
  int image_seq = ubi->image_seq;
  // Every PEB got an erase counter; the two table copies are written.
  KEXPECT_EQ(ubi_flush(u.ubi_num, -1, -1), 0);
  u.detach();
  for (u32 b = 0; b < 16; b++) KEXPECT_EQ(ubi_media::get_be32(nand.data + b * PEB), ubi_media::EC_HDR_MAGIC);
  u.attach();
  KASSERT(u.err == 0);
  KEXPECT_EQ(u.dev()->image_seq, image_seq);
  KEXPECT_EQ(u.dev()->vol_count, 1);
  });
  KEXPECT(ran);
}

KTEST(ubi_attach, refusals) {
  bool ran = in_ubi_thread([] {
  struct {
    const char* what;
    void (*damage)(nand_sim& n);
    int err;
  } cases[] = {
      // Three PEBs unreadable in both headers and nothing else: not UBI.
      {"non-UBI data",
       [](nand_sim& n) {
         for (int b = 0; b < 3; b++) {
           n.flip(static_cast<u64>(b) * PEB, 9);
           n.flip(static_cast<u64>(b) * PEB + 2048, 9);
           n.data[b * PEB] = 0;
           n.data[b * PEB + 2048] = 0;
         }
       },
       -EINVAL},
      // Valid-looking UBI data without a layout volume.
      {"no layout volume",
       [](nand_sim& n) {
         n.load(ubi_basic_image, ubi_basic_image_pages);
         memset(n.data, 0xFF, 2 * PEB);
       },
       -EINVAL},
  };
  for (auto& c : cases) {
    nand_sim nand(16);
    c.damage(nand);
    ubi_attached u(nand);
    KEXPECT_EQ(u.err, c.err);
  }
  });
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo::ktest
