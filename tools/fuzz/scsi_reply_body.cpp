// "fuzz_scsi_reply": each input is the run of answers a target gives to
// the commands the midlayer's scan and the disk driver's probe send
// (INQUIRY, REPORT LUNS, READ CAPACITY, MODE SENSE, VPD pages, the first
// sectors). Records of the input answer the commands in order: a kind byte
// and a length byte, then that many bytes of data (kind 0), of sense data
// with CHECK CONDITION (kind 1), or nothing with a host error (kind 2);
// when the records run out every command fails as not ready. Answers are
// copied only up to the command's allocation, so the sanitizer sees any
// parse that reads past what the target sent.
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../drivers/scsi/ktest_scsi.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo::ktest {
namespace {

constexpr u32 MAX_INPUT = 4096;

struct reply_script {
  const u8* data;
  u32 len, pos;
};
reply_script script;

void set_sense(scsi_cmnd* cmd, const u8* sb, u32 len) {
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  memcpy(cmd->sense_buffer, sb, min<u32>(len, SCSI_SENSE_BUFFERSIZE));
  cmd->result = SAM_STAT_CHECK_CONDITION;
}

int fuzz_queuecommand(scsi_host*, scsi_cmnd* cmd) {
  static const u8 not_ready[18] = {0x70, 0, NOT_READY, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A};
  cmd->result = 0;
  if (script.pos + 2 > script.len) {
    set_sense(cmd, not_ready, sizeof not_ready);
  } else {
    u8 kind = script.data[script.pos] % 3;
    u32 n = min<u32>(script.data[script.pos + 1], script.len - script.pos - 2);
    const u8* body = script.data + script.pos + 2;
    script.pos += 2 + n;
    if (kind == 0) {
      u32 alloc = scsi_bufflen(cmd);
      u32 copy = min(n, alloc);
      if (copy) scsi_sg_copy_from_buffer(cmd, body, copy, 0);
      scsi_set_resid(cmd, static_cast<s32>(alloc - copy));
    } else if (kind == 1) {
      set_sense(cmd, body, n);
    } else {
      cmd->result = static_cast<int>(u32(HB_ERROR) << 16);
    }
  }
  cmd->scsi_done(cmd);
  return 0;
}

int fuzz_slave_alloc(scsi_device* sdev) { return sdev->id == 0 ? 0 : -ENXIO; }
int fuzz_reset(scsi_cmnd*) { return DISP_SUCCESS; }

const scsi_host_template fuzz_template = {
    .name = "scsi_fuzz",
    .queuecommand = fuzz_queuecommand,
    .eh_abort_handler = fuzz_reset,
    .eh_device_reset_handler = fuzz_reset,
    .eh_bus_reset_handler = fuzz_reset,
    .eh_host_reset_handler = fuzz_reset,
    .slave_alloc = fuzz_slave_alloc,
    .proc_name = "scsi_fuzz",
    .can_queue = 4,
    .this_id = 7,
    .sg_tablesize = 128,
    .max_sectors = 1024,
    .cmd_per_lun = 1,
    .skip_settle_delay = 1,
};

void reply_one(const u8* in, u32 len) {
  script = {in, len, 0};
  run_in_thread([] {
    scsi_host* shost = scsi_host_alloc(&fuzz_template, 0);
    if (!shost) return;
    shost->max_id = 1;
    shost->max_lun = 8;
    shost->max_cmd_len = 16;
    if (!scsi_add_host(shost, nullptr)) {
      scsi_scan_host(shost);
      scsi_remove_host(shost);
    }
    scsi_host_put(shost);
  }, 4000000, tick_once);
}

}  // namespace

KTEST(fuzz_scsi_reply, scan_and_probe) {
  scsi_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    reply_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo::ktest
