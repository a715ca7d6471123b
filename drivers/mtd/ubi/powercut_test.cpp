// Power cuts swept over every page program and erase of an operation: the
// atomic LEB change (with the erasure of the old PEB that follows it), a
// volume-table change and a LEB erase. After each cut the flash is attached
// again, and every LEB holds its old or its new contents, never a mix.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/vmalloc.h>

#include "ktest_flash.h"

namespace zelvo::ktest {
namespace {

constexpr int PEB = 128 * 1024;
constexpr int LEB = PEB - 4096;
constexpr int DATA = 8 * 2048;  // the bytes of LEB 0 that the tests change

// What LEB 0 of volume 0 holds: 'o' old, 'n' new, 'e' erased, 'x' a mix or
// an error.
char leb0_state(int ubi_num) {
  ubi_volume_desc* desc = ubi_open_volume(ubi_num, 0, OPEN_READONLY);
  if (IS_ERR(desc)) return 'x';
  u8* buf = static_cast<u8*>(vmalloc(DATA));
  char state = 'x';
  if (ubi_leb_read(desc, 0, reinterpret_cast<char*>(buf), 0, DATA, 0) == 0) {
    if (ubi_check_pattern(buf, 'o', DATA)) state = 'o';
    else if (ubi_check_pattern(buf, 'n', DATA)) state = 'n';
    else if (ubi_check_pattern(buf, 0xFF, DATA)) state = 'e';
  }
  vfree(buf);
  ubi_close_volume(desc);
  return state;
}

// A device with volume 0 whose LEB 0 holds the old contents.
void prepare(nand_sim& nand) {
  ubi_attached u(nand);
  KASSERT(u.err == 0);
  KASSERT(make_volume(u.dev(), 0, "v", 4 * LEB) == 0);
  ubi_volume_desc* desc = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
  KASSERT(!IS_ERR(desc));
  u8* buf = static_cast<u8*>(vmalloc(DATA));
  memset(buf, 'o', DATA);
  KASSERT(ubi_leb_change(desc, 0, buf, DATA) == 0);
  vfree(buf);
  ubi_close_volume(desc);
  KASSERT(ubi_flush(u.ubi_num, -1, -1) == 0);
}

// Runs op on the prepared device with power cut at every operation in turn
// until op completes with the power on; check judges each re-attach. The
// number of cuts made is returned.
template <typename Op, typename Check> int sweep(Op op, Check check) {
  nand_sim nand(16);
  prepare(nand);
  flash_snapshot snap(nand);
  int cuts = 0;
  for (int n = 1;; n++) {
    snap.restore();
    ubi_attached u(nand);
    KEXPECT_EQ(u.err, 0);
    if (u.err) return -1;
    nand.cut_at = nand.ops + n;
    op(u);
    ubi_flush(u.ubi_num, -1, -1);  // the erase worker's programs and erases count too
    bool cut = nand.power_lost;
    u.detach();
    nand.power_return();
    u.attach();
    KEXPECT_EQ(u.err, 0);
    if (u.err) return -1;
    check(u, cut, n);
    if (!cut) break;
    cuts++;
  }
  return cuts;
}

KTEST(ubi_powercut, atomic_leb_change) {
  bool ran = in_ubi_thread([] {
    int cuts = sweep(
        [](ubi_attached& u) {
          ubi_volume_desc* desc = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
          u8* buf = static_cast<u8*>(vmalloc(DATA));
          memset(buf, 'n', DATA);
          ubi_leb_change(desc, 0, buf, DATA);
          vfree(buf);
          ubi_close_volume(desc);
        },
        [](ubi_attached& u, bool cut, int n) {
          char s = leb0_state(u.ubi_num);
          if (!cut) KEXPECT_EQ(s, 'n');
          if (s != 'o' && s != 'n') KEXPECT_EQ(n * 1000 + s, 0);
        });
    // The header, eight data pages, the old PEB's erase and its new header.
    KEXPECT(cuts >= 11);
  });
  KEXPECT(ran);
}

KTEST(ubi_powercut, leb_erase) {
  bool ran = in_ubi_thread([] {
    int cuts = sweep(
        [](ubi_attached& u) {
          ubi_volume_desc* desc = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
          ubi_leb_erase(desc, 0);
          ubi_close_volume(desc);
        },
        [](ubi_attached& u, bool cut, int n) {
          char s = leb0_state(u.ubi_num);
          if (!cut) KEXPECT_EQ(s, 'e');
          if (s != 'o' && s != 'e') KEXPECT_EQ(n * 1000 + s, 0);
        });
    KEXPECT(cuts >= 2);
  });
  KEXPECT(ran);
}

// Creating volume 1 rewrites both copies of the volume table; after any
// cut the device attaches with volume 0 intact and volume 1 either whole
// or absent, and the PEB accounting adds up.
KTEST(ubi_powercut, volume_table_change) {
  bool ran = in_ubi_thread([] {
    int cuts = sweep([](ubi_attached& u) { make_volume(u.dev(), 1, "second", 2 * LEB); },
                     [](ubi_attached& u, bool cut, int n) {
                       ubi_device* ubi = u.dev();
                       KEXPECT_EQ(leb0_state(u.ubi_num), 'o');
                       ubi_volume* v1 = ubi->volumes[1];
                       if (!cut) KEXPECT(v1 != nullptr);
                       if (v1) {
                         KEXPECT_EQ(v1->reserved_pebs, 2);
                         KEXPECT_STREQ(v1->name, "second");
                       }
                       KEXPECT_EQ(ubi->rsvd_pebs + ubi->avail_pebs, ubi->good_peb_count - ubi->corr_peb_count);
                       KEXPECT_EQ(ubi->vol_count, v1 ? 3 : 2);
                       (void)n;
                     });
    KEXPECT(cuts >= 4);
  });
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo::ktest
