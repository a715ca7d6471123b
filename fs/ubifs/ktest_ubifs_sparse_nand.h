// Test support: a NAND-like MTD device whose pages take memory only once
// programmed, for volumes larger than the test kernel's memory could hold
// whole (most of a fresh volume stays erased). Programming only clears
// bits; erasing gives a block's pages back. No faults are modelled.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../drivers/mtd/ubi/ktest_flash.h"

namespace zelvo::ktest {

struct sparse_nand {
  mtd_device mtd = {};
  u8** pages = nullptr;  // per page, null while erased
  u32 page_cnt = 0;
  bool registered = false;

  sparse_nand(u32 nblocks, u32 erasesize, u32 writesize) {
    mtd.name = "ubifs-sparse-nand";
    mtd.type = MTD_NANDFLASH;
    mtd.flags = MTD_CAP_NANDFLASH;
    mtd.size = static_cast<u64>(nblocks) * erasesize;
    mtd.erasesize = erasesize;
    mtd.writesize = writesize;
    mtd.write_buffer_size = writesize;
    mtd.oobsize = 16;
    mtd.private_data = this;
    mtd.read = read;
    mtd.write = write;
    mtd.erase = erase;
    mtd.block_isbad = [](mtd_device*, s64) { return 0; };
    mtd.block_markbad = [](mtd_device*, s64) { return -EIO; };
    page_cnt = static_cast<u32>(mtd.size / writesize);
    pages = static_cast<u8**>(vzalloc(sizeof(u8*) * page_cnt));
  }
  ~sparse_nand() {
    if (registered) del_mtd_device(&mtd);
    for (u32 p = 0; pages && p < page_cnt; p++) kfree(pages[p]);
    vfree(pages);
  }
  sparse_nand(const sparse_nand&) = delete;
  sparse_nand& operator=(const sparse_nand&) = delete;

  void register_device() {
    if (registered) return;
    mtd_class_ready();
    registered = add_mtd_device(&mtd) == 0;
  }
  // The number of pages holding data.
  u32 programmed() const {
    u32 n = 0;
    for (u32 p = 0; p < page_cnt; p++) n += pages[p] != nullptr;
    return n;
  }

  static sparse_nand* of(mtd_device* m) { return static_cast<sparse_nand*>(m->private_data); }

  static int read(mtd_device* m, s64 from, u32 len, u32* retlen, u8* buf) {
    sparse_nand* n = of(m);
    for (u32 done = 0; done < len;) {
      u64 addr = static_cast<u64>(from) + done;
      u32 in = static_cast<u32>(addr % m->writesize), chunk = m->writesize - in;
      if (chunk > len - done) chunk = len - done;
      const u8* page = n->pages[addr / m->writesize];
      if (page)
        memcpy(buf + done, page + in, chunk);
      else
        memset(buf + done, 0xff, chunk);
      done += chunk;
    }
    *retlen = len;
    return 0;
  }

  static int write(mtd_device* m, s64 to, u32 len, u32* retlen, const u8* buf) {
    sparse_nand* n = of(m);
    *retlen = 0;
    for (u32 done = 0; done < len;) {
      u64 addr = static_cast<u64>(to) + done;
      u32 in = static_cast<u32>(addr % m->writesize), chunk = m->writesize - in;
      if (chunk > len - done) chunk = len - done;
      u8*& page = n->pages[addr / m->writesize];
      if (!page) {
        page = static_cast<u8*>(kmalloc(m->writesize, GFP_KERNEL));
        if (!page) return -ENOMEM;
        memset(page, 0xff, m->writesize);
      }
      for (u32 i = 0; i < chunk; i++) page[in + i] &= buf[done + i];
      done += chunk;
    }
    *retlen = len;
    return 0;
  }

  static int erase(mtd_device* m, mtd_erase_request* req) {
    sparse_nand* n = of(m);
    u32 first = static_cast<u32>(req->address / m->writesize);
    for (u32 p = first; p < first + m->erasesize / m->writesize; p++) {
      kfree(n->pages[p]);
      n->pages[p] = nullptr;
    }
    req->state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
  }
};

}  // namespace zelvo::ktest
