// Writing to AMD/Fujitsu flash while the system is dying: no locks, no
// sleeping, chip states ignored, so that a panic record reaches the flash
// even when the crash left a chip mid-operation.
#include <zelvo/delay.h>
#include <zelvo/errno.h>

#include "cfi_amdstd.h"

namespace zelvo {

namespace {

// Reset-and-poll rounds before the panic path gives a chip up.
constexpr int PANIC_WAIT_ROUNDS = 8;
// One round polls for two ticks.
constexpr int PANIC_POLL_USECS = 2000;

bool chip_ready(flash_map* map, unsigned long addr) { return map_read(map, addr) == map_read(map, addr); }

bool poll_ready(flash_map* map, unsigned long adr) {
  for (int i = 0; i < PANIC_POLL_USECS; ++i) {
    if (chip_ready(map, adr)) return true;
    udelay(1);
  }
  return false;
}

int cfi_amdstd_panic_wait(flash_map* map, flash_chip* chip, unsigned long adr) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  if (chip->state == FL_READY && chip_ready(map, adr)) return 0;
  for (int round = 0; round < PANIC_WAIT_ROUNDS; ++round) {
    map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
    if (poll_ready(map, adr)) return 0;
  }
  return -EBUSY;
}

int do_panic_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, map_word datum) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  adr += chip->start;
  int ret = cfi_amdstd_panic_wait(map, chip, adr);
  if (ret) return ret;
  if (map_read(map, adr) == datum) return 0;
  map_set_vpp(map, 1);
  ret = -EIO;
  for (int attempt = 0; attempt < 4; ++attempt) {
    cfi_send_gen_cmd(0xAA, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, static_cast<u32>(cfi->unlock_addr_2), chip->start, map, cfi);
    cfi_send_gen_cmd(0xA0, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    map_write(map, datum, adr);
    poll_ready(map, adr);
    if (map_read(map, adr) == datum && map_read(map, adr) == datum) {
      ret = 0;
      break;
    }
    map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
  }
  map_set_vpp(map, 0);
  return ret;
}

// The bank word at `adr` of the chip with `n` bytes at lane `gap` replaced.
int merged_word(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int gap, int n, map_word* out) {
  int ret = cfi_amdstd_panic_wait(map, chip, adr + chip->start);
  if (ret) return ret;
  map_word present = map_read(map, adr + chip->start);
  u8 bytes[4];
  memcpy(bytes, &present, 4);
  memcpy(bytes + gap, buf, n);
  *out = 0;
  memcpy(out, bytes, map->bank_width);
  return 0;
}

}  // namespace

int cfi_amdstd_panic_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  const int bw = map->bank_width;
  int chipnum = static_cast<int>(to >> cfi->chip_shift);
  unsigned long ofs = static_cast<unsigned long>(to - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len) {
    flash_chip* chip = &cfi->chips[chipnum];
    int gap = static_cast<int>(ofs % bw);
    int n = bw - gap < static_cast<int>(len) ? bw - gap : static_cast<int>(len);
    map_word datum = 0;
    if (gap || n < bw) {
      int ret = merged_word(map, chip, ofs - gap, buf, gap, n, &datum);
      if (ret) return ret;
    } else {
      memcpy(&datum, buf, bw);
    }
    int ret = do_panic_write_oneword(map, chip, ofs - gap, datum);
    if (ret) return ret;
    ofs += n;
    buf += n;
    len -= n;
    *retlen += n;
    if (ofs >> cfi->chip_shift) {
      ofs = 0;
      if (++chipnum >= cfi->chip_count) return 0;
    }
  }
  return 0;
}

}  // namespace zelvo
