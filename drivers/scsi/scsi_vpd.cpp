// Vital product data pages and the unit's own list of the commands it
// supports, both read with internal commands.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr int VPD_TIMEOUT = 30 * HZ;
constexpr int VPD_RETRIES = 3;
constexpr u8 MAINTENANCE_IN = 0xA3;
constexpr u8 MI_REPORT_SUPPORTED_OPERATION_CODES = 0x0C;

}  // namespace

int scsi_vpd_inquiry(scsi_device* sdev, u8* buf, u8 page, u32 len) {
  const u8 cmd[6] = {INQUIRY, 1, page, static_cast<u8>(len >> 8), static_cast<u8>(len), 0};
  int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buf, len, nullptr, VPD_TIMEOUT, VPD_RETRIES, nullptr);
  if (result) return result;
  // A unit that ignores the EVPD bit answers with its standard data.
  return buf[1] == page ? 0 : -EIO;
}

int scsi_get_vpd_page(scsi_device* sdev, u8 page, u8* buf, u32 len) {
  if (len < 4 || len > 0xFFFF) return -EINVAL;
  if (scsi_vpd_inquiry(sdev, buf, 0, len)) return -EINVAL;
  if (page == 0) return 0;
  u32 listed = buf[3];
  u32 searched = min<u32>(listed, len - 4);
  bool found = false;
  for (u32 i = 0; i < searched && !found; ++i) found = buf[4 + i] == page;
  // A list longer than the buffer may name the page beyond what was read.
  if (!found && searched == listed) return -EINVAL;
  return scsi_vpd_inquiry(sdev, buf, page, len) ? -EINVAL : 0;
}

int scsi_report_opcode(scsi_device* sdev, u8* buffer, u32 len, u8 opcode) {
  if (sdev->no_report_opcodes || sdev->scsi_level < SCSI_SPC_3) return 0;
  u8 cmd[16] = {MAINTENANCE_IN, MI_REPORT_SUPPORTED_OPERATION_CODES, 1, opcode};
  cmd[6] = static_cast<u8>(len >> 24);
  cmd[7] = static_cast<u8>(len >> 16);
  cmd[8] = static_cast<u8>(len >> 8);
  cmd[9] = static_cast<u8>(len);
  memset(buffer, 0, len);
  scsi_sense_hdr sshdr{};
  int result =
      scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, &sshdr, VPD_TIMEOUT, VPD_RETRIES, nullptr);
  if (result && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
      (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0x00)
    return 0;
  // Byte 1 bits 0-1 both set: supported in the way the standard describes.
  return len >= 2 && (buffer[1] & 0x03) == 0x03 ? 1 : 0;
}

}  // namespace zelvo
