// The fuzzing entry: in the fuzzing runner (tools/ubi_fuzz), each input is
// a flash image of a small NAND device; it is attached, every volume is
// read whole, and the device is detached. Any crash, sanitizer report or
// hang is a fault; attach errors are expected. In the ordinary test runner
// there is no fuzzer and this test does nothing.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>

#include "ktest_flash.h"

extern "C" int zs_ubi_fuzz_run(int (*one_input)(const zelvo::u8* data, size_t size)) __attribute__((weak));

namespace zelvo::ktest {
namespace {

constexpr u32 FUZZ_PEBS = 8;
constexpr u32 FUZZ_PEB = 16 * 1024;
constexpr u32 FUZZ_PAGE = 512;

void read_every_volume(int ubi_num) {
  ubi_device* ubi = ubi_devices[ubi_num];
  char* buf = static_cast<char*>(vmalloc(FUZZ_PEB));
  for (int id = 0; id < ubi->vtbl_slots; id++) {
    ubi_volume_desc* desc = ubi_open_volume(ubi_num, id, OPEN_READONLY);
    if (IS_ERR(desc)) continue;
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    for (int lnum = 0; lnum < desc->vol->used_ebs; lnum++) {
      int len = lnum == desc->vol->used_ebs - 1 ? desc->vol->last_eb_bytes : vi.usable_leb_size;
      ubi_leb_read(desc, lnum, buf, 0, len, 1);
    }
    ubi_close_volume(desc);
  }
  vfree(buf);
}

// Mutations rarely keep a CRC right; for half of the inputs (odd sizes) the
// headers and volume-table records are given correct CRCs again, so that
// the checks behind the CRCs are fuzzed too.
void reseal(nand_sim& nand) {
  using namespace ubi_media;
  constexpr u32 vid_offset = FUZZ_PAGE, data_offset = 2 * FUZZ_PAGE;
  for (u32 p = 0; p < FUZZ_PEBS; p++) {
    u8* peb = nand.data + p * FUZZ_PEB;
    auto* ec = reinterpret_cast<ec_hdr*>(peb);
    if (ec->magic() == EC_HDR_MAGIC) put_be32(ec->raw + HDR_CRC_OFFSET, ubi_crc32(ec, HDR_CRC_OFFSET));
    auto* vid = reinterpret_cast<vid_hdr*>(peb + vid_offset);
    if (vid->magic() != VID_HDR_MAGIC) continue;
    put_be32(vid->raw + HDR_CRC_OFFSET, ubi_crc32(vid, HDR_CRC_OFFSET));
    if (vid->vol_id() != static_cast<u32>(UBI_LAYOUT_VOLUME_ID)) continue;
    auto* rec = reinterpret_cast<vtbl_record*>(peb + data_offset);
    for (u32 i = 0; i < (FUZZ_PEB - data_offset) / VTBL_RECORD_SIZE; i++)
      rec[i].set_crc(ubi_crc32(&rec[i], VTBL_RECORD_SIZE_CRC));
  }
}

const u8* input;
size_t input_size;
int inputs_seen;
unsigned long baseline_free;

// Free pages after an input: the first few inputs warm the caches up; after
// them a steady loss of pages is a leak. Running each input in a fresh
// kernel thread costs the test harness a fifth of a page per input or so;
// a quarter page per input is allowed for it, a lost UBI device (about a
// page) is not.
constexpr int WARM_UP_INPUTS = 8;
constexpr unsigned long LEAK_SLACK_PAGES = 256;
constexpr int INPUTS_PER_SLACK_PAGE = 4;

int one_input(const u8* data, size_t size) {
  input = data;
  input_size = size;
  bool ran = in_ubi_thread([] {
    nand_sim nand(FUZZ_PEBS, FUZZ_PEB, FUZZ_PAGE);
    size_t n = input_size < nand.mtd.size ? input_size : static_cast<size_t>(nand.mtd.size);
    memcpy(nand.data, input, n);
    if (input_size & 1) reseal(nand);
    ubi_attached u(nand);
    if (u.err) return;
    read_every_volume(u.ubi_num);
    ubi_flush(u.ubi_num, -1, -1);
  });
  // A hang is a fault: stop at once with the input kept.
  if (!ran) __builtin_trap();
  unsigned long free_now = global_page_state(NR_FREE_PAGES);
  if (++inputs_seen == WARM_UP_INPUTS) baseline_free = free_now;
  unsigned long slack = LEAK_SLACK_PAGES + static_cast<unsigned long>(inputs_seen / INPUTS_PER_SLACK_PAGE);
  if (inputs_seen > WARM_UP_INPUTS && free_now + slack < baseline_free) __builtin_trap();
  return 0;
}

KTEST(fuzz_ubi, attach_read_detach) {
  if (!zs_ubi_fuzz_run) return;  // not the fuzzing runner
  zs_ubi_fuzz_run(one_input);
}

}  // namespace
}  // namespace zelvo::ktest
