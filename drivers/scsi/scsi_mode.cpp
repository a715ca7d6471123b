// Mode parameter commands of the midlayer: MODE SENSE with its header
// decoded, in the 10-byte form until a unit refuses it, and MODE SELECT
// with the header built from decoded values.
#include <zelvo/errno.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Some units answer a caching or power page with a fixed, broken header.
bool broken_mode_header(const u8* buffer, int modepage) {
  return buffer[0] == 0x86 && buffer[1] == 0x0B && (modepage == 6 || modepage == 8);
}

// The unit answered: good status from a command that reached it.
bool answered(int result) { return status_byte(result) == SAM_STAT_GOOD && !host_byte(result); }

void decode_mode_header(const u8* buffer, bool ten, scsi_mode_data* data) {
  if (ten) {
    data->length = buffer[0] * 256u + buffer[1] + 2;
    data->medium_type = buffer[2];
    data->device_specific = buffer[3];
    data->longlba = buffer[4] & 0x01;
    data->block_descriptor_length = static_cast<u16>(buffer[6] * 256u + buffer[7]);
    data->header_length = 8;
  } else {
    data->length = buffer[0] + 1u;
    data->medium_type = buffer[1];
    data->device_specific = buffer[2];
    data->block_descriptor_length = buffer[3];
    data->header_length = 4;
  }
}

}  // namespace

int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, u8* buffer, u32 len, int timeout, int retries,
                    scsi_mode_data* data, scsi_sense_hdr* sshdr) {
  scsi_sense_hdr local{};
  if (!sshdr) sshdr = &local;
  for (;;) {
    *data = scsi_mode_data{};
    bool ten = sdev->use_10_for_ms;
    u8 cmd[12] = {};
    cmd[1] = static_cast<u8>(dbd & 0x18);
    cmd[2] = static_cast<u8>(modepage);
    if (ten) {
      len = len < 8 ? 8 : len;
      cmd[0] = MODE_SENSE_10;
      // The allocation length is 16 bits wide: a long read is not cut to its low byte.
      cmd[7] = static_cast<u8>(len >> 8);
      cmd[8] = static_cast<u8>(len);
    } else {
      // The 6-byte form reads at most 255 bytes; a longer request would wrap to nothing.
      len = len < 4 ? 4 : len > 255 ? 255 : len;
      cmd[0] = MODE_SENSE;
      cmd[4] = static_cast<u8>(len);
    }
    memset(buffer, 0, len);
    int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, sshdr, timeout, retries, nullptr);
    // A unit that does not know the 10-byte form gets the 6-byte one from now on.
    if (ten && result && (driver_byte(result) & DRIVER_SENSE_FLAG) && scsi_sense_valid(sshdr) &&
        sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 && sshdr->ascq == 0) {
      sdev->use_10_for_ms = 0;
      continue;
    }
    if (answered(result)) {
      if (broken_mode_header(buffer, modepage)) {
        data->length = 13;
      } else {
        decode_mode_header(buffer, ten, data);
      }
    }
    return result;
  }
}

int scsi_mode_select(scsi_device* sdev, int pf, int sp, int modepage, const u8* buffer, u32 len, int timeout,
                     int retries, const scsi_mode_data* data, scsi_sense_hdr* sshdr) {
  (void)modepage;
  u8 cmd[10] = {};
  cmd[1] = static_cast<u8>((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
  bool ten = sdev->use_10_for_ms;
  u32 header = ten ? 8 : 4;
  if (ten ? len > 65535 : (len > 255 || data->block_descriptor_length > 255 || data->longlba)) return -EINVAL;
  u32 total = header + len;
  auto* real = static_cast<u8*>(kzalloc(total, GFP_KERNEL));
  if (!real) return -ENOMEM;
  if (ten) {
    real[2] = data->medium_type;
    real[3] = data->device_specific;
    real[4] = data->longlba ? 0x01 : 0;
    real[6] = static_cast<u8>(data->block_descriptor_length >> 8);
    real[7] = static_cast<u8>(data->block_descriptor_length);
    cmd[0] = MODE_SELECT_10;
    cmd[7] = static_cast<u8>(total >> 8);
    cmd[8] = static_cast<u8>(total);
  } else {
    real[1] = data->medium_type;
    real[2] = data->device_specific;
    real[3] = static_cast<u8>(data->block_descriptor_length);
    cmd[0] = MODE_SELECT;
    cmd[4] = static_cast<u8>(total);
  }
  memcpy(real + header, buffer, len);
  int result = scsi_execute_req(sdev, cmd, DMA_TO_DEVICE, real, total, sshdr, timeout, retries, nullptr);
  kfree(real);
  return result;
}

}  // namespace zelvo
