// Messages about commands: sense data, result words and CDBs, printed with
// the unit's prefix and, for disk commands, the disk's name.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

const char* disk_name_of(scsi_cmnd* cmd) {
  request* rq = cmd->request;
  return rq && rq->rq_disk ? rq->rq_disk->disk_name : nullptr;
}

// The plain command prefix: "[sda]  " for disk commands, " " otherwise.
void plain_prefix(scsi_cmnd* cmd, char* buf, u32 len) {
  if (const char* dn = disk_name_of(cmd)) snprintf(buf, len, "[%s]  ", dn);
  else snprintf(buf, len, " ");
}

}  // namespace

void scsi_print_sense(const char*, scsi_cmnd* cmd) {
  char prefix[48];
  plain_prefix(cmd, prefix, sizeof prefix);
  scsi_device* sdev = cmd->device;
  scsi_sense_hdr sshdr;
  if (!scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr)) {
    char hex[3 * 32 + 1] = "";
    for (u32 i = 0; i < 32; ++i) snprintf(hex + 3 * i, 4, " %02x", cmd->sense_buffer[i]);
    sdev_log('6', sdev, "%sUnrecognized sense data (in hex):%s\n", prefix, hex);
    return;
  }
  sdev_log('6', sdev, "%sSense Key : 0x%x %s%s\n", prefix, sshdr.sense_key,
           scsi_sense_is_deferred(&sshdr) ? "[deferred] " : "[current] ",
           sshdr.response_code > 0x71 ? "[descriptor]" : "");
  const u8* sb = cmd->sense_buffer;
  if (sshdr.response_code < 0x72) {
    char extras[80] = "";
    if (sb[0] & 0x80)
      snprintf(extras, sizeof extras, "Info fld=0x%x", u32(sb[3]) << 24 | u32(sb[4]) << 16 | u32(sb[5]) << 8 | sb[6]);
    if (extras[0]) sdev_log('6', sdev, "%s%s\n", prefix, extras);
  }
  if (sshdr.ascq >= 0x80) sdev_log('6', sdev, "%sASC=0x%x <<vendor>> ASCQ=0x%x\n", prefix, sshdr.asc, sshdr.ascq);
  else sdev_log('6', sdev, "%sASC=0x%x ASCQ=0x%x\n", prefix, sshdr.asc, sshdr.ascq);
}

void scsi_print_result(scsi_cmnd* cmd) {
  char prefix[48];
  plain_prefix(cmd, prefix, sizeof prefix);
  sdev_log('6', cmd->device, "%sResult: hostbyte=0x%02x driverbyte=0x%02x\n", prefix, host_byte(cmd->result),
           driver_byte(cmd->result));
}

void scsi_print_command(scsi_cmnd* cmd) {
  if (!cmd->cmnd) return;
  char bytes[3 * 32 + 1] = "";
  u32 len = min<u32>(cmd->cmd_len, 32);
  for (u32 i = 0; i < len; ++i) snprintf(bytes + 3 * i, 4, " %02x", cmd->cmnd[i]);
  const char* dn = disk_name_of(cmd);
  if (dn) sdev_log('6', cmd->device, "[%s] CDB: cdb[0]=0x%x:%s\n", dn, cmd->cmnd[0], bytes);
  else sdev_log('6', cmd->device, "CDB: cdb[0]=0x%x:%s\n", cmd->cmnd[0], bytes);
}

}  // namespace zelvo
