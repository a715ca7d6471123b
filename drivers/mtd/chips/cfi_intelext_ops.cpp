// Intel/Sharp operations: word and buffered programming, block erase and
// locking, reads, direct mapping, sync, system suspend and resume, reset.
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

#include "cfi_intelext.h"
#include "cfi_intelext_ops.h"

namespace zelvo {

namespace {

cfi_pri_intelext* intelext(cfi_chip_set* cfi) { return static_cast<cfi_pri_intelext*>(cfi->command_set_data); }

// Where an offset of the device lies: the chip and the offset within it.
struct chip_pos {
  int chipnum;
  unsigned long ofs;
};

chip_pos split(const cfi_chip_set* cfi, u64 from) {
  int chipnum = static_cast<int>(from >> cfi->chip_shift);
  return {chipnum, static_cast<unsigned long>(from - (static_cast<u64>(chipnum) << cfi->chip_shift))};
}

// Moves past the end of a chip to offset 0 of the next; false past the last.
bool advance(const cfi_chip_set* cfi, chip_pos& p) {
  if ((p.ofs >> cfi->chip_shift) == 0) return true;
  p.ofs = 0;
  return ++p.chipnum < cfi->chip_count;
}

// Fails a program or erase from its status: -EROFS for a locked block,
// -EIO for bad programming voltage, -EINVAL for the rest.
int program_error(flash_map* map, cfi_chip_set* cfi, unsigned long adr, map_word status, const char* what) {
  u32 chipstatus = cfi_merge_status(status, map, cfi);
  map_write(map, cfi_build_cmd(0x50, map, cfi), adr);
  map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
  if (chipstatus & 0x02) return -EROFS;
  if (chipstatus & 0x08) {
    printk(KERN_ERR "%s: %s error (bad VPP)\n", map->name, what);
    return -EIO;
  }
  printk(KERN_ERR "%s: %s error (status 0x%lx)\n", map->name, what, static_cast<unsigned long>(chipstatus));
  return -EINVAL;
}

int do_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, map_word datum) {
  cfi_chip_set* cfi = map_cfi(map);
  u8 cmd = cfi->command_set == 0x0200 ? 0x41 : 0x40;
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = intelext_get_chip(map, chip, adr, FL_WRITING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  map_write(map, cfi_build_cmd(cmd, map, cfi), adr);
  map_write(map, datum, adr);
  chip->state = FL_WRITING;
  ret = intelext_wait_for_operation(map, chip, adr, adr, map->bank_width, chip->word_write_time,
                                    chip->word_write_time_max);
  if (ret) {
    printk(KERN_ERR "%s: word write error (status timeout)\n", map->name);
  } else {
    map_word status = map_read(map, adr);
    if (map_word_any(map, cfi, status, 0x1A)) ret = program_error(map, cfi, adr, status, "word write");
  }
  map_set_vpp(map, 0);
  intelext_put_chip(map, chip, adr);
  mutex_unlock(&chip->lock);
  return ret;
}

// A bank word from up to `n` bytes placed at lane `gap`; other lanes 0xFF.
map_word partial_word(const flash_map* map, const u8* buf, int gap, int n) {
  u8 bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  memcpy(bytes + gap, buf, n);
  map_word w = 0;
  memcpy(&w, bytes, map->bank_width);
  return w;
}

}  // namespace

int cfi_intelext_write_words(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  const int bw = map->bank_width;
  chip_pos p = split(cfi, static_cast<u64>(to));
  while (len) {
    int gap = static_cast<int>(p.ofs % bw);
    int n = bw - gap < static_cast<int>(len) ? bw - gap : static_cast<int>(len);
    map_word datum = partial_word(map, buf, gap, n);
    int ret = do_write_oneword(map, &cfi->chips[p.chipnum], p.ofs - gap, datum);
    if (ret) return ret;
    p.ofs += n;
    buf += n;
    len -= n;
    *retlen += n;
    if (!advance(cfi, p)) return 0;
  }
  return 0;
}

namespace {

// Gathers the next bank-word's worth of bytes from the vectors.
struct vec_cursor {
  const mtd_kvec* vec;
  unsigned long left;
  u32 vec_seek;

  u8 next() {
    while (vec_seek >= vec->length) {
      ++vec;
      vec_seek = 0;
    }
    --left;
    return static_cast<const u8*>(vec->base)[vec_seek++];
  }
};

int do_write_buffer(flash_map* map, flash_chip* chip, unsigned long adr, vec_cursor& cur, int len) {
  cfi_chip_set* cfi = map_cfi(map);
  const int bw = map->bank_width;
  u8 cmd = cfi->command_set == 0x0200 ? 0xE9 : 0xE8;
  u32 wbufsize = static_cast<u32>(cfi->interleave) << cfi->query->max_buffer_write_size;
  adr += chip->start;
  unsigned long cmd_adr = adr & ~static_cast<unsigned long>(wbufsize - 1);

  mutex_lock(&chip->lock);
  int ret = intelext_get_chip(map, chip, cmd_adr, FL_WRITING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  if (chip->state != FL_STATUS) {
    map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
    chip->state = FL_STATUS;
  }
  map_word status = map_read(map, cmd_adr);
  if (map_word_any(map, cfi, status, 0x30)) {
    printk(KERN_WARNING "SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n",
           static_cast<unsigned long>(cfi_merge_status(status, map, cfi)));
    map_write(map, cfi_build_cmd(0x50, map, cfi), cmd_adr);
    map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
  }
  chip->state = FL_WRITING_TO_BUFFER;
  map_write(map, cfi_build_cmd(cmd, map, cfi), cmd_adr);
  ret = intelext_wait_for_operation(map, chip, cmd_adr, 0, 0, 0, 0);
  if (ret) {
    map_word xstatus = map_read(map, cmd_adr);
    map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
    chip->state = FL_STATUS;
    status = map_read(map, cmd_adr);
    map_write(map, cfi_build_cmd(0x50, map, cfi), cmd_adr);
    map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
    printk(KERN_ERR "%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name,
           static_cast<unsigned long>(xstatus), static_cast<unsigned long>(status));
    goto out;
  }
  {
    // Bank words to load, minus one; a start inside a word loads that word
    // with its lanes below the start left at 0xFF.
    int gap = static_cast<int>((-adr) & (bw - 1));
    int words = (len - gap + bw - 1) / bw;
    int word_gap = 0;
    if (!gap) {
      --words;
    } else {
      word_gap = bw - gap;
      adr -= word_gap;
    }
    map_write(map, cfi_build_cmd(static_cast<u8>(words), map, cfi), cmd_adr);
    int left = len;
    unsigned long at = adr;
    while (left > 0) {
      u8 bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      for (int i = word_gap; i < bw && left > 0; ++i, --left) bytes[i] = cur.next();
      word_gap = 0;
      map_word w = 0;
      memcpy(&w, bytes, bw);
      map_write(map, w, at);
      at += bw;
    }
  }
  map_write(map, cfi_build_cmd(0xD0, map, cfi), cmd_adr);
  chip->state = FL_WRITING;
  ret = intelext_wait_for_operation(map, chip, cmd_adr, adr, len, chip->buffer_write_time,
                                    chip->buffer_write_time_max);
  if (ret) {
    map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
    chip->state = FL_STATUS;
    printk(KERN_ERR "%s: buffer write error (status timeout)\n", map->name);
    goto out;
  }
  status = map_read(map, cmd_adr);
  if (map_word_any(map, cfi, status, 0x1A)) ret = program_error(map, cfi, cmd_adr, status, "buffer write");
out:
  map_set_vpp(map, 0);
  intelext_put_chip(map, chip, cmd_adr);
  mutex_unlock(&chip->lock);
  return ret;
}

}  // namespace

int cfi_intelext_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  u32 wbufsize = static_cast<u32>(cfi->interleave) << cfi->query->max_buffer_write_size;
  unsigned long len = 0;
  for (unsigned long i = 0; i < count; ++i) len += vecs[i].length;
  if (!len) return 0;
  vec_cursor cur = {vecs, len, 0};
  chip_pos p = split(cfi, static_cast<u64>(to));
  while (len) {
    u32 size = wbufsize - (p.ofs & (wbufsize - 1));
    if (size > len) size = static_cast<u32>(len);
    int ret = do_write_buffer(map, &cfi->chips[p.chipnum], p.ofs, cur, static_cast<int>(size));
    if (ret) return ret;
    p.ofs += size;
    *retlen += size;
    len -= size;
    if (!advance(cfi, p)) return 0;
    cond_resched();
  }
  return 0;
}

int cfi_intelext_write_buffers(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  mtd_kvec vec = {buf, len};
  return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

namespace {

int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int len, void*) {
  cfi_chip_set* cfi = map_cfi(map);
  adr += chip->start;
  for (int attempt = 0;; ++attempt) {
    mutex_lock(&chip->lock);
    int ret = intelext_get_chip(map, chip, adr, FL_ERASING);
    if (ret) {
      mutex_unlock(&chip->lock);
      return ret;
    }
    map_set_vpp(map, 1);
    map_write(map, cfi_build_cmd(0x50, map, cfi), adr);
    map_write(map, cfi_build_cmd(0x20, map, cfi), adr);
    map_write(map, cfi_build_cmd(0xD0, map, cfi), adr);
    chip->state = FL_ERASING;
    chip->erase_interrupted = 0;
    ret = intelext_wait_for_operation(map, chip, adr, adr, len, chip->erase_time, chip->erase_time_max);
    bool retry = false;
    if (ret) {
      map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
      chip->state = FL_STATUS;
      printk(KERN_ERR "%s: block erase error: (status timeout)\n", map->name);
    } else {
      map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
      chip->state = FL_STATUS;
      map_word status = map_read(map, adr);
      if (map_word_any(map, cfi, status, 0x3A)) {
        u32 chipstatus = cfi_merge_status(status, map, cfi);
        map_write(map, cfi_build_cmd(0x50, map, cfi), adr);
        map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
        if ((chipstatus & 0x30) == 0x30) {
          printk(KERN_ERR "%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name,
                 static_cast<unsigned long>(chipstatus));
          ret = -EINVAL;
        } else if (chipstatus & 0x02) {
          ret = -EROFS;
        } else if (chipstatus & 0x08) {
          printk(KERN_ERR "%s: block erase error: (bad VPP)\n", map->name);
          ret = -EIO;
        } else if ((chipstatus & 0x20) && attempt < 3) {
          printk(KERN_DEBUG "block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr,
                 static_cast<unsigned long>(chipstatus));
          retry = true;
        } else {
          printk(KERN_ERR "%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr,
                 static_cast<unsigned long>(chipstatus));
          ret = -EIO;
        }
      }
    }
    map_set_vpp(map, 0);
    intelext_put_chip(map, chip, adr);
    mutex_unlock(&chip->lock);
    if (!retry) return ret;
  }
}

}  // namespace

int cfi_intelext_erase_varsize(mtd_device* mtd, mtd_erase_request* instr) {
  int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<s64>(instr->address), instr->length, nullptr);
  if (ret) return ret;
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

namespace {

constexpr int DO_XXLOCK_ONEBLOCK_LOCK = 1;
constexpr int DO_XXLOCK_ONEBLOCK_UNLOCK = 2;

int do_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void* thunk) {
  cfi_chip_set* cfi = map_cfi(map);
  cfi_pri_intelext* extp = intelext(cfi);
  int op = static_cast<int>(reinterpret_cast<unsigned long>(thunk));
  adr += chip->start;
  mutex_lock(&chip->lock);
  int ret = intelext_get_chip(map, chip, adr, FL_LOCKING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  map_set_vpp(map, 1);
  map_write(map, cfi_build_cmd(0x60, map, cfi), adr);
  if (op == DO_XXLOCK_ONEBLOCK_LOCK) {
    map_write(map, cfi_build_cmd(0x01, map, cfi), adr);
    chip->state = FL_LOCKING;
  } else {
    map_write(map, cfi_build_cmd(0xD0, map, cfi), adr);
    chip->state = FL_UNLOCKING;
  }
  bool instant = extp && (extp->feature_support & INTELEXT_INSTANT_LOCK);
  ret = intelext_wait_for_operation(map, chip, adr, 0, 0, instant ? 0 : 1500, instant ? 0 : 1500000);
  if (ret) {
    map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
    chip->state = FL_STATUS;
    printk(KERN_ERR "%s: block unlock error: (status timeout)\n", map->name);
  }
  map_set_vpp(map, 0);
  intelext_put_chip(map, chip, adr);
  mutex_unlock(&chip->lock);
  return ret;
}

int do_getlockstatus_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void*) {
  cfi_chip_set* cfi = map_cfi(map);
  int ofs_factor = cfi->interleave * cfi->chip_word_bytes;
  adr += chip->start;
  map_write(map, cfi_build_cmd(0x90, map, cfi), adr + 2 * ofs_factor);
  chip->state = FL_JEDEC_QUERY;
  map_word v = map_read(map, adr + 2 * ofs_factor);
  int width = cfi_chip_word_width(map, cfi);
  if (map->byte_order == MAP_BYTE_ORDER_BIG) v >>= 8 * (width - 1);
  return static_cast<int>(v & 0xFF);
}

struct fwh_xxlock_thunk {
  map_word val;
  flash_chip_state state;
};

int fwh_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void* thunk) {
  cfi_chip_set* cfi = map_cfi(map);
  auto* xx = static_cast<fwh_xxlock_thunk*>(thunk);
  // The lock registers lie 4 MiB below the chip.
  if (chip->start < 0x400000) return -EIO;
  adr = (adr & ~0xFFFFul) + 2 + chip->start - 0x400000;
  mutex_lock(&chip->lock);
  int ret = intelext_get_chip(map, chip, adr, FL_LOCKING);
  if (ret) {
    mutex_unlock(&chip->lock);
    return ret;
  }
  chip->old_state = chip->state;
  chip->state = xx->state;
  map_write(map, cfi_build_cmd(static_cast<u8>(xx->val), map, cfi), adr);
  chip->state = chip->old_state;
  intelext_put_chip(map, chip, adr);
  mutex_unlock(&chip->lock);
  return 0;
}

}  // namespace

int cfi_intelext_lock(mtd_device* mtd, s64 ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, len,
                          reinterpret_cast<void*>(static_cast<unsigned long>(DO_XXLOCK_ONEBLOCK_LOCK)));
}

int cfi_intelext_unlock(mtd_device* mtd, s64 ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, len,
                          reinterpret_cast<void*>(static_cast<unsigned long>(DO_XXLOCK_ONEBLOCK_UNLOCK)));
}

int cfi_intelext_is_locked(mtd_device* mtd, s64 ofs, u64 len) {
  return cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, len, nullptr) ? 1 : 0;
}

int fwh_lock_varsize(mtd_device* mtd, s64 ofs, u64 len) {
  fwh_xxlock_thunk lock = {1, FL_LOCKING};
  return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, len, &lock);
}

int fwh_unlock_varsize(mtd_device* mtd, s64 ofs, u64 len) {
  fwh_xxlock_thunk unlock = {0, FL_UNLOCKING};
  return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, len, &unlock);
}

int cfi_intelext_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  chip_pos p = split(cfi, static_cast<u64>(from));
  while (len && p.chipnum < cfi->chip_count) {
    flash_chip* chip = &cfi->chips[p.chipnum];
    u32 thislen = (p.ofs + len) >> cfi->chip_shift ? static_cast<u32>((1ul << cfi->chip_shift) - p.ofs) : len;
    unsigned long adr = p.ofs + chip->start;
    unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bank_width - 1);
    mutex_lock(&chip->lock);
    int ret = intelext_get_chip(map, chip, cmd_addr, FL_READY);
    if (ret) {
      mutex_unlock(&chip->lock);
      return ret;
    }
    if (chip->state != FL_POINT && chip->state != FL_READY) {
      map_write(map, cfi_build_cmd(0xFF, map, cfi), cmd_addr);
      chip->state = FL_READY;
    }
    map_copy_from(map, buf, adr, thislen);
    intelext_put_chip(map, chip, cmd_addr);
    mutex_unlock(&chip->lock);
    *retlen += thislen;
    len -= thislen;
    buf += thislen;
    p.ofs = 0;
    ++p.chipnum;
  }
  return 0;
}

int cfi_intelext_point(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  if (!map->virt_addr) return -EINVAL;
  chip_pos p = split(cfi, static_cast<u64>(from));
  *virt = static_cast<u8*>(const_cast<void*>(static_cast<volatile void*>(map->virt_addr))) +
          cfi->chips[p.chipnum].start + p.ofs;
  if (phys) *phys = map->phys_addr + cfi->chips[p.chipnum].start + p.ofs;
  unsigned long last_end = cfi->chips[p.chipnum].start;
  while (len && p.chipnum < cfi->chip_count) {
    flash_chip* chip = &cfi->chips[p.chipnum];
    if (chip->start != last_end) break;
    u32 thislen = (p.ofs + len) >> cfi->chip_shift ? static_cast<u32>((1ul << cfi->chip_shift) - p.ofs) : len;
    unsigned long cmd_addr = (p.ofs + chip->start) & ~static_cast<unsigned long>(map->bank_width - 1);
    mutex_lock(&chip->lock);
    int ret = intelext_get_chip(map, chip, cmd_addr, FL_POINT);
    if (ret) {
      mutex_unlock(&chip->lock);
      break;
    }
    if (chip->state != FL_POINT && chip->state != FL_READY) map_write(map, cfi_build_cmd(0xFF, map, cfi), cmd_addr);
    chip->state = FL_POINT;
    chip->point_count++;
    mutex_unlock(&chip->lock);
    *retlen += thislen;
    len -= thislen;
    p.ofs = 0;
    last_end += 1ul << cfi->chip_shift;
    ++p.chipnum;
  }
  return 0;
}

int cfi_intelext_unpoint(mtd_device* mtd, s64 from, u32 len) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  chip_pos p = split(cfi, static_cast<u64>(from));
  int err = 0;
  while (len && !err && p.chipnum < cfi->chip_count) {
    flash_chip* chip = &cfi->chips[p.chipnum];
    u32 thislen = (p.ofs + len) >> cfi->chip_shift ? static_cast<u32>((1ul << cfi->chip_shift) - p.ofs) : len;
    mutex_lock(&chip->lock);
    if (chip->state == FL_POINT) {
      if (--chip->point_count == 0) chip->state = FL_READY;
    } else {
      printk(KERN_ERR "%s: Error: unpoint called on non pointed region\n", map->name);
      err = -EINVAL;
    }
    intelext_put_chip(map, chip, chip->start);
    mutex_unlock(&chip->lock);
    len -= thislen;
    p.ofs = 0;
    ++p.chipnum;
  }
  return err;
}

void cfi_intelext_sync(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  int i = 0;
  for (; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    int ret = intelext_get_chip(map, chip, chip->start, FL_SYNCING);
    if (!ret) {
      chip->old_state = chip->state;
      chip->state = FL_SYNCING;
    }
    mutex_unlock(&chip->lock);
    if (ret) break;
  }
  for (--i; i >= 0; --i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_SYNCING) {
      chip->state = chip->old_state;
      chip->old_state = FL_READY;
      wake_up_all(&chip->wait);
    }
    mutex_unlock(&chip->lock);
  }
}

namespace {

bool powerup_locks(mtd_device* mtd, cfi_chip_set* cfi) {
  cfi_pri_intelext* extp = intelext(cfi);
  return (mtd->flags & MTD_POWERUP_LOCK) && extp && (extp->feature_support & INTELEXT_INSTANT_LOCK);
}

void save_locks(mtd_device* mtd) {
  for (int i = 0; i < mtd->numeraseregions; ++i) {
    mtd_erase_region& r = mtd->erase_regions[i];
    if (!r.lockmap) continue;
    auto* bits = reinterpret_cast<u8*>(r.lockmap);
    for (u32 b = 0; b < r.numblocks; ++b) {
      u64 ofs = r.offset + u64{b} * r.erasesize;
      int locked = cfi_varsize_frob(mtd, do_getlockstatus_oneblock, static_cast<s64>(ofs), r.erasesize, nullptr);
      if (locked) bits[b / 8] |= static_cast<u8>(1u << (b % 8));
      else bits[b / 8] &= static_cast<u8>(~(1u << (b % 8)));
    }
  }
}

void restore_locks(mtd_device* mtd) {
  for (int i = 0; i < mtd->numeraseregions; ++i) {
    mtd_erase_region& r = mtd->erase_regions[i];
    if (!r.lockmap) continue;
    auto* bits = reinterpret_cast<u8*>(r.lockmap);
    for (u32 b = 0; b < r.numblocks; ++b)
      if (!(bits[b / 8] & (1u << (b % 8)))) cfi_intelext_unlock(mtd, static_cast<s64>(r.offset + u64{b} * r.erasesize), r.erasesize);
  }
}

}  // namespace

int cfi_intelext_suspend(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  if (powerup_locks(mtd, cfi)) save_locks(mtd);
  int ret = 0;
  int i = 0;
  for (; !ret && i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    switch (chip->state) {
      case FL_READY:
      case FL_STATUS:
      case FL_CFI_QUERY:
      case FL_JEDEC_QUERY:
        if (chip->old_state == FL_READY) {
          map_write(map, cfi_build_cmd(0xFF, map, cfi), chip->start);
          chip->old_state = chip->state;
          chip->state = FL_PM_SUSPENDED;
        } else {
          printk(KERN_NOTICE "Flash device refused suspend due to pending operation (oldstate %d)\n",
                 chip->old_state);
          ret = -EAGAIN;
        }
        break;
      case FL_PM_SUSPENDED:
        break;
      default:
        printk(KERN_NOTICE "Flash device refused suspend due to active operation (state %d)\n", chip->state);
        ret = -EAGAIN;
        break;
    }
    mutex_unlock(&chip->lock);
  }
  if (ret) {
    // Wake the chips before the one that refused.
    for (i -= 2; i >= 0; --i) {
      flash_chip* chip = &cfi->chips[i];
      mutex_lock(&chip->lock);
      if (chip->state == FL_PM_SUSPENDED) {
        chip->state = chip->old_state;
        chip->old_state = FL_READY;
        wake_up_all(&chip->wait);
      }
      mutex_unlock(&chip->lock);
    }
  }
  return ret;
}

void cfi_intelext_resume(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (chip->state == FL_PM_SUSPENDED) {
      map_write(map, cfi_build_cmd(0xFF, map, cfi), chip->start);
      chip->state = chip->old_state = FL_READY;
      wake_up_all(&chip->wait);
    }
    mutex_unlock(&chip->lock);
  }
  if (powerup_locks(mtd, cfi)) restore_locks(mtd);
}

int cfi_intelext_reset(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    mutex_lock(&chip->lock);
    if (!intelext_get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
      // A boot loader in this flash must be readable after a soft reboot.
      map_write(map, cfi_build_cmd(0xFF, map, cfi), chip->start);
      chip->state = FL_SHUTDOWN;
      intelext_put_chip(map, chip, chip->start);
    }
    mutex_unlock(&chip->lock);
  }
  return 0;
}

}  // namespace zelvo
