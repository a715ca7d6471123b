// Pure helpers of the SCSI vocabulary: CDB lengths, LUN encoding, the SCSI
// level of an INQUIRY answer and sense-data parsing. Sense data comes from
// devices, so every read is bounded by the length the device supplied.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi.h>
#include <zelvo/scsi_host.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

const u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

u32 scsi_command_size(const u8* cdb) {
  if (cdb[0] == VARIABLE_LENGTH_CMD) return cdb[7] + 8u;
  return scsi_command_size_tbl[(cdb[0] >> 5) & 7];
}

u32 scsilun_to_int(const u8 lun[8]) {
  return (u32(lun[0]) << 8 | lun[1]) | (u32(lun[2]) << 8 | lun[3]) << 16;
}

void int_to_scsilun(u32 lun, u8 out[8]) {
  memset(out, 0, 8);
  out[0] = (lun >> 8) & 0xFF;
  out[1] = lun & 0xFF;
  out[2] = (lun >> 24) & 0xFF;
  out[3] = (lun >> 16) & 0xFF;
}

s8 scsi_level_from_inquiry(const u8* inq) {
  int level = inq[2] & 0x07;
  if (level >= 2 || (level == 1 && (inq[3] & 0x0F) == 1)) level++;
  return static_cast<s8>(level);
}

void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq) {
  if (desc) {
    buf[0] = 0x72;
    buf[1] = key;
    buf[2] = asc;
    buf[3] = ascq;
    buf[7] = 0;
  } else {
    buf[0] = 0x70;
    buf[2] = key;
    buf[7] = 0xA;
    buf[12] = asc;
    buf[13] = ascq;
  }
}

bool scsi_normalize_sense(const u8* sense, u32 sb_len, scsi_sense_hdr* sshdr) {
  memset(sshdr, 0, sizeof *sshdr);
  if (!sense || sb_len == 0) return false;
  sshdr->response_code = sense[0] & 0x7F;
  if ((sshdr->response_code & 0x70) != 0x70) return false;
  if (sshdr->response_code >= 0x72) {
    // Descriptor format.
    if (sb_len > 1) sshdr->sense_key = sense[1] & 0x0F;
    if (sb_len > 2) sshdr->asc = sense[2];
    if (sb_len > 3) sshdr->ascq = sense[3];
    if (sb_len > 7) sshdr->additional_length = sense[7];
  } else {
    // Fixed format.
    if (sb_len > 2) sshdr->sense_key = sense[2] & 0x0F;
    if (sb_len > 7) {
      u32 len = sb_len < u32(sense[7]) + 8 ? sb_len : u32(sense[7]) + 8;
      if (len > 12) sshdr->asc = sense[12];
      if (len > 13) sshdr->ascq = sense[13];
    }
  }
  return true;
}

bool scsi_command_normalize_sense(const scsi_cmnd* cmd, scsi_sense_hdr* sshdr) {
  const u8* sense = cmd->sense_buffer;
  return scsi_normalize_sense(sense, sense ? SCSI_SENSE_BUFFERSIZE : 0, sshdr);
}

const u8* scsi_sense_desc_find(const u8* sense, u32 sb_len, int desc_type) {
  if (sb_len < 8 || !sense[7] || (sense[0] & 0x7F) < 0x72) return nullptr;
  u32 add_len = sense[7];
  u32 avail = sb_len - 8;
  if (add_len > avail) add_len = avail;
  const u8* desc = sense + 8;
  for (u32 k = 0; k + 1 < add_len; ) {
    u32 dlen = desc[k + 1];
    if (desc[k] == desc_type && k + 2 + dlen <= add_len) return desc + k;
    k += dlen + 2;
  }
  return nullptr;
}

bool scsi_get_sense_info_fld(const u8* sense, u32 sb_len, u64* info_out) {
  if (sb_len < 7) return false;
  switch (sense[0] & 0x7F) {
    case 0x70:
    case 0x71:
      if (!(sense[0] & 0x80)) return false;  // information field not valid
      *info_out = u64(sense[3]) << 24 | u64(sense[4]) << 16 | u64(sense[5]) << 8 | sense[6];
      return true;
    case 0x72:
    case 0x73: {
      const u8* d = scsi_sense_desc_find(sense, sb_len, 0);
      if (!d || d[1] != 0x0A) return false;
      u64 v = 0;
      for (int i = 4; i < 12; ++i) v = v << 8 | d[i];
      *info_out = v;
      return true;
    }
    default: return false;
  }
}

const char* scsi_sense_key_string(u8) { return nullptr; }
const char* scsi_extd_sense_format(u8, u8) { return nullptr; }

}  // namespace zelvo
