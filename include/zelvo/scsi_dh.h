// Device handlers: drivers for the quirks of a unit's path (failover
// controllers and the like) that the midlayer consults before its own
// rules, through the handler record a unit carries.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct scsi_device;
struct scsi_sense_hdr;
struct request;

struct scsi_device_handler {
  const char* name;
  // Judges a command's sense data: a disposition, or DISP_NOT_HANDLED to
  // leave the decision to the midlayer.
  int (*check_sense)(scsi_device* sdev, scsi_sense_hdr* sshdr);
  // Looks at a file-system request before it is prepared: BLKPREP_OK, or
  // the refusal (kill or defer) preparation returns.
  int (*prep_fn)(scsi_device* sdev, request* rq);
};

// What a unit with a handler attached carries.
struct scsi_dh_data {
  const scsi_device_handler* scsi_dh;
};

}  // namespace zelvo
