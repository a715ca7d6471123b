// The checked MTD operations: bounds, read-only and absent-slot checks done
// once here so that chip drivers need not repeat them, and the rule that
// turns corrected bit flips into -EUCLEAN by the device's threshold.
#include <zelvo/errno.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/wait.h>

#include "mtdcore.h"

namespace zelvo {

namespace {

// Offset negative or past the end, or a length that runs past the end.
bool out_of_bounds(const mtd_device* mtd, s64 ofs, u64 len) {
  return ofs < 0 || static_cast<u64>(ofs) > mtd->size || len > mtd->size - static_cast<u64>(ofs);
}

bool writeable(const mtd_device* mtd) { return mtd->flags & MTD_WRITEABLE; }

// A slot's count of corrected bit flips becomes -EUCLEAN at the threshold.
int judge_bitflips(const mtd_device* mtd, int ret) {
  if (ret < 0) return ret;
  if (mtd->ecc_strength == 0) return 0;
  return static_cast<u32>(ret) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

}  // namespace

int mtd_erase(mtd_device* mtd, mtd_erase_request* request) {
  if (request->address > mtd->size || request->length > mtd->size - request->address) return -EINVAL;
  if (!writeable(mtd)) return -EROFS;
  request->fail_address = MTD_FAIL_ADDR_UNKNOWN;
  if (!request->length) {
    request->state = MTD_ERASE_DONE;
    mtd_erase_callback(request);
    return 0;
  }
  return mtd->erase(mtd, request);
}

int mtd_point(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys) {
  *retlen = 0;
  *virt = nullptr;
  if (phys) *phys = 0;
  if (!mtd->point) return -EOPNOTSUPP;
  if (out_of_bounds(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(mtd_device* mtd, s64 from, u32 len) {
  if (!mtd->point) return -EOPNOTSUPP;
  if (out_of_bounds(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset, unsigned long flags) {
  if (!mtd->get_unmapped_area) return static_cast<unsigned long>(-EOPNOTSUPP);
  if (offset > mtd->size || len > mtd->size - offset) return static_cast<unsigned long>(-EINVAL);
  return mtd->get_unmapped_area(mtd, len, offset, flags);
}

int mtd_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  *retlen = 0;
  if (out_of_bounds(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return judge_bitflips(mtd, mtd->read(mtd, from, len, retlen, buf));
}

int mtd_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  *retlen = 0;
  if (out_of_bounds(mtd, to, len)) return -EINVAL;
  if (!mtd->write || !writeable(mtd)) return -EROFS;
  if (!len) return 0;
  return mtd->write(mtd, to, len, retlen, buf);
}

int mtd_panic_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  *retlen = 0;
  if (!mtd->panic_write) return -EOPNOTSUPP;
  if (out_of_bounds(mtd, to, len)) return -EINVAL;
  if (!writeable(mtd)) return -EROFS;
  if (!len) return 0;
  return mtd->panic_write(mtd, to, len, retlen, buf);
}

int mtd_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  ops->returned_length = ops->oob_returned_length = 0;
  if (!mtd->read_oob) return -EOPNOTSUPP;
  return judge_bitflips(mtd, mtd->read_oob(mtd, from, ops));
}

int mtd_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  ops->returned_length = ops->oob_returned_length = 0;
  if (!mtd->write_oob) return -EOPNOTSUPP;
  if (!writeable(mtd)) return -EROFS;
  return mtd->write_oob(mtd, to, ops);
}

int mtd_get_fact_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len) {
  if (!mtd->get_fact_prot_info) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->get_fact_prot_info(mtd, buf, len);
}

int mtd_get_user_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len) {
  if (!mtd->get_user_prot_info) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->get_user_prot_info(mtd, buf, len);
}

namespace {
int otp_access(int (*slot)(mtd_device*, s64, u32, u32*, u8*), mtd_device* mtd, s64 from, u32 len, u32* retlen,
               u8* buf) {
  *retlen = 0;
  if (!slot) return -EOPNOTSUPP;
  if (!len) return 0;
  return slot(mtd, from, len, retlen, buf);
}
}  // namespace

int mtd_read_fact_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  return otp_access(mtd->read_fact_prot_reg, mtd, from, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  return otp_access(mtd->read_user_prot_reg, mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_device* mtd, s64 to, u32 len, u32* retlen, u8* buf) {
  return otp_access(mtd->write_user_prot_reg, mtd, to, len, retlen, buf);
}

int mtd_lock_user_prot_reg(mtd_device* mtd, s64 from, u32 len) {
  if (!mtd->lock_user_prot_reg) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->lock_user_prot_reg(mtd, from, len);
}

namespace {
int lock_op(int (*slot)(mtd_device*, s64, u64), mtd_device* mtd, s64 ofs, u64 len) {
  if (!slot) return -EOPNOTSUPP;
  if (out_of_bounds(mtd, ofs, len)) return -EINVAL;
  if (!len) return 0;
  return slot(mtd, ofs, len);
}
}  // namespace

int mtd_lock(mtd_device* mtd, s64 ofs, u64 len) { return lock_op(mtd->lock, mtd, ofs, len); }
int mtd_unlock(mtd_device* mtd, s64 ofs, u64 len) { return lock_op(mtd->unlock, mtd, ofs, len); }
int mtd_is_locked(mtd_device* mtd, s64 ofs, u64 len) { return lock_op(mtd->is_locked, mtd, ofs, len); }

int mtd_block_isbad(mtd_device* mtd, s64 ofs) {
  if (!mtd->block_isbad) return 0;
  if (ofs < 0 || static_cast<u64>(ofs) > mtd->size) return -EINVAL;
  return mtd->block_isbad(mtd, ofs);
}

int mtd_block_markbad(mtd_device* mtd, s64 ofs) {
  if (!mtd->block_markbad) return -EOPNOTSUPP;
  if (ofs < 0 || static_cast<u64>(ofs) > mtd->size) return -EINVAL;
  if (!writeable(mtd)) return -EROFS;
  return mtd->block_markbad(mtd, ofs);
}

namespace {
// One write per vector, stopping at the first error or short write.
int default_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  u32 total = 0;
  int ret = 0;
  for (unsigned long i = 0; i < count; ++i) {
    if (!vecs[i].length) continue;
    u32 done = 0;
    ret = mtd_write(mtd, to, vecs[i].length, &done, static_cast<const u8*>(vecs[i].base));
    total += done;
    if (ret || done != vecs[i].length) break;
    to += vecs[i].length;
  }
  *retlen = total;
  return ret;
}
}  // namespace

int mtd_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  *retlen = 0;
  if (!writeable(mtd)) return -EROFS;
  if (!mtd->writev) return default_writev(mtd, vecs, count, to, retlen);
  return mtd->writev(mtd, vecs, count, to, retlen);
}

}  // namespace zelvo

namespace zelvo {

namespace {
void erase_wake(mtd_erase_request* request) { wake_up(reinterpret_cast<waitqueue_head*>(request->priv)); }

bool erase_ended(const mtd_erase_request* request) {
  u8 state = __atomic_load_n(&request->state, __ATOMIC_ACQUIRE);
  return state == MTD_ERASE_DONE || state == MTD_ERASE_FAILED;
}
}  // namespace

int mtd_erase_and_wait(mtd_device* mtd, mtd_erase_request* request) {
  waitqueue_head waitq;
  init_waitqueue_head(&waitq);
  request->target = mtd;
  request->callback = erase_wake;
  request->priv = reinterpret_cast<unsigned long>(&waitq);
  int ret = mtd_erase(mtd, request);
  if (ret) return ret;
  wait_event(&waitq, [request] { return erase_ended(request); });
  return request->state == MTD_ERASE_FAILED ? -EIO : 0;
}

}  // namespace zelvo
