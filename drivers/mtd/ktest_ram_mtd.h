// Test support: an MTD device over a RAM buffer with page-sized OOB areas,
// a bad-block list, and knobs that make reads report bit flips or ECC
// failures and erases fail, so that tests can drive the MTD layers above.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../base/ktest_base.h"
#include "mtdcore.h"

namespace zelvo::ktest {

inline void mtd_class_ready() {
  idr_init_cache();
  ktest::driver_model_up();
  if (!mtd_class.p) class_register(&mtd_class);
}

struct ram_mtd {
  static constexpr int MAX_BLOCKS = 64;

  mtd_device mtd = {};
  u8* data = nullptr;  // null: a layout-only device whose reads give zeros
  u8* oob = nullptr;
  bool bad[MAX_BLOCKS] = {};
  int read_result = 0;         // what read slots return (bit flips, or -EBADMSG)
  u64 fail_erase_at = ~0ull;   // erases covering this offset fail there
  int erases = 0;

  ram_mtd(const char* name, u64 size, u32 erasesize, u32 writesize = 512, u32 oobsize = 16, bool backed = true) {
    mtd.name = name;
    mtd.type = MTD_NANDFLASH;
    mtd.flags = MTD_CAP_NANDFLASH;
    mtd.size = size;
    mtd.erasesize = erasesize;
    mtd.writesize = writesize;
    mtd.oobsize = oobsize;
    mtd.oob_available = oobsize / 2;
    mtd.private_data = this;
    mtd.read = read;
    mtd.write = write;
    mtd.erase = erase;
    mtd.read_oob = read_oob;
    mtd.write_oob = write_oob;
    mtd.block_isbad = block_isbad;
    mtd.block_markbad = block_markbad;
    if (backed) {
      data = static_cast<u8*>(kmalloc(static_cast<size_t>(size), GFP_KERNEL));
      memset(data, 0xff, static_cast<size_t>(size));
      size_t oob_bytes = static_cast<size_t>(size / writesize * oobsize);
      oob = static_cast<u8*>(kmalloc(oob_bytes, GFP_KERNEL));
      memset(oob, 0xff, oob_bytes);
    }
  }
  ~ram_mtd() {
    kfree(data);
    kfree(oob);
  }
  ram_mtd(const ram_mtd&) = delete;
  ram_mtd& operator=(const ram_mtd&) = delete;

  static ram_mtd* of(mtd_device* m) { return static_cast<ram_mtd*>(m->private_data); }

  static int read(mtd_device* m, s64 from, u32 len, u32* retlen, u8* buf) {
    ram_mtd* r = of(m);
    if (r->data)
      memcpy(buf, r->data + from, len);
    else
      memset(buf, 0, len);
    *retlen = len;
    if (r->read_result == -EBADMSG) m->ecc_counts.failed++;
    if (r->read_result > 0) m->ecc_counts.corrected += static_cast<u32>(r->read_result);
    return r->read_result;
  }
  static int write(mtd_device* m, s64 to, u32 len, u32* retlen, const u8* buf) {
    ram_mtd* r = of(m);
    if (r->data) memcpy(r->data + to, buf, len);
    *retlen = len;
    return 0;
  }
  static int erase(mtd_device* m, mtd_erase_request* req) {
    ram_mtd* r = of(m);
    r->erases++;
    if (r->fail_erase_at >= req->address && r->fail_erase_at < req->address + req->length) {
      req->fail_address = r->fail_erase_at;
      req->state = MTD_ERASE_FAILED;
      return -EIO;  // a failed erase reports through the result, not the callback
    }
    if (r->data) memset(r->data + req->address, 0xff, static_cast<size_t>(req->length));
    req->state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
  }
  // Data and OOB of whole pages; the OOB area of a page is oobsize bytes.
  static int read_oob(mtd_device* m, s64 from, mtd_oob_ops* ops) {
    ram_mtd* r = of(m);
    u32 page = static_cast<u32>(from / m->writesize);
    if (ops->data_buffer) {
      memcpy(ops->data_buffer, r->data + from, ops->length);
      ops->returned_length = ops->length;
    }
    if (ops->oob_buffer) {
      // With data, only the OOB bytes of the pages read.
      u32 n = ops->oob_length;
      if (ops->data_buffer && n > ops->length / m->writesize * m->oobsize) n = ops->length / m->writesize * m->oobsize;
      memcpy(ops->oob_buffer, r->oob + page * m->oobsize + ops->oob_offset, n);
      ops->oob_returned_length = n;
    }
    return r->read_result;
  }
  static int write_oob(mtd_device* m, s64 to, mtd_oob_ops* ops) {
    ram_mtd* r = of(m);
    u32 page = static_cast<u32>(to / m->writesize);
    if (ops->data_buffer) {
      memcpy(r->data + to, ops->data_buffer, ops->length);
      ops->returned_length = ops->length;
    }
    if (ops->oob_buffer) {
      memcpy(r->oob + page * m->oobsize + ops->oob_offset, ops->oob_buffer, ops->oob_length);
      ops->oob_returned_length = ops->oob_length;
    }
    return 0;
  }
  static int block_isbad(mtd_device* m, s64 ofs) {
    u64 block = static_cast<u64>(ofs) / m->erasesize;
    return block < MAX_BLOCKS && of(m)->bad[block] ? 1 : 0;
  }
  static int block_markbad(mtd_device* m, s64 ofs) {
    u64 block = static_cast<u64>(ofs) / m->erasesize;
    if (block >= MAX_BLOCKS) return -EINVAL;
    of(m)->bad[block] = true;
    return 0;
  }
};

}  // namespace zelvo::ktest
