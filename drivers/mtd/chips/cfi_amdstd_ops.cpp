// AMD/Fujitsu operations: chips are claimed as in the Intel/Sharp driver,
// but completion is seen by the toggle method (two reads that agree), and
// every command is preceded by the two unlock cycles.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>

#include "cfi_amdstd.h"
#include "cfi_intelext.h"

namespace zelvo {

namespace {

cfi_pri_amdstd* amdext(cfi_chip_set* cfi) { return static_cast<cfi_pri_amdstd*>(cfi->command_set_data); }

// Nothing toggles: the chip's embedded algorithm is not running.
bool chip_ready(flash_map* map, unsigned long addr) {
  map_word d = map_read(map, addr);
  map_word t = map_read(map, addr);
  return d == t;
}

bool chip_good(flash_map* map, unsigned long addr, map_word expected) {
  map_word d = map_read(map, addr);
  map_word t = map_read(map, addr);
  return d == t && d == expected;
}

void unlock_cycles(flash_map* map, cfi_chip_set* cfi, u32 base) {
  cfi_send_gen_cmd(0xAA, static_cast<u32>(cfi->unlock_addr_1), base, map, cfi);
  cfi_send_gen_cmd(0x55, static_cast<u32>(cfi->unlock_addr_2), base, map, cfi);
}

// Drops the lock for a microsecond so that others get in.
void spin_a_microsecond(flash_chip* chip) {
  mutex_unlock(&chip->lock);
  udelay(1);
  cond_resched();
  mutex_lock(&chip->lock);
}

// Waits `usecs` with the lock dropped: busy below a tick, else sleeping.
void wait_typical(flash_chip* chip, u32 usecs) {
  mutex_unlock(&chip->lock);
  if (usecs < 1000) udelay(usecs);
  else msleep((usecs + 999) / 1000);
  mutex_lock(&chip->lock);
}

int get_chip(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  cfi_pri_amdstd* extp = amdext(cfi);
  for (;;) {
    u32 timeo = jiffies + HZ;
    bool again = false;
    while (!again) {
      switch (chip->state) {
        case FL_STATUS:
          if (chip_ready(map, adr)) return 0;
          if (time_after(jiffies, timeo)) {
            printk(KERN_ERR "Waiting for chip to be ready timed out.\n");
            return -EIO;
          }
          spin_a_microsecond(chip);
          continue;
        case FL_READY:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
          return 0;
        case FL_ERASING:
          if (extp && (extp->erase_suspend & 3) &&
              (mode == FL_READY || mode == FL_POINT || (mode == FL_WRITING && (extp->erase_suspend & 2)))) {
            map_write(map, cfi_build_cmd(0xB0, map, cfi), chip->in_progress_addr);
            chip->old_state = FL_ERASING;
            chip->state = FL_ERASE_SUSPENDING;
            chip->erase_interrupted = 1;
            while (!chip_ready(map, adr)) {
              if (time_after(jiffies, timeo)) {
                cfi_amdstd_put_chip(map, chip);
                printk(KERN_ERR "MTD %s(): chip not ready after erase suspend\n", "get_chip");
                return -EIO;
              }
              spin_a_microsecond(chip);
            }
            chip->state = FL_READY;
            return 0;
          }
          break;
        case FL_SHUTDOWN:
          return -EIO;
        case FL_POINT:
          if (mode == FL_READY && chip->old_state == FL_READY) return 0;
          break;
        default:
          break;
      }
      intelext_sleep_on_chip(chip);
      again = true;
    }
  }
}

}  // namespace

void cfi_amdstd_put_chip(flash_map* map, flash_chip* chip) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  switch (chip->old_state) {
    case FL_ERASING: {
      bool m29ew = cfi->manufacturer_id == 0x0089 &&
                   ((cfi->chip_word_bytes == 1 && (cfi->chip_id & 0xFF) == 0x7E) ||
                    (cfi->chip_word_bytes == 2 && cfi->chip_id == 0x227E));
      if (m29ew) map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->in_progress_addr);
      map_write(map, cfi->sector_erase_cmd, chip->in_progress_addr);
      if (m29ew) {
        udelay(500);
        cond_resched();
      }
      chip->old_state = FL_READY;
      chip->state = FL_ERASING;
      break;
    }
    case FL_READY:
    case FL_STATUS:
      break;
    default:
      printk(KERN_ERR "MTD: put_chip() called with oldstate %d!!\n", chip->old_state);
  }
  wake_up_all(&chip->wait);
}

namespace {

void put_chip(flash_map* map, flash_chip* chip) { cfi_amdstd_put_chip(map, chip); }

// Polls until the chip stops toggling; false after the deadline. While an
// erase-suspending reader holds the chip, the poll sleeps and the deadline
// is renewed.
bool poll_until_ready(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state running, u32 first,
                      u32 after_sleep) {
  u32 timeo = jiffies + first;
  for (;;) {
    if (chip->state != running) {
      intelext_sleep_on_chip(chip);
      timeo = jiffies + after_sleep;
      continue;
    }
    if (time_after(jiffies, timeo) && !chip_ready(map, adr)) return false;
    if (chip_ready(map, adr)) return true;
    spin_a_microsecond(chip);
  }
}

int do_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, map_word datum) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = get_chip(map, chip, adr, FL_WRITING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  // Nothing to program when the flash holds the datum already.
  if (map_read(map, adr) == datum) goto op_done;
  map_set_vpp(map, 1);
  for (int attempt = 0;; ++attempt) {
    unlock_cycles(map, cfi, chip->start);
    cfi_send_gen_cmd(0xA0, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    map_write(map, datum, adr);
    chip->state = FL_WRITING;
    mutex_unlock(&chip->lock);
    if (map->invalidate_cache) map->invalidate_cache(map, adr, map->bank_width);
    mutex_lock(&chip->lock);
    wait_typical(chip, static_cast<u32>(chip->word_write_time));
    if (!poll_until_ready(map, chip, adr, FL_WRITING, 2, 500))
      printk(KERN_WARNING "MTD %s(): software timeout\n", "do_write_oneword");
    if (chip_good(map, adr, datum)) break;
    map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
    if (attempt == 3) {
      ret = -EIO;
      break;
    }
  }
  map_set_vpp(map, 0);
op_done:
  chip->state = FL_READY;
  put_chip(map, chip);
  mutex_unlock(&chip->lock);
  return ret;
}

// The bank word at `adr` with `n` bytes at lane `gap` replaced: partial
// words keep what the flash holds in their other lanes.
map_word merged_word(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int gap, int n) {
  mutex_lock(&chip->lock);
  while (chip->state != FL_READY) intelext_sleep_on_chip(chip);
  map_word present = map_read(map, adr + chip->start);
  mutex_unlock(&chip->lock);
  u8 bytes[4];
  memcpy(bytes, &present, 4);
  memcpy(bytes + gap, buf, n);
  map_word w = 0;
  memcpy(&w, bytes, map->bank_width);
  return w;
}

}  // namespace

int cfi_amdstd_write_words(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  const int bw = map->bank_width;
  int chipnum = static_cast<int>(to >> cfi->chip_shift);
  unsigned long ofs = static_cast<unsigned long>(to - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len) {
    int gap = static_cast<int>(ofs % bw);
    int n = bw - gap < static_cast<int>(len) ? bw - gap : static_cast<int>(len);
    flash_chip* chip = &cfi->chips[chipnum];
    map_word datum;
    if (gap || n < bw) {
      datum = merged_word(map, chip, ofs - gap, buf, gap, n);
    } else {
      datum = 0;
      memcpy(&datum, buf, bw);
    }
    int ret = do_write_oneword(map, chip, ofs - gap, datum);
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

namespace {

int do_write_buffer(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int len) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  const int bw = map->bank_width;
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = get_chip(map, chip, adr, FL_WRITING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  unlock_cycles(map, cfi, chip->start);
  map_write(map, cfi_build_cmd(0x25, map, cfi), adr);
  chip->state = FL_WRITING_TO_BUFFER;
  int words = len / bw;
  map_write(map, cfi_build_cmd(static_cast<u8>(words - 1), map, cfi), adr);
  unsigned long last = adr;
  for (int i = 0; i < words; ++i) {
    map_word w = 0;
    memcpy(&w, buf + i * bw, bw);
    last = adr + i * bw;
    map_write(map, w, last);
  }
  map_write(map, cfi_build_cmd(0x29, map, cfi), adr);
  chip->state = FL_WRITING;
  mutex_unlock(&chip->lock);
  if (map->invalidate_cache) map->invalidate_cache(map, last, bw);
  mutex_lock(&chip->lock);
  wait_typical(chip, static_cast<u32>(chip->word_write_time));
  if (!poll_until_ready(map, chip, last, FL_WRITING, 2, 500)) {
    // Abort the write-to-buffer sequence.
    unlock_cycles(map, cfi, chip->start);
    cfi_send_gen_cmd(0xF0, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    printk(KERN_WARNING "MTD %s(): software timeout\n", "do_write_buffer");
    ret = -EIO;
  }
  chip->state = FL_READY;
  map_set_vpp(map, 0);
  put_chip(map, chip);
  mutex_unlock(&chip->lock);
  return ret;
}

}  // namespace

int cfi_amdstd_write_buffers(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  const u32 bw = static_cast<u32>(map->bank_width);
  const u32 wbufsize = static_cast<u32>(cfi->interleave) << cfi->query->max_buffer_write_size;
  u64 ofs = static_cast<u64>(to);
  // An unaligned head goes word by word.
  if (ofs % bw) {
    u32 head = bw - static_cast<u32>(ofs % bw);
    if (head > len) head = len;
    int ret = cfi_amdstd_write_words(mtd, static_cast<s64>(ofs), head, retlen, buf);
    if (ret) return ret;
    ofs += head;
    buf += head;
    len -= head;
  }
  while (len >= 2 * bw) {
    int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
    if (chipnum >= cfi->chip_count) return 0;
    unsigned long chip_ofs = static_cast<unsigned long>(ofs - (static_cast<u64>(chipnum) << cfi->chip_shift));
    u32 size = wbufsize - (chip_ofs & (wbufsize - 1));
    if (size > len) size = len;
    size -= size % bw;
    int ret = do_write_buffer(map, &cfi->chips[chipnum], chip_ofs, buf, static_cast<int>(size));
    if (ret) return ret;
    ofs += size;
    buf += size;
    len -= size;
    *retlen += size;
  }
  if (len) return cfi_amdstd_write_words(mtd, static_cast<s64>(ofs), len, retlen, buf);
  return 0;
}

namespace {

int erase_poll(flash_map* map, flash_chip* chip, unsigned long adr, const char* who) {
  u32 timeo = jiffies + 20 * HZ;
  for (;;) {
    if (chip->state != FL_ERASING) {
      intelext_sleep_on_chip(chip);
      continue;
    }
    if (chip->erase_interrupted) {
      // Suspended and resumed meanwhile: the erase gets its full time.
      chip->erase_interrupted = 0;
      timeo = jiffies + 20 * HZ;
    }
    if (chip_ready(map, adr)) break;
    if (time_after(jiffies, timeo)) {
      printk(KERN_WARNING "MTD %s(): software timeout\n", who);
      break;
    }
    mutex_unlock(&chip->lock);
    msleep(1);
    mutex_lock(&chip->lock);
  }
  return chip_good(map, adr, ~map_word{0} >> (32 - 8 * map->bank_width)) ? 0 : -EIO;
}

int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int len, void*) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = get_chip(map, chip, adr, FL_ERASING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  unlock_cycles(map, cfi, chip->start);
  cfi_send_gen_cmd(0x80, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
  unlock_cycles(map, cfi, chip->start);
  map_write(map, cfi->sector_erase_cmd, adr);
  chip->state = FL_ERASING;
  chip->erase_interrupted = 0;
  chip->in_progress_addr = static_cast<u32>(adr);
  mutex_unlock(&chip->lock);
  if (map->invalidate_cache) map->invalidate_cache(map, adr, len);
  mutex_lock(&chip->lock);
  wait_typical(chip, static_cast<u32>(chip->erase_time) * 500);
  ret = erase_poll(map, chip, adr, "do_erase_oneblock");
  if (ret) map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
  chip->state = FL_READY;
  map_set_vpp(map, 0);
  put_chip(map, chip);
  mutex_unlock(&chip->lock);
  return ret;
}

}  // namespace

int cfi_amdstd_erase_varsize(mtd_device* mtd, mtd_erase_request* instr) {
  int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<s64>(instr->address), instr->length, nullptr);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int cfi_amdstd_erase_chip(mtd_device* mtd, mtd_erase_request* instr) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  if (instr->address != 0 || instr->length != mtd->size) return -EINVAL;
  flash_chip* chip = &cfi->chips[0];
  unsigned long adr = cfi_build_cmd_addr(static_cast<u32>(cfi->unlock_addr_1), map, cfi);
  mutex_lock(&chip->lock);
  int ret = get_chip(map, chip, adr, FL_WRITING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  unlock_cycles(map, cfi, chip->start);
  cfi_send_gen_cmd(0x80, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
  unlock_cycles(map, cfi, chip->start);
  cfi_send_gen_cmd(0x10, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
  chip->state = FL_ERASING;
  chip->erase_interrupted = 0;
  chip->in_progress_addr = static_cast<u32>(adr);
  mutex_unlock(&chip->lock);
  if (map->invalidate_cache) map->invalidate_cache(map, 0, map->size);
  mutex_lock(&chip->lock);
  wait_typical(chip, static_cast<u32>(chip->erase_time) * 500);
  ret = erase_poll(map, chip, adr, "do_erase_chip");
  if (ret) map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
  chip->state = FL_READY;
  map_set_vpp(map, 0);
  put_chip(map, chip);
  mutex_unlock(&chip->lock);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int cfi_amdstd_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  int chipnum = static_cast<int>(from >> cfi->chip_shift);
  unsigned long ofs = static_cast<unsigned long>(from - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len && chipnum < cfi->chip_count) {
    flash_chip* chip = &cfi->chips[chipnum];
    u32 thislen = (ofs + len) >> cfi->chip_shift ? static_cast<u32>((1ul << cfi->chip_shift) - ofs) : len;
    unsigned long adr = ofs + chip->start;
    unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bank_width - 1);
    mutex_lock(&chip->lock);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret) {
      mutex_unlock(&chip->lock);
      return ret;
    }
    if (chip->state != FL_POINT && chip->state != FL_READY) {
      map_write(map, cfi_build_cmd(0xF0, map, cfi), cmd_addr);
      chip->state = FL_READY;
    }
    map_copy_from(map, buf, adr, thislen);
    put_chip(map, chip);
    mutex_unlock(&chip->lock);
    *retlen += thislen;
    len -= thislen;
    buf += thislen;
    ofs = 0;
    ++chipnum;
  }
  return 0;
}

int cfi_amdstd_secsi_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  int chipnum = static_cast<int>(from / 8);
  u32 ofs = static_cast<u32>(from % 8);
  while (len && chipnum < cfi->chip_count) {
    flash_chip* chip = &cfi->chips[chipnum];
    u32 thislen = 8 - ofs < len ? 8 - ofs : len;
    mutex_lock(&chip->lock);
    while (chip->state != FL_READY) intelext_sleep_on_chip(chip);
    chip->state = FL_READY;
    unlock_cycles(map, cfi, chip->start);
    cfi_send_gen_cmd(0x88, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    map_copy_from(map, buf, chip->start + ofs, thislen);
    unlock_cycles(map, cfi, chip->start);
    cfi_send_gen_cmd(0x90, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    cfi_send_gen_cmd(0x00, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    wake_up_all(&chip->wait);
    mutex_unlock(&chip->lock);
    *retlen += thislen;
    len -= thislen;
    buf += thislen;
    ofs = 0;
    ++chipnum;
  }
  return 0;
}

namespace {

int do_atmel_xxlock(flash_map* map, flash_chip* chip, unsigned long adr, int, void* thunk) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  bool lock = thunk != nullptr;
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = get_chip(map, chip, adr, lock ? FL_LOCKING : FL_UNLOCKING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  chip->state = lock ? FL_LOCKING : FL_UNLOCKING;
  cfi_send_gen_cmd(0xAA, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
  if (lock) {
    cfi_send_gen_cmd(0x55, static_cast<u32>(cfi->unlock_addr_2), chip->start, map, cfi);
    cfi_send_gen_cmd(0x80, static_cast<u32>(cfi->unlock_addr_1), chip->start, map, cfi);
    unlock_cycles(map, cfi, chip->start);
    map_write(map, cfi_build_cmd(0x40, map, cfi), adr);
  } else {
    map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
  }
  chip->state = FL_READY;
  put_chip(map, chip);
  mutex_unlock(&chip->lock);
  return 0;
}

}  // namespace

int cfi_atmel_lock(mtd_device* mtd, s64 ofs, u64 len) {
  static int lock_marker;
  return cfi_varsize_frob(mtd, do_atmel_xxlock, ofs, len, &lock_marker);
}

int cfi_atmel_unlock(mtd_device* mtd, s64 ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_atmel_xxlock, ofs, len, nullptr);
}

void cfi_amdstd_sync(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  int i = 0;
  for (; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    for (;;) {
      flash_chip_state s = chip->state;
      if (s == FL_READY || s == FL_STATUS || s == FL_CFI_QUERY || s == FL_JEDEC_QUERY) {
        chip->old_state = chip->state;
        chip->state = FL_SYNCING;
        break;
      }
      if (s == FL_SYNCING) break;
      intelext_sleep_on_chip(chip);
    }
    mutex_unlock(&chip->lock);
  }
  for (--i; i >= 0; --i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_SYNCING) {
      chip->state = chip->old_state;
      wake_up_all(&chip->wait);
    }
    mutex_unlock(&chip->lock);
  }
}

int cfi_amdstd_suspend(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  int i = 0;
  for (; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    flash_chip_state s = chip->state;
    bool refused = false;
    if (s == FL_READY || s == FL_STATUS || s == FL_CFI_QUERY || s == FL_JEDEC_QUERY) {
      chip->old_state = chip->state;
      chip->state = FL_PM_SUSPENDED;
    } else if (s != FL_PM_SUSPENDED) {
      refused = true;
    }
    mutex_unlock(&chip->lock);
    if (refused) break;
  }
  if (i == cfi->chip_count) return 0;
  for (; i >= 0; --i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_PM_SUSPENDED) {
      chip->state = chip->old_state;
      wake_up_all(&chip->wait);
    }
    mutex_unlock(&chip->lock);
  }
  return -EAGAIN;
}

void cfi_amdstd_resume(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_PM_SUSPENDED) {
      chip->state = FL_READY;
      map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
      wake_up_all(&chip->wait);
    } else {
      printk(KERN_ERR "Argh. Chip not in PM_SUSPENDED state upon resume()\n");
    }
    mutex_unlock(&chip->lock);
  }
}

int cfi_amdstd_reset(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
      map_write(map, cfi_build_cmd(0xF0, map, cfi), chip->start);
      chip->state = FL_SHUTDOWN;
      put_chip(map, chip);
    }
    mutex_unlock(&chip->lock);
  }
  return 0;
}

}  // namespace zelvo
