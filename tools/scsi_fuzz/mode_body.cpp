// The kernel side of the mode-data fuzzer: the software SCSI host answers
// every MODE SENSE with the input (after its first byte) in a buffer of
// exactly its length, and the disk is revalidated, reading its
// write-protect switch, cache settings and control page from it. The
// first byte picks the form and quirks the unit is asked with. Any
// outcome is fine; a crash or a read outside a buffer is not.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../drivers/scsi/ktest_ram_host.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo::ktest {

namespace {

constexpr u32 MAX_INPUT = 1024;

void revalidate_against(ram_host& host, const u8* in, u32 len) {
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  u8 flags = len ? in[0] : 0;
  u32 reply_len = len ? len - 1 : 0;
  // An exact-size copy, so that reads past the end are caught.
  u8* reply = static_cast<u8*>(kmalloc(reply_len ? reply_len : 1, GFP_KERNEL));
  if (reply_len) memcpy(reply, in + 1, reply_len);
  host.rh->mode_reply = reply;
  host.rh->mode_reply_len = reply_len;
  sdev->use_10_for_ms = flags & 0x01;
  sdev->type = flags & 0x02 ? TYPE_RBC : TYPE_DISK;
  sdev->skip_ms_page_8 = (flags >> 2) & 1;
  sdev->use_192_bytes_for_3f = (flags >> 3) & 1;
  sdev->skip_ms_page_3f = (flags >> 4) & 1;
  sdkp->protection_type = flags & 0x20 ? 1 : 0;
  sdkp->cache_override = 0;
  sdkp->first_scan = 1;
  run_in_thread([&] { sd_revalidate_disk(host.disk()); }, 1000000, tick_once);
  host.rh->mode_reply = nullptr;
  kfree(reply);
}

}  // namespace

KTEST(fuzz_scsi_mode, revalidated) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    revalidate_against(host, in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo::ktest
