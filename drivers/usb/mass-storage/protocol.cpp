// The command-set step between the SCSI midlayer and a mass-storage
// transport: devices of some subclasses take SCSI command blocks as they
// are, others (ATAPI and floppy command sets) want every block 12 bytes
// long, and floppy (UFI) drives also fixed allocation lengths for the
// commands whose answers they cannot cut short.
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo {

namespace {

constexpr u16 PADDED_CDB_LEN = 12;

// The command buffer holds MAX_COMMAND_SIZE bytes; the padding is zeroes.
void pad_to_12(scsi_cmnd* srb) {
  if (srb->cmd_len < PADDED_CDB_LEN) memset(srb->cmnd + srb->cmd_len, 0, PADDED_CDB_LEN - srb->cmd_len);
  srb->cmd_len = PADDED_CDB_LEN;
}

}  // namespace

void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us) { usb_stor_invoke_transport(srb, us); }

void usb_stor_pad12_command(scsi_cmnd* srb, us_data* us) {
  pad_to_12(srb);
  usb_stor_invoke_transport(srb, us);
}

void usb_stor_ufi_command(scsi_cmnd* srb, us_data* us) {
  pad_to_12(srb);
  switch (srb->cmnd[0]) {
    case REQUEST_SENSE: srb->cmnd[4] = 18; break;
    case INQUIRY: srb->cmnd[4] = 36; break;
    case MODE_SENSE_10:
      srb->cmnd[7] = 0;
      srb->cmnd[8] = 8;
      break;
    default: break;
  }
  usb_stor_invoke_transport(srb, us);
}

}  // namespace zelvo
