// MTD concatenation: every operation is split at member boundaries and
// passed to the members through the checked wrappers, so each member
// applies its own bounds, read-only and bit-flip rules.
#include <zelvo/address_space.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mtd/concat.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "mtdcore.h"

namespace zelvo {

namespace {

struct mtd_concat_device {
  mtd_device mtd;
  int member_count;
  mtd_device** members;
};

mtd_concat_device* concat_of(mtd_device* mtd) { return container_of(mtd, mtd_concat_device, mtd); }

// Walks the members: skips whole members before ofs, then hands out one
// piece per member until len is used up.
struct piece_walk {
  mtd_concat_device* concat;
  int i = 0;
  u64 ofs;
  u64 len;
  mtd_device* member = nullptr;
  u64 member_ofs = 0;
  u64 piece = 0;

  piece_walk(mtd_device* mtd, u64 offset, u64 length) : concat(concat_of(mtd)), ofs(offset), len(length) {}

  // The next piece; false when the members ran out.
  bool next() {
    for (; i < concat->member_count; ++i) {
      mtd_device* m = concat->members[i];
      if (ofs >= m->size) {
        ofs -= m->size;
        continue;
      }
      member = m;
      member_ofs = ofs;
      piece = len < m->size - ofs ? len : m->size - ofs;
      ofs = 0;
      ++i;
      return true;
    }
    return false;
  }
};

// Collects the ECC outcome of one member's read into the running result.
int collect_ecc(mtd_device* mtd, int result, int err) {
  if (err == -EBADMSG) {
    mtd->ecc_counts.failed++;
    return -EBADMSG;
  }
  if (err == -EUCLEAN) {
    mtd->ecc_counts.corrected++;
    return result == -EBADMSG ? result : -EUCLEAN;
  }
  return result;
}

int concat_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  piece_walk w(mtd, static_cast<u64>(from), len);
  int result = 0;
  u32 left = len;
  while (w.next()) {
    u32 piece = static_cast<u32>(w.piece), done = 0;
    int err = mtd_read(w.member, static_cast<s64>(w.member_ofs), piece, &done, buf);
    if (err && err != -EBADMSG && err != -EUCLEAN) return err;
    result = collect_ecc(mtd, result, err);
    *retlen += done;
    left -= piece;
    if (!left) return result;
    w.len = left;
    buf += piece;
  }
  return -EINVAL;
}

int concat_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  piece_walk w(mtd, static_cast<u64>(to), len);
  u32 left = len;
  while (w.next()) {
    u32 piece = static_cast<u32>(w.piece), done = 0;
    int err = mtd_write(w.member, static_cast<s64>(w.member_ofs), piece, &done, buf);
    if (err) return err;
    *retlen += done;
    left -= piece;
    if (!left) return 0;
    w.len = left;
    buf += piece;
  }
  return -EINVAL;
}

int concat_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  u64 total = 0;
  for (unsigned long i = 0; i < count; ++i) total += vecs[i].length;
  if (mtd->writesize > 1 && ((static_cast<u64>(to) % mtd->writesize) || (total % mtd->writesize))) return -EINVAL;
  auto* copy = static_cast<mtd_kvec*>(kmalloc(sizeof(mtd_kvec) * (count ? count : 1), GFP_KERNEL));
  if (!copy) return -ENOMEM;
  memcpy(copy, vecs, sizeof(mtd_kvec) * count);

  piece_walk w(mtd, static_cast<u64>(to), total);
  unsigned long first = 0;
  u64 left = total;
  int err = -EINVAL;
  while (left && w.next()) {
    // The vectors that make up this piece, the last one cut to fit.
    u64 size = 0;
    unsigned long last = first;
    while (last < count && size + copy[last].length <= w.piece) size += copy[last++].length;
    u32 old_len = 0;
    bool cut = size < w.piece && last < count;
    if (cut) {
      old_len = copy[last].length;
      copy[last].length = static_cast<u32>(w.piece - size);
      ++last;
    }
    u32 done = 0;
    err = mtd_writev(w.member, copy + first, last - first, static_cast<s64>(w.member_ofs), &done);
    *retlen += done;
    if (cut) {
      // The next member continues with the rest of the cut vector.
      --last;
      u32 written = copy[last].length;
      copy[last].base = static_cast<const u8*>(copy[last].base) + written;
      copy[last].length = old_len - written;
    }
    if (err) break;
    first = last;
    left -= w.piece;
    w.len = left;
  }
  kfree(copy);
  if (err) return err;
  return left ? -EINVAL : 0;
}

// The OOB loop shared by reads and writes.
int concat_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops, bool writing) {
  mtd_oob_ops part = *ops;
  ops->returned_length = ops->oob_returned_length = 0;
  mtd_concat_device* concat = concat_of(mtd);
  u64 ofs = static_cast<u64>(from);
  int result = 0;
  for (int i = 0; i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    if (ofs >= m->size) {
      ofs -= m->size;
      continue;
    }
    if (ofs + part.length > m->size) part.length = static_cast<u32>(m->size - ofs);
    int err = writing ? mtd_write_oob(m, static_cast<s64>(ofs), &part) : mtd_read_oob(m, static_cast<s64>(ofs), &part);
    ops->returned_length += part.returned_length;
    ops->oob_returned_length += part.oob_returned_length;
    if (writing) {
      if (err) return err;
    } else {
      if (err && err != -EBADMSG && err != -EUCLEAN) return err;
      result = collect_ecc(mtd, result, err);
    }
    if (part.data_buffer) {
      part.length = ops->length - ops->returned_length;
      if (!part.length) return result;
      part.data_buffer += part.returned_length;
    }
    if (part.oob_buffer) {
      part.oob_length = ops->oob_length - ops->oob_returned_length;
      if (!part.oob_length) return result;
      part.oob_buffer += part.oob_returned_length;
    }
    ofs = 0;
  }
  return -EINVAL;
}

int concat_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) { return concat_oob(mtd, from, ops, false); }

int concat_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  if (!(mtd->flags & MTD_WRITEABLE)) return -EROFS;
  return concat_oob(mtd, to, ops, true);
}

// The erase region holding ofs: the last one starting at or below it.
const mtd_erase_region* region_at(const mtd_device* mtd, u64 ofs) {
  int i = 0;
  while (i < mtd->numeraseregions - 1 && mtd->erase_regions[i + 1].offset <= ofs) ++i;
  return &mtd->erase_regions[i];
}

bool erase_aligned(const mtd_device* mtd, const mtd_erase_request* request) {
  u64 end = request->address + request->length;
  if (!mtd->numeraseregions)
    return !(request->address & (mtd->erasesize - 1)) && !(request->length & (mtd->erasesize - 1));
  if (request->address & (region_at(mtd, request->address)->erasesize - 1)) return false;
  return !(end & (region_at(mtd, end)->erasesize - 1));
}

int concat_erase(mtd_device* mtd, mtd_erase_request* request) {
  if (!erase_aligned(mtd, request)) return -EINVAL;
  auto* copy = static_cast<mtd_erase_request*>(kmalloc(sizeof(mtd_erase_request), GFP_KERNEL));
  if (!copy) return -ENOMEM;
  *copy = *request;

  mtd_concat_device* concat = concat_of(mtd);
  u64 member_start = 0;
  int i = 0;
  for (; i < concat->member_count && copy->address >= concat->members[i]->size; ++i) {
    copy->address -= concat->members[i]->size;
    member_start += concat->members[i]->size;
  }
  BUG_ON(i >= concat->member_count);

  u64 left = request->length;
  int err = 0;
  for (; left && i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    u64 room = m->size - copy->address;
    copy->length = left < room ? left : room;
    left -= copy->length;
    err = mtd_erase_and_wait(m, copy);
    if (err) {
      if (copy->fail_address != MTD_FAIL_ADDR_UNKNOWN) request->fail_address = copy->fail_address + member_start;
      break;
    }
    member_start += m->size;
    copy->address = 0;
  }
  request->state = copy->state;
  kfree(copy);
  if (err) return err;
  if (request->callback) request->callback(request);
  return 0;
}

int concat_lock_op(mtd_device* mtd, s64 ofs, u64 len, int (*op)(mtd_device*, s64, u64)) {
  piece_walk w(mtd, static_cast<u64>(ofs), len);
  u64 left = len;
  int err = 0;
  while (w.next()) {
    err = op(w.member, static_cast<s64>(w.member_ofs), w.piece);
    if (err) return err;
    left -= w.piece;
    if (!left) return err;
    w.len = left;
  }
  return -EINVAL;
}

int concat_lock(mtd_device* mtd, s64 ofs, u64 len) { return concat_lock_op(mtd, ofs, len, mtd_lock); }
int concat_unlock(mtd_device* mtd, s64 ofs, u64 len) { return concat_lock_op(mtd, ofs, len, mtd_unlock); }

// The member holding ofs and the member-relative offset; null past the end.
mtd_device* member_at(mtd_device* mtd, s64* ofs) {
  mtd_concat_device* concat = concat_of(mtd);
  for (int i = 0; i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    if (static_cast<u64>(*ofs) < m->size) return m;
    *ofs -= static_cast<s64>(m->size);
  }
  return nullptr;
}

int concat_block_isbad(mtd_device* mtd, s64 ofs) {
  if (!concat_of(mtd)->members[0]->block_isbad) return 0;
  mtd_device* m = member_at(mtd, &ofs);
  return m ? mtd_block_isbad(m, ofs) : 0;
}

int concat_block_markbad(mtd_device* mtd, s64 ofs) {
  mtd_device* m = member_at(mtd, &ofs);
  if (!m) return -EINVAL;
  int err = mtd_block_markbad(m, ofs);
  if (!err) mtd->ecc_counts.bad_blocks++;
  return err;
}

void concat_sync(mtd_device* mtd) {
  mtd_concat_device* concat = concat_of(mtd);
  for (int i = 0; i < concat->member_count; ++i) mtd_sync(concat->members[i]);
}

int concat_suspend(mtd_device* mtd) {
  mtd_concat_device* concat = concat_of(mtd);
  int rc = 0;
  for (int i = 0; i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    if (!m->suspend) continue;
    rc = m->suspend(m);
    if (rc < 0) return rc;
  }
  return rc;
}

void concat_resume(mtd_device* mtd) {
  mtd_concat_device* concat = concat_of(mtd);
  for (int i = 0; i < concat->member_count; ++i) mtd_resume(concat->members[i]);
}

unsigned long concat_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags) {
  s64 ofs = static_cast<s64>(offset);
  mtd_device* m = member_at(mtd, &ofs);
  if (!m) return static_cast<unsigned long>(-ENOSYS);
  return mtd_get_unmapped_area(m, len, static_cast<unsigned long>(ofs), flags);
}

bool take_member(mtd_concat_device* concat, mtd_device* m) {
  mtd_device* v = &concat->mtd;
  if (m->type != v->type) {
    printk("Incompatible device type on \"%s\"\n", m->name);
    return false;
  }
  if (m->flags != v->flags) {
    if ((m->flags ^ v->flags) & ~MTD_WRITEABLE) {
      printk("Incompatible device flags on \"%s\"\n", m->name);
      return false;
    }
    v->flags |= m->flags & MTD_WRITEABLE;
  }
  if (m->backing_device != v->backing_device) v->backing_device = &default_backing_dev_info;
  v->size += m->size;
  v->ecc_counts.bad_blocks += m->ecc_counts.bad_blocks;
  if (m->write_buffer_size > v->write_buffer_size) v->write_buffer_size = m->write_buffer_size;
  if (v->writesize != m->writesize || v->subpage_shift != m->subpage_shift || v->oobsize != m->oobsize ||
      !v->read_oob != !m->read_oob || !v->write_oob != !m->write_oob) {
    printk("Incompatible OOB or ECC data on \"%s\"\n", m->name);
    return false;
  }
  return true;
}

// Counts the runs of equal erase size over the members and their regions;
// returns the number of runs and the largest size.
int count_regions(mtd_concat_device* concat, u32* max_erasesize) {
  u32 cur = concat->members[0]->erasesize;
  *max_erasesize = cur;
  int runs = 1;
  for (int i = 0; i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    if (!m->numeraseregions) {
      if (m->erasesize != cur) {
        ++runs;
        cur = m->erasesize;
      }
      if (cur > *max_erasesize) *max_erasesize = cur;
      continue;
    }
    for (int j = 0; j < m->numeraseregions; ++j) {
      u32 size = m->erase_regions[j].erasesize;
      if (size != cur) {
        ++runs;
        cur = size;
      }
      if (cur > *max_erasesize) *max_erasesize = cur;
    }
  }
  return runs;
}

void fill_regions(mtd_concat_device* concat, mtd_erase_region* out) {
  u32 cur = concat->members[0]->erasesize;
  u64 start = 0, pos = 0;
  int n = 0;
  auto step = [&](u32 size, u64 bytes) {
    if (size != cur) {
      out[n++] = {start, cur, static_cast<u32>((pos - start) / cur), nullptr};
      cur = size;
      start = pos;
    }
    pos += bytes;
  };
  for (int i = 0; i < concat->member_count; ++i) {
    mtd_device* m = concat->members[i];
    if (!m->numeraseregions) {
      step(m->erasesize, m->size);
      continue;
    }
    for (int j = 0; j < m->numeraseregions; ++j)
      step(m->erase_regions[j].erasesize,
           static_cast<u64>(m->erase_regions[j].numblocks) * m->erase_regions[j].erasesize);
  }
  out[n] = {start, cur, static_cast<u32>((pos - start) / cur), nullptr};
}

}  // namespace

mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name) {
  printk(KERN_NOTICE "Concatenating MTD devices:\n");
  for (int i = 0; i < num_devs; ++i) printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdev[i]->name);
  printk(KERN_NOTICE "into device \"%s\"\n", name);

  size_t bytes = sizeof(mtd_concat_device) + sizeof(mtd_device*) * static_cast<size_t>(num_devs);
  auto* concat = static_cast<mtd_concat_device*>(kzalloc(bytes, GFP_KERNEL));
  if (!concat) {
    printk("memory allocation error while creating concatenated device \"%s\"\n", name);
    return nullptr;
  }
  concat->members = reinterpret_cast<mtd_device**>(concat + 1);
  mtd_device* v = &concat->mtd;
  mtd_device* first = subdev[0];
  v->type = first->type;
  v->flags = first->flags;
  v->size = first->size;
  v->erasesize = first->erasesize;
  v->writesize = first->writesize;
  v->write_buffer_size = first->write_buffer_size;
  v->subpage_shift = first->subpage_shift;
  v->oobsize = first->oobsize;
  v->oob_available = first->oob_available;
  v->ecc_counts.bad_blocks = first->ecc_counts.bad_blocks;
  v->backing_device = first->backing_device;
  if (first->writev) v->writev = concat_writev;
  if (first->read_oob) v->read_oob = concat_read_oob;
  if (first->write_oob) v->write_oob = concat_write_oob;
  if (first->block_isbad) v->block_isbad = concat_block_isbad;
  if (first->block_markbad) v->block_markbad = concat_block_markbad;
  concat->members[0] = first;
  for (int i = 1; i < num_devs; ++i) {
    if (!take_member(concat, subdev[i])) {
      kfree(concat);
      return nullptr;
    }
    concat->members[i] = subdev[i];
  }
  v->ecc_layout = first->ecc_layout;
  concat->member_count = num_devs;
  v->name = name;
  v->index = -1;
  v->erase = concat_erase;
  v->read = concat_read;
  v->write = concat_write;
  v->sync = concat_sync;
  v->lock = concat_lock;
  v->unlock = concat_unlock;
  v->suspend = concat_suspend;
  v->resume = concat_resume;
  v->get_unmapped_area = concat_get_unmapped_area;

  u32 max_erasesize;
  int runs = count_regions(concat, &max_erasesize);
  if (runs == 1) {
    v->erasesize = max_erasesize;
    v->numeraseregions = 0;
    return v;
  }
  auto* regions = static_cast<mtd_erase_region*>(kcalloc(static_cast<size_t>(runs), sizeof(mtd_erase_region), GFP_KERNEL));
  if (!regions) {
    kfree(concat);
    printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
    return nullptr;
  }
  fill_regions(concat, regions);
  v->erasesize = max_erasesize;
  v->numeraseregions = runs;
  v->erase_regions = regions;
  return v;
}

void mtd_concat_destroy(mtd_device* mtd) {
  if (mtd->numeraseregions) kfree(mtd->erase_regions);
  kfree(concat_of(mtd));
}

}  // namespace zelvo
