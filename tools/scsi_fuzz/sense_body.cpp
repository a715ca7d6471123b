// The kernel side of the sense-data fuzzer: each input is sense data as a
// device returned it, in a buffer of exactly its length, parsed and then
// classified as the completion path does for a command that ended with
// CHECK CONDITION. Any verdict is fine; a crash or a read outside the
// buffer is not.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 512;

void parse(const u8* in, u32 len) {
  // An exact-size copy, so that reads past the end are caught.
  u8* sense = static_cast<u8*>(kmalloc(len ? len : 1, GFP_KERNEL));
  memcpy(sense, in, len);
  scsi_sense_hdr sshdr;
  scsi_normalize_sense(sense, len, &sshdr);
  u64 info;
  scsi_get_sense_info_fld(sense, len, &info);
  for (int type = 0; type < 4; ++type) scsi_sense_desc_find(sense, len, type);
  kfree(sense);
}

void classify(const u8* in, u32 len) {
  scsi_target starget{};
  scsi_device sdev{};
  sdev.sdev_state = SDEV_RUNNING;
  sdev.sdev_target = &starget;
  sdev.allow_restart = in[0] & 1;
  sdev.expecting_cc_ua = (in[0] >> 1) & 1;
  strlcpy(sdev.name, "0:0:0:0", sizeof sdev.name);
  request rq{};
  rq.cmd_type = REQ_TYPE_FS;
  u8 cdb[16] = {READ_10};
  u8 buffer[SCSI_SENSE_BUFFERSIZE] = {};
  memcpy(buffer, in, min<u32>(len, SCSI_SENSE_BUFFERSIZE));
  scsi_cmnd cmd{};
  cmd.device = &sdev;
  cmd.request = &rq;
  cmd.cmnd = cdb;
  cmd.cmd_len = 10;
  cmd.sense_buffer = buffer;
  cmd.allowed = 5;
  cmd.result = SAM_STAT_CHECK_CONDITION;
  scsi_decide_disposition(&cmd);
}

}  // namespace

KTEST(fuzz_scsi_sense, parsed_and_classified) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    parse(in, static_cast<u32>(len));
    if (len > 0) classify(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
