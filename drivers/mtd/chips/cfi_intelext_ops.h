// The operations the Intel/Sharp command-set driver installs in its device.
#pragma once

#include <zelvo/mtd/mtd.h>

namespace zelvo {

int cfi_intelext_erase_varsize(mtd_device* mtd, mtd_erase_request* instr);
int cfi_intelext_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf);
int cfi_intelext_write_words(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int cfi_intelext_write_buffers(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf);
int cfi_intelext_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen);
void cfi_intelext_sync(mtd_device* mtd);
int cfi_intelext_lock(mtd_device* mtd, s64 ofs, u64 len);
int cfi_intelext_unlock(mtd_device* mtd, s64 ofs, u64 len);
int cfi_intelext_is_locked(mtd_device* mtd, s64 ofs, u64 len);
int cfi_intelext_suspend(mtd_device* mtd);
void cfi_intelext_resume(mtd_device* mtd);
int cfi_intelext_point(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys);
int cfi_intelext_unpoint(mtd_device* mtd, s64 from, u32 len);
int fwh_lock_varsize(mtd_device* mtd, s64 ofs, u64 len);
int fwh_unlock_varsize(mtd_device* mtd, s64 ofs, u64 len);
// Puts every chip into array mode for good (reboot and teardown).
int cfi_intelext_reset(mtd_device* mtd);

}  // namespace zelvo
