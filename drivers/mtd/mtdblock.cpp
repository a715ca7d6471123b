// mtdblock: every MTD device as a block device of 512-byte sectors. Reads
// come from the flash; writes smaller than an erase block gather in a
// one-block cache that is written back by erasing and rewriting the block.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mtd/blktrans.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "mtdcore.h"

namespace zelvo {

namespace {

enum cache_state_t : u8 { STATE_EMPTY = 0, STATE_CLEAN = 1, STATE_DIRTY = 2 };

struct mtdblock_dev {
  mtd_blktrans_dev mbd;  // first: the frame frees the record through it
  int count;
  mutex cache_mutex;
  u8* cache_data;
  unsigned long cache_offset;
  u32 cache_size;  // 0: no caching
  cache_state_t cache_state;
};

mutex mtdblks_lock;

mtdblock_dev* of(mtd_blktrans_dev* dev) { return reinterpret_cast<mtdblock_dev*>(dev); }

// A read whose bit flips were corrected delivered good data.
int read_result(int ret) { return ret == -EUCLEAN ? 0 : ret; }

// Erases the region and writes data over it; 0 or an error.
int erase_write(mtd_device* mtd, unsigned long pos, u32 len, const u8* buf) {
  mtd_erase_request erase = {};
  erase.address = pos;
  erase.length = len;
  int ret = mtd_erase_and_wait(mtd, &erase);
  if (ret) {
    printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
    return ret;
  }
  u32 retlen = 0;
  ret = mtd_write(mtd, static_cast<s64>(pos), len, &retlen, buf);
  if (ret) return ret;
  return retlen == len ? 0 : -EIO;
}

int write_cached_data(mtdblock_dev* mtdblk) {
  if (mtdblk->cache_state != STATE_DIRTY) return 0;
  int ret = erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
  if (ret) return ret;
  // Empty rather than clean: later reads go to the flash again.
  mtdblk->cache_state = STATE_EMPTY;
  return 0;
}

// Reads [pos, pos + len) of the flash; 0 or an error.
int read_flash(mtd_device* mtd, unsigned long pos, u32 len, u8* buf) {
  u32 retlen = 0;
  int ret = read_result(mtd_read(mtd, static_cast<s64>(pos), len, &retlen, buf));
  if (ret) return ret;
  return retlen == len ? 0 : -EIO;
}

// The length of the piece from pos to the end of its erase block or of
// the range, whichever comes first.
u32 piece_length(const mtdblock_dev* mtdblk, unsigned long pos, u32 len) {
  u32 offset = static_cast<u32>(pos & (mtdblk->cache_size - 1));
  u32 to_end = mtdblk->cache_size - offset;
  return len < to_end ? len : to_end;
}

int do_cached_write(mtdblock_dev* mtdblk, unsigned long pos, u32 len, const u8* buf) {
  mtd_device* mtd = mtdblk->mbd.mtd;
  u32 sect_size = mtdblk->cache_size;
  if (!sect_size) {
    u32 retlen = 0;
    return mtd_write(mtd, static_cast<s64>(pos), len, &retlen, buf);
  }
  while (len > 0) {
    unsigned long sect_start = pos & ~static_cast<unsigned long>(sect_size - 1);
    u32 offset = static_cast<u32>(pos - sect_start);
    u32 size = piece_length(mtdblk, pos, len);
    if (size == sect_size) {
      // A whole erase block goes straight to the flash.
      int ret = erase_write(mtd, pos, size, buf);
      if (ret) return ret;
    } else {
      if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
        int ret = write_cached_data(mtdblk);
        if (ret) return ret;
      }
      if (mtdblk->cache_state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
        mtdblk->cache_state = STATE_EMPTY;
        int ret = read_flash(mtd, sect_start, sect_size, mtdblk->cache_data);
        if (ret) return ret;
        mtdblk->cache_offset = sect_start;
        mtdblk->cache_state = STATE_CLEAN;
      }
      memcpy(mtdblk->cache_data + offset, buf, size);
      mtdblk->cache_state = STATE_DIRTY;
    }
    buf += size;
    pos += size;
    len -= size;
  }
  return 0;
}

int do_cached_read(mtdblock_dev* mtdblk, unsigned long pos, u32 len, u8* buf) {
  mtd_device* mtd = mtdblk->mbd.mtd;
  u32 sect_size = mtdblk->cache_size;
  if (!sect_size) return read_flash(mtd, pos, len, buf);
  while (len > 0) {
    unsigned long sect_start = pos & ~static_cast<unsigned long>(sect_size - 1);
    u32 offset = static_cast<u32>(pos - sect_start);
    u32 size = piece_length(mtdblk, pos, len);
    if (mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
      memcpy(buf, mtdblk->cache_data + offset, size);
    } else {
      int ret = read_flash(mtd, pos, size, buf);
      if (ret) return ret;
    }
    buf += size;
    pos += size;
    len -= size;
  }
  return 0;
}

int mtdblock_readsect(mtd_blktrans_dev* dev, unsigned long block, u8* buf) {
  return do_cached_read(of(dev), block << 9, 512, buf);
}

int mtdblock_writesect(mtd_blktrans_dev* dev, unsigned long block, const u8* buf) {
  mtdblock_dev* mtdblk = of(dev);
  if (!mtdblk->cache_data && mtdblk->cache_size) {
    mtdblk->cache_data = static_cast<u8*>(vmalloc(mtdblk->cache_size));
    if (!mtdblk->cache_data) return -EINTR;
  }
  return do_cached_write(mtdblk, block << 9, 512, buf);
}

int mtdblock_open(mtd_blktrans_dev* mbd) {
  mtdblock_dev* mtdblk = of(mbd);
  mutex_guard guard(&mtdblks_lock);
  if (mtdblk->count) {
    mtdblk->count++;
    return 0;
  }
  mtdblk->count = 1;
  mutex_init(&mtdblk->cache_mutex);
  mtdblk->cache_state = STATE_EMPTY;
  mtd_device* mtd = mbd->mtd;
  if (!(mtd->flags & MTD_NO_ERASE) && mtd->erasesize) {
    mtdblk->cache_size = mtd->erasesize;
    mtdblk->cache_data = nullptr;
  }
  return 0;
}

int mtdblock_release(mtd_blktrans_dev* mbd) {
  mtdblock_dev* mtdblk = of(mbd);
  mutex_guard guard(&mtdblks_lock);
  mutex_lock(&mtdblk->cache_mutex);
  write_cached_data(mtdblk);
  mutex_unlock(&mtdblk->cache_mutex);
  if (!--mtdblk->count) {
    // Only a writer can have left data in the flash's own buffers.
    if (mbd->mode & BLK_FMODE_WRITE) mtd_sync(mbd->mtd);
    vfree(mtdblk->cache_data);
    mtdblk->cache_data = nullptr;
  }
  return 0;
}

int mtdblock_flush(mtd_blktrans_dev* dev) {
  mtdblock_dev* mtdblk = of(dev);
  mutex_lock(&mtdblk->cache_mutex);
  write_cached_data(mtdblk);
  mutex_unlock(&mtdblk->cache_mutex);
  mtd_sync(dev->mtd);
  return 0;
}

void mtdblock_add_mtd(mtd_blktrans_ops* tr, mtd_device* mtd) {
  auto* dev = static_cast<mtdblock_dev*>(kzalloc(sizeof(mtdblock_dev), GFP_KERNEL));
  if (!dev) return;
  dev->mbd.mtd = mtd;
  dev->mbd.devnum = mtd->index;
  dev->mbd.size = static_cast<unsigned long>(mtd->size >> 9);
  dev->mbd.tr = tr;
  if (!(mtd->flags & MTD_WRITEABLE)) dev->mbd.readonly = 1;
  if (add_mtd_blktrans_dev(&dev->mbd)) kfree(dev);
}

void mtdblock_remove_dev(mtd_blktrans_dev* dev) { del_mtd_blktrans_dev(dev); }

mtd_blktrans_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = static_cast<int>(MTD_BLOCK_MAJOR),
    .part_bits = 0,
    .blksize = 512,
    .blkshift = 0,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .discard = nullptr,
    .background = nullptr,
    .getgeo = nullptr,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
    .devs = {},
    .list = {},
    .owner = nullptr,
};

}  // namespace

int init_mtdblock() { return register_mtd_blktrans(&mtdblock_tr); }
device_initcall(init_mtdblock);

}  // namespace zelvo
