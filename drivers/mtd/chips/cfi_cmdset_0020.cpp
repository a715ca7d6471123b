// The ST advanced command-set driver: Intel-style commands and status
// register, but a simpler state machine: each operation waits for the chip
// itself, writes always go through the write buffer, and the write unit is
// 8 bytes.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>

#include "cfi_intelext.h"

namespace zelvo {

namespace {

void cfi_staa_destroy(mtd_device* mtd);

chip_driver cfi_staa_chipdrv = {nullptr, cfi_staa_destroy, nullptr, "cfi_cmdset_0020", {}};

map_word cmd(flash_map* map, u8 c) { return cfi_build_cmd(c, map, map_cfi(map)); }
bool all_ready(flash_map* map, map_word status) { return map_word_all(map, map_cfi(map), status, 0x80); }

// Drops the lock for a microsecond so that others get in.
void spin_a_microsecond(flash_chip* chip) {
  mutex_unlock(&chip->lock);
  udelay(1);
  cond_resched();
  mutex_lock(&chip->lock);
}

void sleep_ms_unlocked(flash_chip* chip, u32 ms) {
  mutex_unlock(&chip->lock);
  msleep(ms);
  mutex_lock(&chip->lock);
}

// Waits, with chip->lock held, until the chip is idle in status mode; a
// chip in array mode proceeds at once when `ready_proceeds`. -EIO after a
// second without the chip getting ready (the lock is then released).
int idle_wait(flash_map* map, flash_chip* chip, unsigned long adr, bool ready_proceeds, const char* what) {
  u32 timeo = jiffies + HZ;
  for (;;) {
    switch (chip->state) {
      case FL_READY:
        if (ready_proceeds) return 0;
        [[fallthrough]];
      case FL_CFI_QUERY:
      case FL_JEDEC_QUERY:
        map_write(map, cmd(map, 0x70), adr);
        chip->state = FL_STATUS;
        [[fallthrough]];
      case FL_STATUS: {
        map_word status = map_read(map, adr);
        if (all_ready(map, status)) return 0;
        if (time_after(jiffies, timeo)) {
          mutex_unlock(&chip->lock);
          if (ready_proceeds)
            printk(KERN_ERR "waiting for chip to be ready timed out in buffer write Xstatus = %lx, status = %lx\n",
                   static_cast<unsigned long>(status), static_cast<unsigned long>(map_read(map, adr)));
          else
            printk(KERN_ERR "waiting for chip to be ready timed out in %s\n", what);
          return -EIO;
        }
        spin_a_microsecond(chip);
        continue;
      }
      default:
        intelext_sleep_on_chip(chip);
        timeo = jiffies + HZ;
    }
  }
}

int do_read_onechip(flash_map* map, flash_chip* chip, unsigned long adr, u32 len, u8* buf) {
  cfi_chip_set* cfi = map_cfi(map);
  auto* extp = static_cast<cfi_pri_intelext*>(cfi->command_set_data);
  adr += chip->start;
  unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bank_width - 1);
  bool suspended = false;
  mutex_lock(&chip->lock);
  u32 timeo = jiffies + HZ;
  for (bool proceed = false; !proceed;) {
    switch (chip->state) {
      case FL_ERASING:
        if (!extp || !(extp->feature_support & INTELEXT_ERASE_SUSPEND)) {
          intelext_sleep_on_chip(chip);
          timeo = jiffies + HZ;
          continue;
        }
        map_write(map, cmd(map, 0xB0), cmd_addr);
        map_write(map, cmd(map, 0x70), cmd_addr);
        chip->old_state = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        for (;;) {
          map_word status = map_read(map, cmd_addr);
          if (all_ready(map, status)) break;
          if (time_after(jiffies, timeo)) {
            map_write(map, cmd(map, 0xD0), cmd_addr);
            map_write(map, cmd(map, 0x70), cmd_addr);
            chip->state = FL_ERASING;
            wake_up_all(&chip->wait);
            mutex_unlock(&chip->lock);
            printk(KERN_ERR "Chip not ready after erase suspended: status = 0x%lx\n",
                   static_cast<unsigned long>(status));
            return -EIO;
          }
          spin_a_microsecond(chip);
        }
        suspended = true;
        map_write(map, cmd(map, 0xFF), cmd_addr);
        chip->state = FL_READY;
        proceed = true;
        break;
      case FL_READY:
        proceed = true;
        break;
      case FL_CFI_QUERY:
      case FL_JEDEC_QUERY:
        map_write(map, cmd(map, 0x70), cmd_addr);
        chip->state = FL_STATUS;
        [[fallthrough]];
      case FL_STATUS: {
        map_word status = map_read(map, cmd_addr);
        if (all_ready(map, status)) {
          map_write(map, cmd(map, 0xFF), cmd_addr);
          chip->state = FL_READY;
          proceed = true;
          break;
        }
        if (time_after(jiffies, timeo)) {
          mutex_unlock(&chip->lock);
          printk(KERN_ERR "waiting for chip to be ready timed out in read. WSM status = %lx\n",
                 static_cast<unsigned long>(status));
          return -EIO;
        }
        spin_a_microsecond(chip);
        break;
      }
      default:
        intelext_sleep_on_chip(chip);
        timeo = jiffies + HZ;
    }
  }
  map_copy_from(map, buf, adr, len);
  if (suspended) {
    chip->state = chip->old_state;
    map_write(map, cmd(map, 0xD0), cmd_addr);
    map_write(map, cmd(map, 0x70), cmd_addr);
  }
  wake_up_all(&chip->wait);
  mutex_unlock(&chip->lock);
  return 0;
}

int cfi_staa_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  int chipnum = static_cast<int>(from >> cfi->chip_shift);
  unsigned long ofs = static_cast<unsigned long>(from - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len && chipnum < cfi->chip_count) {
    u32 thislen = (ofs + len) >> cfi->chip_shift ? static_cast<u32>((1ul << cfi->chip_shift) - ofs) : len;
    int ret = do_read_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
    if (ret) return ret;
    *retlen += thislen;
    len -= thislen;
    buf += thislen;
    ofs = 0;
    ++chipnum;
  }
  return 0;
}

int do_write_buffer(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int len) {
  cfi_chip_set* cfi = map_cfi(map);
  const int bw = map->bank_width;
  const u32 wbufsize = static_cast<u32>(cfi->interleave) << cfi->query->max_buffer_write_size;
  adr += chip->start;
  if (adr & (bw - 1)) return -EINVAL;
  unsigned long cmd_adr = adr & ~static_cast<unsigned long>(wbufsize - 1);
  mutex_lock(&chip->lock);
  int ret = idle_wait(map, chip, cmd_adr, true, "buffer write");
  if (ret) return ret;
  map_set_vpp(map, 1);
  map_write(map, cmd(map, 0xE8), cmd_adr);
  chip->state = FL_WRITING_TO_BUFFER;
  int z = 0;
  for (; z < 100; ++z) {
    if (all_ready(map, map_read(map, cmd_adr))) break;
    spin_a_microsecond(chip);
  }
  if (z == 100) {
    map_word status = map_read(map, cmd_adr);
    map_set_vpp(map, 0);
    map_write(map, cmd(map, 0x70), cmd_adr);
    chip->state = FL_STATUS;
    mutex_unlock(&chip->lock);
    printk(KERN_ERR "Chip not ready for buffer write. Xstatus = %lx\n", static_cast<unsigned long>(status));
    return -EIO;
  }
  // A final piece that is not a whole number of bank words (the flush of a
  // gathered write) is loaded as whole words, padded with ones, which
  // program nothing; the word count covers every word loaded.
  map_write(map, cmd(map, static_cast<u8>((len + bw - 1) / bw - 1)), cmd_adr);
  for (int i = 0; i < len; i += bw) {
    map_word w = ~map_word{0};
    memcpy(&w, buf + i, len - i < bw ? len - i : bw);
    map_write(map, w, adr + i);
  }
  map_write(map, cmd(map, 0xD0), cmd_adr);
  chip->state = FL_WRITING;
  mutex_unlock(&chip->lock);
  if (chip->buffer_write_time < 1000) udelay(chip->buffer_write_time);
  else msleep(chip->buffer_write_time / 1000);
  mutex_lock(&chip->lock);
  u32 timeo = jiffies + HZ / 2;
  int polls = 0;
  for (;;) {
    if (chip->state != FL_WRITING) {
      intelext_sleep_on_chip(chip);
      timeo = jiffies + HZ / 2;
      continue;
    }
    if (all_ready(map, map_read(map, cmd_adr))) break;
    if (time_after(jiffies, timeo)) {
      map_write(map, cmd(map, 0x50), cmd_adr);
      map_write(map, cmd(map, 0x70), adr);
      chip->state = FL_STATUS;
      map_set_vpp(map, 0);
      mutex_unlock(&chip->lock);
      printk(KERN_ERR "waiting for chip to be ready timed out in bufwrite\n");
      return -EIO;
    }
    spin_a_microsecond(chip);
    ++polls;
  }
  // Follow the chip's real program time.
  if (!polls) {
    if (chip->buffer_write_time > 1) --chip->buffer_write_time;
  } else if (polls > 1) {
    ++chip->buffer_write_time;
  }
  map_set_vpp(map, 0);
  chip->state = FL_STATUS;
  map_word status = map_read(map, cmd_adr);
  if (map_word_any(map, cfi, status, 0x3A)) {
    map_write(map, cmd(map, 0x50), cmd_adr);
    map_write(map, cmd(map, 0x70), adr);
    ret = map_word_any(map, cfi, status, 0x02) ? -EROFS : -EIO;
  }
  wake_up_all(&chip->wait);
  mutex_unlock(&chip->lock);
  return ret;
}

int cfi_staa_write_buffers(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  const u32 wbufsize = static_cast<u32>(cfi->interleave) << cfi->query->max_buffer_write_size;
  int chipnum = static_cast<int>(to >> cfi->chip_shift);
  unsigned long ofs = static_cast<unsigned long>(to - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len) {
    u32 size = wbufsize - (ofs & (wbufsize - 1));
    if (size > len) size = len;
    int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, static_cast<int>(size));
    if (ret) return ret;
    ofs += size;
    buf += size;
    *retlen += size;
    len -= size;
    if (ofs >> cfi->chip_shift) {
      ofs = 0;
      if (++chipnum == cfi->chip_count) return 0;
    }
  }
  return 0;
}

// Gathers vectors into whole write units (8 bytes); a unit split over
// elements is assembled in a bounce buffer.
int cfi_staa_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  const u32 unit = mtd->writesize;
  auto* buffer = static_cast<u8*>(kmalloc(unit, GFP_KERNEL));
  if (!buffer) return -ENOMEM;
  u32 written = 0, pending = 0;
  int ret = 0;
  for (unsigned long i = 0; i < count; ++i) {
    u32 elem_len = vecs[i].length;
    const u8* elem = static_cast<const u8*>(vecs[i].base);
    if (!elem_len) continue;
    if (pending) {
      if (pending + elem_len < unit) {
        memcpy(buffer + pending, elem, elem_len);
        pending += elem_len;
        continue;
      }
      u32 fill = unit - pending;
      memcpy(buffer + pending, elem, fill);
      u32 thislen = 0;
      ret = mtd_write(mtd, to, unit, &thislen, buffer);
      written += thislen;
      if (ret || thislen != unit) goto out;
      to += unit;
      elem += fill;
      elem_len -= fill;
      pending = 0;
    }
    u32 whole = elem_len - elem_len % unit;
    if (whole) {
      u32 thislen = 0;
      ret = mtd_write(mtd, to, whole, &thislen, elem);
      written += thislen;
      if (ret || thislen != whole) goto out;
      to += whole;
    }
    pending = elem_len - whole;
    memset(buffer, 0xFF, unit);
    memcpy(buffer, elem + whole, pending);
  }
  if (pending) {
    u32 thislen = 0;
    ret = mtd_write(mtd, to, pending, &thislen, buffer);
    written += thislen;
  }
out:
  if (retlen) *retlen = written;
  kfree(buffer);
  return ret;
}

int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr) {
  cfi_chip_set* cfi = map_cfi(map);
  adr += chip->start;
  mutex_lock(&chip->lock);
  for (int retries = 3;;) {
    int ret = idle_wait(map, chip, adr, false, "erase");
    if (ret) return ret;
    map_set_vpp(map, 1);
    map_write(map, cmd(map, 0x50), adr);
    map_write(map, cmd(map, 0x20), adr);
    map_write(map, cmd(map, 0xD0), adr);
    chip->state = FL_ERASING;
    sleep_ms_unlocked(chip, 1000);
    u32 timeo = jiffies + 20 * HZ;
    for (;;) {
      if (chip->state != FL_ERASING) {
        intelext_sleep_on_chip(chip);
        timeo = jiffies + 20 * HZ;
        continue;
      }
      map_word status = map_read(map, adr);
      if (all_ready(map, status)) break;
      if (time_after(jiffies, timeo)) {
        map_write(map, cmd(map, 0x70), adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "waiting for erase to complete timed out. Xstatus = %lx, status = %lx.\n",
               static_cast<unsigned long>(status), static_cast<unsigned long>(map_read(map, adr)));
        map_set_vpp(map, 0);
        mutex_unlock(&chip->lock);
        return -EIO;
      }
      spin_a_microsecond(chip);
    }
    map_set_vpp(map, 0);
    map_write(map, cmd(map, 0x70), adr);
    chip->state = FL_STATUS;
    map_word status = map_read(map, adr);
    ret = 0;
    if (map_word_any(map, cfi, status, 0x3A)) {
      int width = cfi_chip_word_width(map, cfi);
      u32 chipstatus = status & ((width >= 4) ? ~0u : (1u << (8 * width)) - 1);
      if (map->byte_order == MAP_BYTE_ORDER_BIG) chipstatus >>= 8 * (width - 1);
      chipstatus &= 0xFF;
      if (status != cfi_build_cmd(static_cast<u8>(chipstatus), map, cfi)) {
        chipstatus = cfi_merge_status(status, map, cfi);
        printk(KERN_WARNING "Status is not identical for all chips: 0x%lx. Merging to give 0x%02x\n",
               static_cast<unsigned long>(status), chipstatus);
      }
      map_write(map, cmd(map, 0x50), adr);
      map_write(map, cmd(map, 0x70), adr);
      if ((chipstatus & 0x30) == 0x30) {
        printk(KERN_NOTICE "Chip reports improper command sequence: status 0x%x\n", chipstatus);
        ret = -EIO;
      } else if (chipstatus & 0x02) {
        ret = -EROFS;
      } else if (chipstatus & 0x08) {
        printk(KERN_WARNING "Chip reports voltage low on erase: status 0x%x\n", chipstatus);
        ret = -EIO;
      } else if ((chipstatus & 0x20) && retries--) {
        printk(KERN_DEBUG "Chip erase failed at 0x%08lx: status 0x%x. Retrying...\n", adr, chipstatus);
        continue;
      } else if (chipstatus & 0x20) {
        printk(KERN_DEBUG "Chip erase failed at 0x%08lx: status 0x%x\n", adr, chipstatus);
        ret = -EIO;
      }
    }
    wake_up_all(&chip->wait);
    mutex_unlock(&chip->lock);
    return ret;
  }
}

int erase_one(flash_map* map, flash_chip* chip, unsigned long adr, int, void*) {
  return do_erase_oneblock(map, chip, adr);
}

int cfi_staa_erase_varsize(mtd_device* mtd, mtd_erase_request* instr) {
  int ret = cfi_varsize_frob(mtd, erase_one, static_cast<s64>(instr->address), instr->length, nullptr);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int do_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, bool lock) {
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = idle_wait(map, chip, adr, false, lock ? "lock" : "unlock");
  if (ret) return ret;
  map_set_vpp(map, 1);
  map_write(map, cmd(map, 0x60), adr);
  map_write(map, cmd(map, lock ? 0x01 : 0xD0), adr);
  chip->state = lock ? FL_LOCKING : FL_UNLOCKING;
  sleep_ms_unlocked(chip, 1000);
  u32 timeo = jiffies + 2 * HZ;
  for (;;) {
    map_word status = map_read(map, adr);
    if (all_ready(map, status)) break;
    if (time_after(jiffies, timeo)) {
      map_write(map, cmd(map, 0x70), adr);
      chip->state = FL_STATUS;
      printk(KERN_ERR "waiting for %s to complete timed out. Xstatus = %lx, status = %lx.\n", lock ? "lock" : "unlock",
             static_cast<unsigned long>(status), static_cast<unsigned long>(map_read(map, adr)));
      map_set_vpp(map, 0);
      mutex_unlock(&chip->lock);
      return -EIO;
    }
    spin_a_microsecond(chip);
  }
  chip->state = FL_STATUS;
  map_set_vpp(map, 0);
  wake_up_all(&chip->wait);
  mutex_unlock(&chip->lock);
  return 0;
}

int cfi_staa_lock(mtd_device* mtd, s64 ofs, u64 len) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  if (static_cast<u64>(ofs) % mtd->erasesize || len % mtd->erasesize) return -EINVAL;
  int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
  unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<s64>(chipnum) << cfi->chip_shift));
  while (len) {
    int ret = do_xxlock_oneblock(map, &cfi->chips[chipnum], adr, true);
    if (ret) return ret;
    adr += mtd->erasesize;
    len -= mtd->erasesize;
    if (adr >> cfi->chip_shift) {
      adr = 0;
      if (++chipnum >= cfi->chip_count) break;
    }
  }
  return 0;
}

// One unlock command clears every block lock of the chip holding `ofs`.
int cfi_staa_unlock(mtd_device* mtd, s64 ofs, u64) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
  unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<s64>(chipnum) << cfi->chip_shift));
  return do_xxlock_oneblock(map, &cfi->chips[chipnum], adr, false);
}

bool idle_state(flash_chip_state s) {
  return s == FL_READY || s == FL_STATUS || s == FL_CFI_QUERY || s == FL_JEDEC_QUERY;
}

void cfi_staa_sync(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  int i = 0;
  for (; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    while (!idle_state(chip->state) && chip->state != FL_SYNCING) intelext_sleep_on_chip(chip);
    if (chip->state != FL_SYNCING) {
      chip->old_state = chip->state;
      chip->state = FL_SYNCING;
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

int cfi_staa_suspend(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  int i = 0;
  for (; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    bool refused = false;
    if (idle_state(chip->state)) {
      chip->old_state = chip->state;
      chip->state = FL_PM_SUSPENDED;
    } else if (chip->state != FL_PM_SUSPENDED) {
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

void cfi_staa_resume(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_PM_SUSPENDED) {
      map_write(map, cmd(map, 0xFF), chip->start);
      chip->state = FL_READY;
      wake_up_all(&chip->wait);
    }
    mutex_unlock(&chip->lock);
  }
}

void cfi_staa_destroy(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  kfree(cfi->command_set_data);
  kfree(cfi->query);
  kfree(cfi);
  map->chip_set = nullptr;
  kfree(mtd->erase_regions);
}

}  // namespace

mtd_device* cfi_cmdset_0020(flash_map* map, int primary) {
  cfi_chip_set* cfi = map_cfi(map);
  if (cfi->probe_mode == CFI_MODE_CFI) {
    u16 adr = primary ? cfi->query->primary_table : cfi->query->alternate_table;
    auto* extp = static_cast<cfi_pri_intelext*>(cfi_read_pri(map, adr, sizeof(cfi_pri_intelext), "ST Microelectronics"));
    if (!extp) return nullptr;
    if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '3') {
      printk(KERN_ERR "  Unknown ST Microelectronics Extended Query version %c.%c.\n", extp->major_version,
             extp->minor_version);
      kfree(extp);
      return nullptr;
    }
    if (map->byte_order == MAP_BYTE_ORDER_BIG) {
      extp->feature_support = __builtin_bswap32(extp->feature_support);
      extp->blk_status_reg_mask = static_cast<u16>(__builtin_bswap16(extp->blk_status_reg_mask));
    }
    cfi->command_set_data = extp;
  }
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    chip->word_write_time = 128;
    chip->buffer_write_time = 128;
    chip->erase_time = 1024;
    chip->point_count = 0;
    init_waitqueue_head(&chip->wait);
  }
  auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) {
    printk(KERN_ERR "Failed to allocate memory for MTD device\n");
    kfree(cfi->command_set_data);
    cfi->command_set_data = nullptr;
    return nullptr;
  }
  mtd->private_data = map;
  mtd->type = MTD_NORFLASH;
  mtd->flags = MTD_WRITEABLE;
  mtd->name = map->name;
  mtd->writesize = 8;
  mtd->write_buffer_size = cfi->interleave << cfi->query->max_buffer_write_size;
  mtd->size = static_cast<u64>(cfi->chip_count) << cfi->chip_shift;
  const int regions = cfi->query->num_erase_regions;
  const unsigned long devsize = (1ul << cfi->query->device_size) * cfi->interleave;
  mtd->numeraseregions = regions * cfi->chip_count;
  mtd->erase_regions =
      static_cast<mtd_erase_region*>(kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
  bool ok = mtd->erase_regions != nullptr;
  if (!ok) printk(KERN_ERR "Failed to allocate memory for MTD erase region info\n");
  unsigned long offset = 0;
  for (int i = 0; ok && i < regions; ++i) {
    u32 desc = cfi_erase_region(cfi->query, i);
    u32 size = ((desc >> 8) & ~0xFFu) * cfi->interleave;
    u32 blocks = (desc & 0xFFFF) + 1;
    if (mtd->erasesize < size) mtd->erasesize = size;
    for (int j = 0; j < cfi->chip_count; ++j) {
      mtd_erase_region& r = mtd->erase_regions[j * regions + i];
      r.offset = static_cast<u64>(j) * devsize + offset;
      r.erasesize = size;
      r.numblocks = blocks;
    }
    offset += static_cast<unsigned long>(size) * blocks;
  }
  if (ok && offset != devsize) {
    printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset, devsize);
    ok = false;
  }
  if (!ok) {
    kfree(mtd->erase_regions);
    kfree(mtd);
    kfree(cfi->command_set_data);
    cfi->command_set_data = nullptr;
    return nullptr;
  }
  for (int i = 0; i < mtd->numeraseregions; ++i)
    printk(KERN_DEBUG "%d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
           static_cast<unsigned long long>(mtd->erase_regions[i].offset), mtd->erase_regions[i].erasesize,
           mtd->erase_regions[i].numblocks);
  mtd->erase = cfi_staa_erase_varsize;
  mtd->read = cfi_staa_read;
  mtd->write = cfi_staa_write_buffers;
  mtd->writev = cfi_staa_writev;
  mtd->sync = cfi_staa_sync;
  mtd->lock = cfi_staa_lock;
  mtd->unlock = cfi_staa_unlock;
  mtd->suspend = cfi_staa_suspend;
  mtd->resume = cfi_staa_resume;
  map->chip_driver = &cfi_staa_chipdrv;
  __module_get(cfi_staa_chipdrv.owner);
  return mtd;
}
EXPORT_SYMBOL(cfi_cmdset_0020);

}  // namespace zelvo
