// Completion of SCSI commands: classification in the block softirq,
// finishing with the upper driver's count of good bytes, and ending the
// block request part by part with the error its sense data calls for.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

void scsi_softirq_done(request* rq) {
  auto* cmd = static_cast<scsi_cmnd*>(rq->special);
  u32 wait_for = static_cast<u32>(cmd->allowed + 1) * rq->timeout;
  INIT_LIST_HEAD(&cmd->eh_entry);
  atomic_inc(&cmd->device->iodone_cnt);
  if (cmd->result) atomic_inc(&cmd->device->ioerr_cnt);
  int disposition = scsi_decide_disposition(cmd);
  if (disposition != DISP_SUCCESS && time_before(cmd->jiffies_at_alloc + wait_for, jiffies)) {
    sdev_log('3', cmd->device, "timing out command, waited %lus\n", static_cast<unsigned long>(wait_for / HZ));
    // Whatever the device last answered, the command failed by running out
    // of time; the mark also keeps the completion from retrying it again.
    set_host_byte(&cmd->result, HB_TIME_OUT);
    disposition = DISP_SUCCESS;
  }
  switch (disposition) {
    case DISP_SUCCESS: scsi_finish_command(cmd); break;
    case DISP_NEEDS_RETRY: scsi_queue_insert(cmd, MLQUEUE_EH_RETRY); break;
    case DISP_ADD_TO_QUEUE: scsi_queue_insert(cmd, MLQUEUE_DEVICE_BUSY); break;
    default:
      if (!scsi_eh_scmd_add(cmd, 0)) scsi_finish_command(cmd);
  }
}

void scsi_finish_command(scsi_cmnd* cmd) {
  scsi_device* sdev = cmd->device;
  scsi_device_unbusy(sdev);
  sdev->host->host_blocked = 0;
  sdev->sdev_target->target_blocked = 0;
  sdev->device_blocked = 0;
  if (cmd->sense_buffer[0] & 0x70) cmd->result |= u32(DRIVER_SENSE_FLAG) << 24;
  u32 good_bytes = scsi_bufflen(cmd);
  if (cmd->request->cmd_type != REQ_TYPE_BLOCK_PC) {
    int old_good = static_cast<int>(good_bytes);
    scsi_driver* drv = sdev->driver;
    if (drv && drv->done) good_bytes = static_cast<u32>(drv->done(cmd));
    if (!drv || !drv->done || static_cast<int>(good_bytes) == old_good) good_bytes -= scsi_get_resid(cmd);
  }
  scsi_io_completion(cmd, good_bytes);
}

// Puts the request back for a fresh preparation.
static void scsi_requeue_command(blkdev_queue* q, scsi_cmnd* cmd) {
  scsi_device* sdev = cmd->device;
  request* rq = cmd->request;
  if (scsi_device_get(sdev)) return;
  u32 flags = spin_lock_irqsave(q->queue_lock);
  blk_unprep_request(rq);  // releases the buffers and detaches the command
  blk_requeue_request(q, rq);
  spin_unlock_irqrestore(q->queue_lock, flags);
  scsi_put_command(cmd);
  scsi_run_queue(q);
  scsi_device_put(sdev);
}

namespace {

enum class action { fail, reprep, retry, delayed_retry };

bool quiet(const request* rq) { return rq->cmd_flags & IOF_QUIET; }

// Ends bytes of the request; returns true when bytes remain.
bool end_bytes(request* rq, int error, u32 bytes) { return blk_end_request(rq, error, bytes); }

void log_failure(scsi_cmnd* cmd, const char* description) {
  request* rq = cmd->request;
  if (quiet(rq)) return;
  if (description) {
    if (rq->rq_disk) sdev_log('6', cmd->device, "[%s] %s\n", rq->rq_disk->disk_name, description);
    else sdev_log('6', cmd->device, "%s\n", description);
  }
  scsi_print_result(cmd);
  if (driver_byte(cmd->result) & DRIVER_SENSE_FLAG) scsi_print_sense("", cmd);
  scsi_print_command(cmd);
}

// Retries chosen here (a unit attention on a fixed disk, a reset) were
// classed as successful completions, so neither the retry count nor the
// time limit of the softirq path saw them: both bound them here.
bool may_retry_at_once(scsi_cmnd* cmd) {
  u32 wait_for = static_cast<u32>(cmd->allowed + 1) * cmd->request->timeout;
  if (time_before(cmd->jiffies_at_alloc + wait_for, jiffies)) return false;
  return ++cmd->retries <= cmd->allowed;
}

}  // namespace

void scsi_io_completion(scsi_cmnd* cmd, u32 good_bytes) {
  u32 result = cmd->result;
  blkdev_queue* q = cmd->device->request_queue;
  request* rq = cmd->request;
  int error = 0;
  scsi_sense_hdr sshdr{};
  bool sense_valid = false, sense_deferred = false;
  if (result) {
    sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
    if (sense_valid) sense_deferred = scsi_sense_is_deferred(&sshdr);
  }
  auto host_error = [&]() {
    switch (host_byte(result)) {
      case HB_TRANSPORT_FAILFAST: return -ENOLINK;
      case HB_TARGET_FAILURE: set_host_byte(&cmd->result, HB_OK); return -EREMOTEIO;
      case HB_NEXUS_FAILURE: set_host_byte(&cmd->result, HB_OK); return -EBADE;
      default: return -EIO;
    }
  };

  if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
    if (result) {
      if (sense_valid && rq->sense) {
        u32 len = 8u + cmd->sense_buffer[7];
        if (len > SCSI_SENSE_BUFFERSIZE) len = SCSI_SENSE_BUFFERSIZE;
        memcpy(rq->sense, cmd->sense_buffer, len);
        rq->sense_len = len;
      }
      if (!sense_deferred) error = host_error();
    }
    rq->errors = static_cast<s32>(cmd->result);
    rq->resid_len = static_cast<u32>(scsi_get_resid(cmd));
  }

  if (sense_valid && !sense_deferred && sshdr.sense_key == RECOVERED_ERROR) {
    if (!(sshdr.asc == 0x00 && sshdr.ascq == 0x1D) && !quiet(rq)) scsi_print_sense("", cmd);
    result = 0;
    error = 0;
  }

  if (!end_bytes(rq, error, good_bytes)) {
    scsi_next_command(cmd);
    return;
  }
  if (error && scsi_noretry_cmd(cmd)) {
    blk_end_request_all(rq, error);
    scsi_next_command(cmd);
    return;
  }
  if (result == 0) {
    scsi_requeue_command(q, cmd);
    return;
  }

  error = host_error();
  action act = action::fail;
  const char* description = nullptr;
  if (host_byte(result) == HB_RESET) {
    act = action::retry;
  } else if (host_byte(result) == HB_TIME_OUT) {
    // Out of time: its sense must not send it round again; it fails with
    // the result printed.
  } else if (sense_valid && !sense_deferred) {
    switch (sshdr.sense_key) {
      case UNIT_ATTENTION:
        if (cmd->device->removable) {
          cmd->device->changed = 1;
          description = "Media Changed";
        } else {
          act = action::retry;
        }
        break;
      case ILLEGAL_REQUEST:
        if (cmd->device->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0x00 &&
            (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
          cmd->device->use_10_for_rw = 0;
          act = action::reprep;
        } else if (sshdr.asc == 0x10) {
          description = "Host Data Integrity Failure";
          error = -SCSI_EILSEQ;
        } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
          u8 op = cmd->cmnd[0];
          if (op == UNMAP || ((op == WRITE_SAME || op == WRITE_SAME_16) && (cmd->cmnd[1] & 0x08)))
            description = "Discard failure";
          else if (op == WRITE_SAME || op == WRITE_SAME_16) description = "Write same failure";
          else description = "Invalid command failure";
          error = -EREMOTEIO;
        }
        break;
      case ABORTED_COMMAND:
        if (sshdr.asc == 0x10) {
          description = "Target Data Integrity Failure";
          error = -SCSI_EILSEQ;
        }
        break;
      case NOT_READY:
        if (sshdr.asc == 0x04) {
          switch (sshdr.ascq) {
            case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x14:
              act = action::delayed_retry;
              break;
            default: description = "Device not ready";
          }
        } else {
          description = "Device not ready";
        }
        break;
      case VOLUME_OVERFLOW: break;
      default: description = "Unhandled sense code";
    }
  } else {
    description = "Unhandled error code";
  }

  // A unit that keeps answering the same way would otherwise be asked again
  // for ever: once its retries or its time are used up the command fails.
  if (act == action::retry && !may_retry_at_once(cmd)) act = action::fail;
  switch (act) {
    case action::fail:
      scsi_release_buffers(cmd);
      log_failure(cmd, description);
      if (!end_bytes(rq, error, blk_rq_err_bytes(rq))) scsi_next_command(cmd);
      else scsi_requeue_command(q, cmd);
      break;
    case action::reprep: scsi_requeue_command(q, cmd); break;
    case action::retry: __scsi_queue_insert(cmd, MLQUEUE_EH_RETRY, false); break;
    case action::delayed_retry: __scsi_queue_insert(cmd, MLQUEUE_DEVICE_BUSY, false); break;
  }
}

}  // namespace zelvo
