// Error handling: classification of completed commands, time-outs, the
// per-host recovery thread with its escalation from abort to adapter reset,
// and the reset entry point of the generic driver.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_dh.h>
#include <zelvo/scsi_host.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "scsi_priv.h"

namespace zelvo {

// ---- waking the handler and queueing for recovery ----

void scsi_eh_wakeup(scsi_host* shost) {
  if (shost->host_busy == shost->host_failed && shost->ehandler) wake_up_process(shost->ehandler);
}

static bool enter_recovery(scsi_host* shost) {
  return scsi_host_set_state(shost, SHOST_RECOVERY) == 0 ||
         scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY) == 0;
}

int scsi_eh_scmd_add(scsi_cmnd* cmd, int eh_flag) {
  scsi_host* shost = cmd->device->host;
  if (!shost->ehandler) return 0;
  spin_irqsave_guard guard(shost->host_lock);
  if (!enter_recovery(shost)) return 0;
  cmd->eh_eflags |= eh_flag;
  list_add_tail(&cmd->eh_entry, &shost->eh_cmd_q);
  shost->host_failed++;
  scsi_eh_wakeup(shost);
  return 1;
}

void scsi_schedule_eh(scsi_host* shost) {
  spin_irqsave_guard guard(shost->host_lock);
  if (enter_recovery(shost)) {
    shost->host_eh_scheduled++;
    scsi_eh_wakeup(shost);
  }
}

int scsi_times_out(request* rq) {
  auto* cmd = static_cast<scsi_cmnd*>(rq->special);
  scsi_host* host = cmd->device->host;
  int verdict = BLK_EH_VERDICT_NOT_HANDLED;
  if (host->transportt && host->transportt->eh_timed_out) verdict = host->transportt->eh_timed_out(cmd);
  else if (host->hostt->eh_timed_out) verdict = host->hostt->eh_timed_out(cmd);
  cmd->result |= u32(HB_TIME_OUT) << 16;
  if (verdict == BLK_EH_VERDICT_NOT_HANDLED && !scsi_eh_scmd_add(cmd, SCSI_EH_CANCEL_CMD))
    verdict = BLK_EH_VERDICT_HANDLED;
  return verdict;
}

int scsi_block_when_processing_errors(scsi_device* sdev) {
  wait_event(&sdev->host->host_wait, [&] { return !scsi_host_in_recovery(sdev->host); });
  return scsi_device_online(sdev);
}

// ---- classification ----

static void prefix_log(scsi_cmnd* cmd, const char* text) {
  request* rq = cmd->request;
  if (rq && rq->rq_disk) sdev_log('4', cmd->device, "[%s] %s", rq->rq_disk->disk_name, text);
  else sdev_log('4', cmd->device, "%s", text);
}

static bool eh_completion_cb(scsi_cmnd* cmd);

int scsi_check_sense(scsi_cmnd* cmd) {
  scsi_device* sdev = cmd->device;
  scsi_sense_hdr sshdr;
  if (!scsi_command_normalize_sense(cmd, &sshdr)) return DISP_FAILED;
  if (cmd->cmnd[0] == TEST_UNIT_READY && !eh_completion_cb(cmd)) return DISP_SUCCESS;
  if (scsi_sense_is_deferred(&sshdr)) return DISP_NEEDS_RETRY;
  // A handler of the unit's path knows its sense better than the rules below.
  if (sdev->scsi_dh_data && sdev->scsi_dh_data->scsi_dh->check_sense) {
    int rc = sdev->scsi_dh_data->scsi_dh->check_sense(sdev, &sshdr);
    if (rc != DISP_NOT_HANDLED) return rc;
  }
  const u8* sb = cmd->sense_buffer;
  if (sshdr.response_code == 0x70 && (sb[2] & 0xE0)) return DISP_SUCCESS;
  if (sshdr.response_code >= 0x72 && sshdr.additional_length >= 4 && sb[8] == 0x04 && (sb[11] & 0xE0))
    return DISP_SUCCESS;
  switch (sshdr.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case VENDOR_SPECIFIC:
    case EQUAL:
    case 0x0F: return DISP_SUCCESS;
    case NOT_READY:
    case UNIT_ATTENTION:
      if (sdev->expecting_cc_ua && !(sshdr.asc == 0x28 && sshdr.ascq == 0x00)) {
        sdev->expecting_cc_ua = 0;
        return DISP_NEEDS_RETRY;
      }
      if (sshdr.asc == 0x04 && sshdr.ascq == 0x01) return DISP_NEEDS_RETRY;
      if (sshdr.asc == 0x04 && sshdr.ascq == 0x02 && sdev->allow_restart) return DISP_FAILED;
      if (sshdr.asc == 0x3F && sshdr.ascq == 0x0E)
        prefix_log(cmd, "Warning! Received an indication that the LUN assignments on this target have changed. "
                        "The Zelvo SCSI layer does not automatically remap LUN assignments.\n");
      else if (sshdr.asc == 0x3F)
        prefix_log(cmd, "Warning! Received an indication that the operating parameters on this target have "
                        "changed. The Zelvo SCSI layer does not automatically adjust these parameters.\n");
      else if (sshdr.asc == 0x38 && sshdr.ascq == 0x07)
        prefix_log(cmd, "Warning! Received an indication that the LUN reached a thin provisioning soft "
                        "threshold.\n");
      return DISP_SUCCESS;
    case MEDIUM_ERROR:
      if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14) return DISP_TARGET_ERROR;
      return DISP_NEEDS_RETRY;
    case HARDWARE_ERROR: return sdev->retry_hwerror ? DISP_ADD_TO_QUEUE : DISP_TARGET_ERROR;
    case ILLEGAL_REQUEST:
      if (sshdr.asc == 0x20 || sshdr.asc == 0x21 || sshdr.asc == 0x24 || sshdr.asc == 0x26) return DISP_TARGET_ERROR;
      return DISP_SUCCESS;
    case ABORTED_COMMAND: return sshdr.asc == 0x10 ? DISP_SUCCESS : DISP_NEEDS_RETRY;
    default: return DISP_TARGET_ERROR;
  }
}

bool scsi_noretry_cmd(scsi_cmnd* cmd) {
  request* rq = cmd->request;
  switch (host_byte(cmd->result)) {
    case HB_BUS_BUSY: return rq->cmd_flags & IOF_NORETRY_TRANSPORT;
    case HB_PARITY: return rq->cmd_flags & IOF_NORETRY_DEV;
    case HB_ERROR:
      if (msg_byte(cmd->result) == 0 && status_byte(cmd->result) == SAM_STAT_RESERVATION_CONFLICT) return false;
      [[fallthrough]];
    case HB_SOFT_ERROR: return rq->cmd_flags & IOF_NORETRY_DRIVER;
  }
  if (status_byte(cmd->result) != SAM_STAT_CHECK_CONDITION) return false;
  return (rq->cmd_flags & IOF_NORETRY_DEV) || rq->cmd_type == REQ_TYPE_BLOCK_PC;
}

static int maybe_retry(scsi_cmnd* cmd) {
  if (++cmd->retries <= cmd->allowed && !scsi_noretry_cmd(cmd)) return DISP_NEEDS_RETRY;
  return DISP_SUCCESS;
}

// ---- queue depth from completions ----

// A unit that kept answering GOOD for a whole ramp-up period since its last
// step up and its last queue full may take one command more again, and so
// may the other units of its target.
static void scsi_handle_queue_ramp_up(scsi_device* sdev) {
  const scsi_host_template* sht = sdev->host->hostt;
  if (!sht->change_queue_depth || sdev->queue_depth >= sdev->max_queue_depth) return;
  if (time_before(jiffies, sdev->last_queue_ramp_up + sdev->queue_ramp_up_period) ||
      time_before(jiffies, sdev->last_queue_full_time + sdev->queue_ramp_up_period))
    return;
  scsi_device* tmp;
  shost_for_each_device(tmp, sdev->host) {
    if (tmp->channel != sdev->channel || tmp->id != sdev->id || tmp->queue_depth == sdev->max_queue_depth) continue;
    sht->change_queue_depth(tmp, tmp->queue_depth + 1, SCSI_QDEPTH_RAMP_UP);
    sdev->last_queue_ramp_up = jiffies;
  }
}

// A full task set means the target takes fewer commands than it was given:
// every unit of the target takes one less. The time is kept so that the
// next good answer does not undo the step at once: ramp-up waits a period.
static void scsi_handle_queue_full(scsi_device* sdev) {
  const scsi_host_template* sht = sdev->host->hostt;
  if (!sht->change_queue_depth) return;
  sdev->last_queue_full_time = jiffies;
  scsi_device* tmp;
  shost_for_each_device(tmp, sdev->host) {
    if (tmp->channel != sdev->channel || tmp->id != sdev->id) continue;
    sht->change_queue_depth(tmp, tmp->queue_depth - 1, SCSI_QDEPTH_QFULL);
  }
}

int scsi_decide_disposition(scsi_cmnd* cmd) {
  if (!scsi_device_online(cmd->device)) return DISP_SUCCESS;
  switch (host_byte(cmd->result)) {
    case HB_PASSTHROUGH: set_host_byte(&cmd->result, HB_OK); return DISP_SUCCESS;
    case HB_OK: break;
    case HB_NO_CONNECT:
    case HB_BAD_TARGET:
    case HB_ABORT:
    case HB_RESET:
    case HB_TRANSPORT_FAILFAST: return DISP_SUCCESS;
    case HB_SOFT_ERROR:
    case HB_TRANSPORT_DISRUPTED:
    case HB_BUS_BUSY:
    case HB_PARITY: return maybe_retry(cmd);
    case HB_ERROR:
      if (msg_byte(cmd->result) == 0 && status_byte(cmd->result) == SAM_STAT_RESERVATION_CONFLICT) break;
      return maybe_retry(cmd);
    case HB_IMM_RETRY: return DISP_NEEDS_RETRY;
    case HB_REQUEUE: return DISP_ADD_TO_QUEUE;
    case HB_TIME_OUT:
      return (cmd->cmnd[0] == TEST_UNIT_READY || cmd->cmnd[0] == INQUIRY) ? DISP_SUCCESS : DISP_FAILED;
    default: return DISP_FAILED;
  }
  if (msg_byte(cmd->result)) return DISP_FAILED;
  switch (status_byte(cmd->result)) {
    case SAM_STAT_TASK_SET_FULL:
      scsi_handle_queue_full(cmd->device);
      return DISP_ADD_TO_QUEUE;
    case SAM_STAT_BUSY: return DISP_ADD_TO_QUEUE;
    case SAM_STAT_GOOD:
      scsi_handle_queue_ramp_up(cmd->device);
      return DISP_SUCCESS;
    case SAM_STAT_COMMAND_TERMINATED: return DISP_SUCCESS;
    case SAM_STAT_TASK_ABORTED: return maybe_retry(cmd);
    case SAM_STAT_CHECK_CONDITION: {
      int rtn = scsi_check_sense(cmd);
      if (rtn == DISP_NEEDS_RETRY) return maybe_retry(cmd);
      if (rtn == DISP_TARGET_ERROR) {
        set_host_byte(&cmd->result, HB_TARGET_FAILURE);
        return DISP_SUCCESS;
      }
      return rtn;
    }
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_ACA_ACTIVE: return DISP_SUCCESS;
    case SAM_STAT_RESERVATION_CONFLICT:
      sdev_log('6', cmd->device, "reservation conflict\n");
      set_host_byte(&cmd->result, HB_NEXUS_FAILURE);
      return DISP_SUCCESS;
    default: return DISP_FAILED;
  }
}

// ---- recovery commands ----

struct scsi_eh_save {
  u32 result;
  dma_data_direction data_direction;
  u32 underflow;
  u16 cmd_len;
  u8 prot_op;
  u8* cmnd;
  scsi_data_buffer sdb;
  u8 eh_cmnd[MAX_COMMAND_SIZE];
  scatterlist sense_sgl;
};

static void scsi_eh_done(scsi_cmnd* cmd) {
  if (completion* c = cmd->device->host->eh_action) complete(c);
}

static bool eh_completion_cb(scsi_cmnd* cmd) { return cmd->scsi_done == scsi_eh_done; }

static void scsi_eh_prep_cmnd(scsi_cmnd* cmd, scsi_eh_save* ses, const u8* cdb, int cmnd_size, u32 sense_bytes) {
  ses->result = cmd->result;
  ses->data_direction = cmd->sc_data_direction;
  ses->underflow = cmd->underflow;
  ses->cmd_len = cmd->cmd_len;
  ses->prot_op = cmd->prot_op;
  ses->cmnd = cmd->cmnd;
  ses->sdb = cmd->sdb;
  cmd->prot_op = 0;
  cmd->cmnd = ses->eh_cmnd;
  memset(cmd->cmnd, 0, MAX_COMMAND_SIZE);
  memset(&cmd->sdb, 0, sizeof cmd->sdb);
  if (sense_bytes) {
    u32 len = min<u32>(sense_bytes, SCSI_SENSE_BUFFERSIZE);
    sg_init_one(&ses->sense_sgl, cmd->sense_buffer, len);
    cmd->sdb.sgl = &ses->sense_sgl;
    cmd->sdb.nents = cmd->sdb.orig_nents = 1;
    cmd->sdb.length = len;
    cmd->sc_data_direction = DMA_FROM_DEVICE;
    cmd->cmnd[0] = REQUEST_SENSE;
    cmd->cmnd[4] = static_cast<u8>(len);
  } else {
    cmd->sc_data_direction = DMA_NONE;
    BUG_ON(cmnd_size > int(MAX_COMMAND_SIZE));
    memcpy(cmd->cmnd, cdb, cmnd_size);
  }
  cmd->underflow = 0;
  cmd->cmd_len = static_cast<u16>(scsi_command_size(cmd->cmnd));
  if (cmd->device->scsi_level >= SCSI_1 && cmd->device->scsi_level <= SCSI_2)
    cmd->cmnd[1] = static_cast<u8>((cmd->cmnd[1] & 0x1F) | (cmd->device->lun << 5 & 0xE0));
  // REQUEST SENSE reads into the sense buffer itself, so only clear it for
  // other commands.
  if (!sense_bytes) memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  else memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

static void scsi_eh_restore_cmnd(scsi_cmnd* cmd, scsi_eh_save* ses) {
  cmd->result = ses->result;
  cmd->sc_data_direction = ses->data_direction;
  cmd->underflow = ses->underflow;
  cmd->cmd_len = ses->cmd_len;
  cmd->prot_op = ses->prot_op;
  cmd->cmnd = ses->cmnd;
  cmd->sdb = ses->sdb;
}

static int scsi_eh_completed_normally(scsi_cmnd* cmd) {
  if (host_byte(cmd->result) == HB_RESET) return scsi_check_sense(cmd);
  if (host_byte(cmd->result) != HB_OK || msg_byte(cmd->result)) return DISP_FAILED;
  switch (status_byte(cmd->result)) {
    case SAM_STAT_GOOD:
      scsi_handle_queue_ramp_up(cmd->device);
      return DISP_SUCCESS;
    case SAM_STAT_COMMAND_TERMINATED:
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET: return DISP_SUCCESS;
    case SAM_STAT_CHECK_CONDITION: return scsi_check_sense(cmd);
    case SAM_STAT_TASK_SET_FULL:
      scsi_handle_queue_full(cmd->device);
      return DISP_NEEDS_RETRY;
    case SAM_STAT_BUSY: return DISP_NEEDS_RETRY;
    case SAM_STAT_RESERVATION_CONFLICT: return cmd->cmnd[0] == TEST_UNIT_READY ? DISP_SUCCESS : DISP_FAILED;
    default: return DISP_FAILED;
  }
}

static int scsi_try_host_reset(scsi_cmnd* cmd);
static int scsi_try_bus_reset(scsi_cmnd* cmd);
static int scsi_try_target_reset(scsi_cmnd* cmd);
static int scsi_try_bus_device_reset(scsi_cmnd* cmd);

static int call_handler(int (*fn)(scsi_cmnd*), scsi_cmnd* cmd) { return fn ? fn(cmd) : DISP_FAILED; }

static int scsi_send_eh_cmnd(scsi_cmnd* cmd, const u8* cdb, int cmnd_size, int timeout, u32 sense_bytes) {
  scsi_device* sdev = cmd->device;
  scsi_host* shost = sdev->host;
  scsi_eh_save ses;
  completion done;
  init_completion(&done);
  scsi_eh_prep_cmnd(cmd, &ses, cdb, cmnd_size, sense_bytes);
  shost->eh_action = &done;
  cmd->scsi_done = scsi_eh_done;
  shost->hostt->queuecommand(shost, cmd);
  unsigned long left = wait_for_completion_timeout(&done, static_cast<unsigned long>(timeout));
  shost->eh_action = nullptr;
  int rtn;
  if (left) {
    rtn = scsi_eh_completed_normally(cmd);
    if (rtn == DISP_ADD_TO_QUEUE) rtn = DISP_NEEDS_RETRY;
    if (rtn != DISP_SUCCESS && rtn != DISP_NEEDS_RETRY && rtn != DISP_FAILED && rtn != DISP_TARGET_ERROR)
      rtn = DISP_FAILED;
  } else {
    if (call_handler(shost->hostt->eh_abort_handler, cmd) != DISP_SUCCESS &&
        scsi_try_bus_device_reset(cmd) != DISP_SUCCESS && scsi_try_target_reset(cmd) != DISP_SUCCESS &&
        scsi_try_bus_reset(cmd) != DISP_SUCCESS)
      scsi_try_host_reset(cmd);
    rtn = DISP_FAILED;
  }
  scsi_eh_restore_cmnd(cmd, &ses);
  request* rq = cmd->request;
  if (rq && rq->cmd_type != REQ_TYPE_BLOCK_PC && sdev->driver && sdev->driver->eh_action)
    rtn = sdev->driver->eh_action(cmd, ses.eh_cmnd, cmnd_size, rtn);
  return rtn;
}

static bool scsi_eh_tur(scsi_cmnd* cmd) {
  static const u8 tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
  for (int tries = 0; tries < 2; ++tries) {
    int rtn = scsi_send_eh_cmnd(cmd, tur, 6, 10 * HZ, 0);
    if (rtn == DISP_SUCCESS) return true;
    if (rtn != DISP_NEEDS_RETRY) return false;
  }
  return true;
}

static bool scsi_eh_try_stu(scsi_cmnd* cmd) {
  static const u8 stu[6] = {START_STOP, 0, 0, 0, 1, 0};
  if (!cmd->device->allow_restart) return false;
  for (int i = 0; i < 2; ++i) {
    int rtn = scsi_send_eh_cmnd(cmd, stu, 6, static_cast<int>(cmd->device->request_queue->rq_timeout), 0);
    if (rtn == DISP_SUCCESS) return true;
    if (rtn != DISP_NEEDS_RETRY) return false;
  }
  return false;
}

// ---- resets ----

static void mark_devices(scsi_host* shost, bool (*match)(scsi_device*, scsi_cmnd*), scsi_cmnd* cmd) {
  spin_irqsave_guard guard(shost->host_lock);
  scsi_device* sdev;
  list_for_each_entry(sdev, &shost->devices, siblings) {
    if (match(sdev, cmd)) {
      sdev->was_reset = 1;
      sdev->expecting_cc_ua = 1;
    }
  }
}

static void settle(scsi_host* shost) {
  if (!shost->hostt->skip_settle_delay) msleep(10000);
}

static int scsi_try_bus_device_reset(scsi_cmnd* cmd) {
  int rtn = call_handler(cmd->device->host->hostt->eh_device_reset_handler, cmd);
  if (rtn == DISP_SUCCESS) {
    cmd->device->was_reset = 1;
    cmd->device->expecting_cc_ua = 1;
  }
  return rtn;
}

static int scsi_try_target_reset(scsi_cmnd* cmd) {
  int rtn = call_handler(cmd->device->host->hostt->eh_target_reset_handler, cmd);
  if (rtn == DISP_SUCCESS)
    mark_devices(cmd->device->host, [](scsi_device* s, scsi_cmnd* c) {
      return s->channel == c->device->channel && s->id == c->device->id;
    }, cmd);
  return rtn;
}

static int scsi_try_bus_reset(scsi_cmnd* cmd) {
  scsi_host* shost = cmd->device->host;
  int rtn = call_handler(shost->hostt->eh_bus_reset_handler, cmd);
  if (rtn == DISP_SUCCESS) {
    settle(shost);
    mark_devices(shost, [](scsi_device* s, scsi_cmnd* c) { return s->channel == c->device->channel; }, cmd);
  }
  return rtn;
}

static int scsi_try_host_reset(scsi_cmnd* cmd) {
  scsi_host* shost = cmd->device->host;
  int rtn = call_handler(shost->hostt->eh_host_reset_handler, cmd);
  if (rtn == DISP_SUCCESS) {
    settle(shost);
    mark_devices(shost, [](scsi_device* s, scsi_cmnd* c) { return s->channel == c->device->channel; }, cmd);
  }
  return rtn;
}

void scsi_report_bus_reset(scsi_host* shost, int channel) {
  scsi_device* sdev;
  list_for_each_entry(sdev, &shost->devices, siblings) {
    if (int(sdev->channel) == channel) sdev->was_reset = sdev->expecting_cc_ua = 1;
  }
}

void scsi_report_device_reset(scsi_host* shost, int channel, int target) {
  scsi_device* sdev;
  list_for_each_entry(sdev, &shost->devices, siblings) {
    if (int(sdev->channel) == channel && int(sdev->id) == target) sdev->was_reset = sdev->expecting_cc_ua = 1;
  }
}

// ---- the recovery run ----

void scsi_eh_finish_cmd(scsi_cmnd* cmd, list_head* done_q) {
  cmd->device->host->host_failed--;
  cmd->eh_eflags = 0;
  list_del_init(&cmd->eh_entry);
  list_add_tail(&cmd->eh_entry, done_q);
}

static bool scsi_eh_get_sense(list_head* work_q, list_head* done_q) {
  list_head* pos = work_q->next;
  while (pos != work_q) {
    scsi_cmnd* cmd = list_entry(pos, scsi_cmnd, eh_entry);
    pos = pos->next;
    if ((cmd->eh_eflags & SCSI_EH_CANCEL_CMD) || (cmd->sense_buffer[0] & 0x70) == 0x70) continue;
    static const u8 none[1] = {0};
    if (scsi_send_eh_cmnd(cmd, none, 0, 10 * HZ, SCSI_SENSE_BUFFERSIZE) != DISP_SUCCESS) continue;
    int rtn = scsi_decide_disposition(cmd);
    if (rtn == DISP_SUCCESS) {
      cmd->retries = cmd->allowed;
      scsi_eh_finish_cmd(cmd, done_q);
    } else if (rtn == DISP_NEEDS_RETRY) {
      scsi_eh_finish_cmd(cmd, done_q);
    }
  }
  return list_empty(work_q);
}

// Tests the devices of check_q; commands of ready devices finish, others go
// back to work_q.
static bool scsi_eh_test_devices(list_head* check_q, list_head* work_q, list_head* done_q, bool try_stu) {
  while (!list_empty(check_q)) {
    scsi_cmnd* first = list_entry(check_q->next, scsi_cmnd, eh_entry);
    scsi_device* sdev = first->device;
    bool finish = !scsi_device_online(sdev) || (try_stu && scsi_eh_try_stu(first) && scsi_eh_tur(first)) ||
                  scsi_eh_tur(first);
    list_head* pos = check_q->next;
    while (pos != check_q) {
      scsi_cmnd* cmd = list_entry(pos, scsi_cmnd, eh_entry);
      pos = pos->next;
      if (cmd->device != sdev) continue;
      if (finish) {
        scsi_eh_finish_cmd(cmd, done_q);
      } else {
        list_del_init(&cmd->eh_entry);
        list_add_tail(&cmd->eh_entry, work_q);
      }
    }
  }
  return list_empty(work_q);
}

static bool scsi_eh_abort_cmds(list_head* work_q, list_head* done_q) {
  list_head check_q;
  INIT_LIST_HEAD(&check_q);
  list_head* pos = work_q->next;
  while (pos != work_q) {
    scsi_cmnd* cmd = list_entry(pos, scsi_cmnd, eh_entry);
    pos = pos->next;
    if (!(cmd->eh_eflags & SCSI_EH_CANCEL_CMD)) continue;
    int rtn = call_handler(cmd->device->host->hostt->eh_abort_handler, cmd);
    if (rtn == DISP_SUCCESS) {
      cmd->eh_eflags &= ~SCSI_EH_CANCEL_CMD;
      list_del_init(&cmd->eh_entry);
      list_add_tail(&cmd->eh_entry, &check_q);
    } else if (rtn == DISP_FAST_IO_FAIL) {
      cmd->eh_eflags &= ~SCSI_EH_CANCEL_CMD;
      scsi_eh_finish_cmd(cmd, done_q);
    }
  }
  return scsi_eh_test_devices(&check_q, work_q, done_q, false);
}

// Moves the commands of work_q that match to check_q.
template <typename Match> static void move_matching(list_head* work_q, list_head* to, Match match) {
  list_head* pos = work_q->next;
  while (pos != work_q) {
    scsi_cmnd* cmd = list_entry(pos, scsi_cmnd, eh_entry);
    pos = pos->next;
    if (match(cmd)) {
      list_del_init(&cmd->eh_entry);
      list_add_tail(&cmd->eh_entry, to);
    }
  }
}

static void scsi_eh_ready_devs(scsi_host* shost, list_head* work_q, list_head* done_q) {
  // Logical-unit resets, one per device with failed commands.
  scsi_device* sdev;
  shost_for_each_device(sdev, shost) {
    if (list_empty(work_q)) {
      scsi_device_put(sdev);
      break;
    }
    scsi_cmnd* first = nullptr;
    scsi_cmnd* cmd;
    list_for_each_entry(cmd, work_q, eh_entry) {
      if (cmd->device == sdev) {
        first = cmd;
        break;
      }
    }
    if (!first) continue;
    int rtn = scsi_try_bus_device_reset(first);
    if ((rtn == DISP_SUCCESS || rtn == DISP_FAST_IO_FAIL) &&
        (!scsi_device_online(sdev) || rtn == DISP_FAST_IO_FAIL || scsi_eh_tur(first))) {
      list_head mine;
      INIT_LIST_HEAD(&mine);
      move_matching(work_q, &mine, [&](scsi_cmnd* c) { return c->device == sdev; });
      while (!list_empty(&mine)) scsi_eh_finish_cmd(list_entry(mine.next, scsi_cmnd, eh_entry), done_q);
    }
  }
  list_head check_q;
  INIT_LIST_HEAD(&check_q);
  // Target resets.
  if (!list_empty(work_q)) {
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    scsi_list_move_all(work_q, &tmp);
    while (!list_empty(&tmp)) {
      scsi_cmnd* first = list_entry(tmp.next, scsi_cmnd, eh_entry);
      u32 id = first->device->id;
      int rtn = scsi_try_target_reset(first);
      list_head same;
      INIT_LIST_HEAD(&same);
      move_matching(&tmp, &same, [&](scsi_cmnd* c) { return c->device->id == id; });
      while (!list_empty(&same)) {
        scsi_cmnd* c = list_entry(same.next, scsi_cmnd, eh_entry);
        if (rtn == DISP_SUCCESS) {
          list_del_init(&c->eh_entry);
          list_add_tail(&c->eh_entry, &check_q);
        } else if (rtn == DISP_FAST_IO_FAIL) {
          scsi_eh_finish_cmd(c, done_q);
        } else {
          list_del_init(&c->eh_entry);
          list_add_tail(&c->eh_entry, work_q);
        }
      }
    }
    scsi_eh_test_devices(&check_q, work_q, done_q, false);
  }
  // Bus resets, channel by channel.
  for (u32 channel = 0; channel <= shost->max_channel && !list_empty(work_q); ++channel) {
    scsi_cmnd* first = nullptr;
    scsi_cmnd* cmd;
    list_for_each_entry(cmd, work_q, eh_entry) {
      if (cmd->device->channel == channel) {
        first = cmd;
        break;
      }
    }
    if (!first) continue;
    int rtn = scsi_try_bus_reset(first);
    if (rtn == DISP_SUCCESS) {
      move_matching(work_q, &check_q, [&](scsi_cmnd* c) { return c->device->channel == channel; });
    } else if (rtn == DISP_FAST_IO_FAIL) {
      list_head same;
      INIT_LIST_HEAD(&same);
      move_matching(work_q, &same, [&](scsi_cmnd* c) { return c->device->channel == channel; });
      while (!list_empty(&same)) scsi_eh_finish_cmd(list_entry(same.next, scsi_cmnd, eh_entry), done_q);
    }
  }
  scsi_eh_test_devices(&check_q, work_q, done_q, false);
  // Adapter reset.
  if (!list_empty(work_q)) {
    scsi_cmnd* first = list_entry(work_q->next, scsi_cmnd, eh_entry);
    int rtn = scsi_try_host_reset(first);
    if (rtn == DISP_SUCCESS) {
      scsi_list_move_all(work_q, &check_q);
    } else if (rtn == DISP_FAST_IO_FAIL) {
      while (!list_empty(work_q)) scsi_eh_finish_cmd(list_entry(work_q->next, scsi_cmnd, eh_entry), done_q);
    }
    scsi_eh_test_devices(&check_q, work_q, done_q, true);
  }
  // What is left does not answer: take its devices offline.
  while (!list_empty(work_q)) {
    scsi_cmnd* cmd = list_entry(work_q->next, scsi_cmnd, eh_entry);
    sdev_log('6', cmd->device, "Device offlined - not ready after error recovery\n");
    scsi_device_set_state(cmd->device, SDEV_OFFLINE);
    scsi_eh_finish_cmd(cmd, done_q);
  }
}

void scsi_eh_flush_done_q(list_head* done_q) {
  while (!list_empty(done_q)) {
    scsi_cmnd* cmd = list_entry(done_q->next, scsi_cmnd, eh_entry);
    list_del_init(&cmd->eh_entry);
    if (scsi_device_online(cmd->device) && !scsi_noretry_cmd(cmd) && ++cmd->retries <= cmd->allowed) {
      scsi_queue_insert(cmd, MLQUEUE_EH_RETRY);
    } else {
      if (!cmd->result) cmd->result |= u32(DRIVER_TIMEOUT_FLAG) << 24;
      scsi_finish_command(cmd);
    }
  }
}

static void scsi_unjam_host(scsi_host* shost) {
  list_head work_q, done_q;
  INIT_LIST_HEAD(&work_q);
  INIT_LIST_HEAD(&done_q);
  u32 flags = spin_lock_irqsave(shost->host_lock);
  scsi_list_move_all(&shost->eh_cmd_q, &work_q);
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (!scsi_eh_get_sense(&work_q, &done_q) && !scsi_eh_abort_cmds(&work_q, &done_q))
    scsi_eh_ready_devs(shost, &work_q, &done_q);
  scsi_eh_flush_done_q(&done_q);
}

static void scsi_restart_operations(scsi_host* shost) {
  u32 flags = spin_lock_irqsave(shost->host_lock);
  if (scsi_host_set_state(shost, SHOST_RUNNING) && scsi_host_set_state(shost, SHOST_CANCEL))
    BUG_ON(scsi_host_set_state(shost, SHOST_DEL));
  spin_unlock_irqrestore(shost->host_lock, flags);
  wake_up_all(&shost->host_wait);
  scsi_run_host_queues(shost);
  flags = spin_lock_irqsave(shost->host_lock);
  if (shost->host_eh_scheduled && !enter_recovery(shost)) printk(KERN_WARNING "scsi_restart_operations: rescheduling failed\n");
  spin_unlock_irqrestore(shost->host_lock, flags);
}

int scsi_error_handler(void* data) {
  auto* shost = static_cast<scsi_host*>(data);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    u32 flags = spin_lock_irqsave(shost->host_lock);
    bool idle = (shost->host_failed == 0 && shost->host_eh_scheduled == 0) || shost->host_failed != shost->host_busy;
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (idle) {
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    // A host with its own recovery (ATA ports) takes over the whole step.
    if (shost->transportt && shost->transportt->eh_strategy_handler) shost->transportt->eh_strategy_handler(shost);
    else if (shost->hostt->eh_strategy_handler) shost->hostt->eh_strategy_handler(shost);
    else scsi_unjam_host(shost);
    scsi_restart_operations(shost);
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

int scsi_reset_provider(scsi_device* sdev, int kind) {
  scsi_host* shost = sdev->host;
  scsi_cmnd* cmd = scsi_get_command(sdev, GFP_KERNEL);
  if (!cmd) return DISP_FAILED;
  request rq;
  memset(&rq, 0, sizeof rq);
  cmd->request = &rq;
  cmd->cmnd = rq.__cmd;
  cmd->sc_data_direction = DMA_BIDIRECTIONAL;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  shost->tmf_in_progress = 1;
  spin_unlock_irqrestore(shost->host_lock, flags);
  int rtn = DISP_FAILED;
  switch (kind) {
    case SCSI_TRY_RESET_DEVICE:
      rtn = scsi_try_bus_device_reset(cmd);
      if (rtn == DISP_SUCCESS) break;
      [[fallthrough]];
    case SCSI_TRY_RESET_TARGET:
      rtn = scsi_try_target_reset(cmd);
      if (rtn == DISP_SUCCESS) break;
      [[fallthrough]];
    case SCSI_TRY_RESET_BUS:
      rtn = scsi_try_bus_reset(cmd);
      if (rtn == DISP_SUCCESS) break;
      [[fallthrough]];
    case SCSI_TRY_RESET_HOST: rtn = scsi_try_host_reset(cmd); break;
    default: rtn = DISP_FAILED;
  }
  flags = spin_lock_irqsave(shost->host_lock);
  shost->tmf_in_progress = 0;
  spin_unlock_irqrestore(shost->host_lock, flags);
  wake_up_all(&shost->host_wait);
  scsi_run_host_queues(shost);
  scsi_put_command(cmd);
  return rtn;
}

}  // namespace zelvo
