// Mass-storage transports: the Bulk-Only wrappers around each SCSI command,
// the Control/Bulk(/Interrupt) command, data and status stages, the
// transfers beneath them with their outcome rules (a stall is cleared
// at once), automatic sense, and recovery by class reset and port reset.
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

#include "../../scsi/sd.h"
#include "usb_storage.h"

namespace zelvo {

namespace {

void usb_stor_blocking_completion(urb* u) { complete(static_cast<completion*>(u->context)); }

// Submits the current URB and waits for it; the URB's status, or -EIO
// when the device is going away. A time-out of 0 waits for ever.
int usb_stor_msg_common(us_data* us, int timeout) {
  if (us_test(us, US_FLIDX_ABORTING) || us_test(us, US_FLIDX_DISCONNECTING)) return -EIO;
  completion urb_done;
  init_completion(&urb_done);
  urb* u = us->current_urb;
  u->context = &urb_done;
  u->transfer_flags = 0;
  int status = usb_submit_urb(u, GFP_NOIO);
  if (status) return status;
  us_set(us, US_FLIDX_URB_ACTIVE);
  // An abort that raced the submission unlinks it now.
  if (us_test(us, US_FLIDX_ABORTING) && us_test(us, US_FLIDX_URB_ACTIVE)) usb_unlink_urb(u);
  long left = wait_for_completion_interruptible_timeout(
      &urb_done, timeout > 0 ? msecs_to_jiffies(static_cast<u32>(timeout)) : MAX_SCHEDULE_TIMEOUT);
  us_clear(us, US_FLIDX_URB_ACTIVE);
  if (left <= 0) {
    usb_kill_urb(u);
    if (left == 0) return -ETIMEDOUT;
  }
  return u->status;
}

// The outcome rule of a data transfer.
int interpret_urb_result(us_data* us, u32 pipe, u32 length, int result, u32 partial) {
  switch (result) {
    case 0:
      return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
    case -EPIPE:
      // A control endpoint stall is the device's answer; a bulk stall is
      // cleared before anything else happens.
      if (usb_pipecontrol(pipe)) return USB_STOR_XFER_STALLED;
      if (usb_stor_clear_halt(us, pipe) < 0) return USB_STOR_XFER_ERROR;
      return USB_STOR_XFER_STALLED;
    case -EOVERFLOW:
      return USB_STOR_XFER_LONG;
    case -EREMOTEIO:  // a read that may not come up short did
      return USB_STOR_XFER_SHORT;
    default:
      return USB_STOR_XFER_ERROR;
  }
}

}  // namespace

int usb_stor_ctrl_transfer(us_data* us, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                           u16 size) {
  us->cr->bRequestType = requesttype;
  us->cr->bRequest = request;
  us->cr->wValue = value;
  us->cr->wIndex = index;
  us->cr->wLength = size;
  usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<u8*>(us->cr), data, size,
                       usb_stor_blocking_completion, nullptr);
  int result = usb_stor_msg_common(us, 0);
  return interpret_urb_result(us, pipe, size, result, us->current_urb->actual_length);
}

int usb_stor_control_msg(us_data* us, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data, u16 size,
                         int timeout) {
  us->cr->bRequestType = requesttype;
  us->cr->bRequest = request;
  us->cr->wValue = value;
  us->cr->wIndex = index;
  us->cr->wLength = size;
  usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<u8*>(us->cr), data, size,
                       usb_stor_blocking_completion, nullptr);
  int status = usb_stor_msg_common(us, timeout);
  return status < 0 ? status : static_cast<int>(us->current_urb->actual_length);
}

int usb_stor_clear_halt(us_data* us, u32 pipe) {
  u16 endp = static_cast<u16>(usb_pipeendpoint(pipe) | (usb_pipein(pipe) ? USB_DIR_IN : 0));
  int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                    USB_ENDPOINT_HALT, endp, nullptr, 0, 3000);
  if (result >= 0) usb_reset_endpoint(us->pusb_dev, endp);
  return result;
}

int usb_stor_bulk_transfer_buf(us_data* us, u32 pipe, void* buf, u32 length, u32* act_len) {
  usb_fill_bulk_urb(us->current_urb, us->pusb_dev, pipe, buf, length, usb_stor_blocking_completion, nullptr);
  us->current_urb->sg = nullptr;
  us->current_urb->num_sgs = 0;
  int result = usb_stor_msg_common(us, 0);
  if (act_len) *act_len = us->current_urb->actual_length;
  return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

namespace {

// A scatter list in one scatter-gather request, which an abort cancels;
// *moved is what the request carried before it ended.
int usb_stor_bulk_transfer_sglist(us_data* us, u32 pipe, scatterlist* sg, int num_sg, u32 length, u32* moved) {
  *moved = 0;
  if (us_test(us, US_FLIDX_ABORTING) || us_test(us, US_FLIDX_DISCONNECTING))
    return interpret_urb_result(us, pipe, length, -EIO, 0);
  int result = usb_sg_init(&us->current_sg, us->pusb_dev, pipe, 0, sg, num_sg, length, GFP_NOIO);
  if (result) return interpret_urb_result(us, pipe, length, result, 0);
  us_set(us, US_FLIDX_SG_ACTIVE);
  // An abort that raced the set-up cancels the request now.
  if (us_test(us, US_FLIDX_ABORTING) && us_test_and_clear(us, US_FLIDX_SG_ACTIVE)) usb_sg_cancel(&us->current_sg);
  usb_sg_wait(&us->current_sg);
  us_clear(us, US_FLIDX_SG_ACTIVE);
  *moved = us->current_sg.bytes;
  return interpret_urb_result(us, pipe, length, us->current_sg.status, *moved);
}

}  // namespace

int usb_stor_bulk_transfer_sg(us_data* us, u32 pipe, void* buf, u32 length_left, int use_sg, u32* residual) {
  u32 moved = 0;
  int result = use_sg > 0
                   ? usb_stor_bulk_transfer_sglist(us, pipe, static_cast<scatterlist*>(buf), use_sg, length_left, &moved)
                   : usb_stor_bulk_transfer_buf(us, pipe, buf, length_left, &moved);
  if (residual) *residual = length_left - moved;
  return result;
}

int usb_stor_bulk_srb(us_data* us, u32 pipe, scsi_cmnd* srb) {
  u32 resid = 0;
  int result = usb_stor_bulk_transfer_sg(us, pipe, srb->sdb.sgl, scsi_bufflen(srb), static_cast<int>(srb->sdb.nents),
                                         &resid);
  scsi_set_resid(srb, static_cast<s32>(resid));
  return result;
}

int usb_stor_intr_transfer(us_data* us, void* buf, u32 length) {
  u32 pipe = us->recv_intr_pipe;
  u32 maxp = usb_maxpacket(us->pusb_dev, pipe, 0);
  if (length > maxp) length = maxp;
  usb_fill_int_urb(us->current_urb, us->pusb_dev, pipe, buf, length, usb_stor_blocking_completion, nullptr,
                   us->ep_bInterval);
  int result = usb_stor_msg_common(us, 0);
  return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

u32 usb_stor_access_xfer_buf(u8* buffer, u32 buflen, scsi_cmnd* srb, scatterlist** sgptr, u32* offset,
                             xfer_buf_dir dir) {
  scatterlist* sg = *sgptr ? *sgptr : srb->sdb.sgl;
  u32 cnt = 0;
  while (cnt < buflen && sg) {
    if (*offset >= sg->length) {
      // The position stays at the end of the last entry, so that a later
      // call copies nothing instead of starting the list again.
      scatterlist* next = sg_next(sg);
      if (!next) break;
      sg = next;
      *offset = 0;
      continue;
    }
    // At most up to the end of the page the position is in.
    u32 in_page = (sg->offset + *offset) % PAGE_SIZE;
    u32 chunk = PAGE_SIZE - in_page;
    if (chunk > sg->length - *offset) chunk = sg->length - *offset;
    if (chunk > buflen - cnt) chunk = buflen - cnt;
    u8* at = static_cast<u8*>(sg_virt(sg)) + *offset;
    if (dir == TO_XFER_BUF) memcpy(at, buffer + cnt, chunk);
    else memcpy(buffer + cnt, at, chunk);
    cnt += chunk;
    *offset += chunk;
  }
  *sgptr = sg;
  return cnt;
}

void usb_stor_set_xfer_buf(const u8* buffer, u32 buflen, scsi_cmnd* srb) {
  u32 length = buflen < scsi_bufflen(srb) ? buflen : scsi_bufflen(srb);
  scatterlist* sg = nullptr;
  u32 offset = 0;
  // Towards the command's buffer the linear buffer is only read.
  u32 copied = usb_stor_access_xfer_buf(const_cast<u8*>(buffer), length, srb, &sg, &offset, TO_XFER_BUF);
  scsi_set_resid(srb, static_cast<s32>(scsi_bufflen(srb) - copied));
}

int usb_stor_Bulk_max_lun(us_data* us) {
  int result = usb_stor_ctrl_transfer(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
                                      USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 1);
  if (result == USB_STOR_XFER_GOOD) return us->iobuf[0];
  return 0;
}

int usb_stor_Bulk_transport(scsi_cmnd* srb, us_data* us) {
  u8* cbw = us->iobuf;
  u32 transfer_length = scsi_bufflen(srb);
  bool fake_sense = false;
  memset(cbw, 0, US_BULK_CB_WRAP_LEN);
  auto put32 = [](u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
  };
  auto get32 = [](const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); };
  u32 tag = ++us->tag;
  put32(cbw, US_BULK_CB_SIGN);
  put32(cbw + 4, tag);
  put32(cbw + 8, transfer_length);
  cbw[12] = srb->sc_data_direction == DMA_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
  cbw[13] = static_cast<u8>(srb->device->lun);
  cbw[14] = static_cast<u8>(srb->cmd_len);
  memcpy(cbw + 15, srb->cmnd, srb->cmd_len > 16 ? 16 : srb->cmd_len);
  int result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, cbw, US_BULK_CB_WRAP_LEN, nullptr);
  if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
  if (transfer_length) {
    u32 pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
    result = usb_stor_bulk_srb(us, pipe, srb);
    if (result == USB_STOR_XFER_ERROR) return USB_STOR_TRANSPORT_ERROR;
    if (result == USB_STOR_XFER_LONG) fake_sense = true;
  }
  u8* bcs = us->iobuf;
  u32 cswlen = 0;
  result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
  // A stray zero-length packet before the status, or a stall: read again.
  if (result == USB_STOR_XFER_SHORT && cswlen == 0)
    result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
  if (result == USB_STOR_XFER_STALLED)
    result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
  if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
  u32 signature = get32(bcs), residue = get32(bcs + 8);
  u8 status = bcs[12];
  if (!(us->fflags & US_FL_BULK_IGNORE_TAG) && get32(bcs + 4) != tag) return USB_STOR_TRANSPORT_ERROR;
  if (status > US_BULK_STAT_PHASE) return USB_STOR_TRANSPORT_ERROR;
  if (us->bcs_signature == 0) us->bcs_signature = signature;
  else if (signature != us->bcs_signature) return USB_STOR_TRANSPORT_ERROR;
  if (residue && !(us->fflags & US_FL_IGNORE_RESIDUE)) {
    if (status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
        ((srb->cmnd[0] == INQUIRY && transfer_length == 36) || (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
      us->fflags |= US_FL_IGNORE_RESIDUE;
    } else {
      u32 r = residue < transfer_length ? residue : transfer_length;
      if (static_cast<s32>(r) > scsi_get_resid(srb)) scsi_set_resid(srb, static_cast<s32>(r));
    }
  }
  switch (status) {
    case US_BULK_STAT_OK:
      if (fake_sense) {
        static const u8 invalid_field[18] = {0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
        memcpy(srb->sense_buffer, invalid_field, sizeof invalid_field);
        return USB_STOR_TRANSPORT_NO_SENSE;
      }
      return USB_STOR_TRANSPORT_GOOD;
    case US_BULK_STAT_FAIL:
      return USB_STOR_TRANSPORT_FAILED;
    default:
      return USB_STOR_TRANSPORT_ERROR;  // phase error: the caller resets
  }
}

int usb_stor_CB_transport(scsi_cmnd* srb, us_data* us) {
  u32 transfer_length = scsi_bufflen(srb);
  u32 cmd_len = srb->cmd_len > 16 ? 16 : srb->cmd_len;
  memcpy(us->iobuf, srb->cmnd, cmd_len);
  // Command stage: the command block on the control pipe.
  int result = usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
                                      us->ifnum, us->iobuf, static_cast<u16>(cmd_len));
  if (result == USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_FAILED;
  if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
  // Data stage; a stall there has been cleared already.
  u32 pipe = 0;
  if (transfer_length) {
    pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
    result = usb_stor_bulk_srb(us, pipe, srb);
    if (result == USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_FAILED;
    if (result > USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_ERROR;
  }
  // Status stage: Control/Bulk has none (automatic sense tells); the
  // interrupt variant reports two bytes.
  if (us->protocol != USB_PR_CBI) return USB_STOR_TRANSPORT_GOOD;
  result = usb_stor_intr_transfer(us, us->iobuf, 2);
  if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
  bool failed;
  if (us->subclass == USB_SC_UFI) {
    if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY) return USB_STOR_TRANSPORT_GOOD;
    failed = us->iobuf[0] != 0;
  } else if (us->iobuf[0]) {
    failed = true;
  } else {
    u8 code = us->iobuf[1] & 0x0F;
    if (code > 1) return USB_STOR_TRANSPORT_ERROR;
    failed = code == 1;
  }
  if (!failed) return USB_STOR_TRANSPORT_GOOD;
  if (pipe) usb_stor_clear_halt(us, pipe);
  return USB_STOR_TRANSPORT_FAILED;
}

namespace {

// Sends a transport's reset request, lets the device settle and clears
// both bulk halts.
int usb_stor_reset_common(us_data* us, u8 request, u8 requesttype, u16 value, u16 index, void* data, u16 size) {
  if (us_test(us, US_FLIDX_DISCONNECTING)) return -EIO;
  int result = usb_control_msg(us->pusb_dev, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5000);
  if (result < 0) return result;
  // The device may take up to six seconds to settle.
  for (int waited = 0; waited < 6000 && !us_test(us, US_FLIDX_DISCONNECTING); waited += 100) msleep(100);
  if (us_test(us, US_FLIDX_DISCONNECTING)) return -EIO;
  int result1 = usb_stor_clear_halt(us, us->recv_bulk_pipe);
  int result2 = usb_stor_clear_halt(us, us->send_bulk_pipe);
  return result1 < 0 ? result1 : result2;
}

}  // namespace

// The class reset, then both bulk halts cleared.
int usb_stor_Bulk_reset(us_data* us) {
  return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, nullptr,
                               0);
}

// A self-test SEND DIAGNOSTIC as the command block resets a Control/Bulk
// device.
int usb_stor_CB_reset(us_data* us) {
  memset(us->iobuf, 0xFF, 12);
  us->iobuf[0] = SEND_DIAGNOSTIC;
  us->iobuf[1] = 4;
  return usb_stor_reset_common(us, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 12);
}

int usb_stor_port_reset(us_data* us) {
  int result = usb_lock_device_for_reset(us->pusb_dev, us->pusb_intf);
  if (result < 0) return result;
  if (us_test(us, US_FLIDX_DISCONNECTING)) {
    result = -EIO;
  } else {
    result = usb_reset_device(us->pusb_dev);
  }
  usb_unlock_device(us->pusb_dev);
  return result;
}

void usb_stor_stop_transport(us_data* us) {
  if (us_test_and_clear(us, US_FLIDX_URB_ACTIVE)) usb_unlink_urb(us->current_urb);
  if (us_test_and_clear(us, US_FLIDX_SG_ACTIVE)) usb_sg_cancel(&us->current_sg);
}

// The device went through a USB reset: every LUN behind the host has
// lost its state, so the midlayer expects a unit attention from each.
void usb_stor_report_bus_reset(us_data* us) {
  scsi_host* host = us_to_host(us);
  u32 flags = spin_lock_irqsave(host->host_lock);
  scsi_report_bus_reset(host, 0);
  spin_unlock_irqrestore(host->host_lock, flags);
}

namespace {

void usb_stor_report_device_reset(us_data* us) {
  scsi_host* host = us_to_host(us);
  scsi_report_device_reset(host, 0, 0);
}

// Error recovery: a port reset, and a class reset when that fails.
void recover(us_data* us) {
  scsi_host* host = us_to_host(us);
  u32 flags = spin_lock_irqsave(host->host_lock);
  us_set(us, US_FLIDX_RESETTING);
  us_clear(us, US_FLIDX_ABORTING);
  spin_unlock_irqrestore(host->host_lock, flags);
  mutex_unlock(&us->dev_mutex);
  int result = usb_stor_port_reset(us);
  mutex_lock(&us->dev_mutex);
  if (result < 0) {
    flags = spin_lock_irqsave(host->host_lock);
    usb_stor_report_device_reset(us);
    spin_unlock_irqrestore(host->host_lock, flags);
    us->transport_reset(us);
  }
  us_clear(us, US_FLIDX_RESETTING);
}

// Some devices claim one sector more than they have, and fail at it with
// an error the disk driver would retry for ever: the third failure there
// in a row becomes "record not found", which it gives up on. A good access
// there shows the device has no such problem, and the handling ends.
void last_sector_hacks(us_data* us, scsi_cmnd* srb) {
  static const u8 record_not_found[18] = {0x70, 0, MEDIUM_ERROR, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x14, 0x01};
  if (!us->use_last_sector_hacks) return;
  if (srb->cmnd[0] == READ_10 || srb->cmnd[0] == WRITE_10) {
    u32 sector = static_cast<u32>(srb->cmnd[2]) << 24 | srb->cmnd[3] << 16 | srb->cmnd[4] << 8 | srb->cmnd[5];
    scsi_disk* sdkp = scsi_disk_of(srb->device);
    if (sdkp && sdkp->capacity <= 0xFFFFFFFFu && u64(sector) + 1 == sdkp->capacity) {
      if (srb->result == SAM_STAT_GOOD && scsi_get_resid(srb) == 0) {
        us->use_last_sector_hacks = false;
        return;
      }
      if (++us->last_sector_retries < 3) return;
      srb->result = SAM_STAT_CHECK_CONDITION;
      memcpy(srb->sense_buffer, record_not_found, sizeof record_not_found);
    }
  }
  if (srb->cmnd[0] != TEST_UNIT_READY) us->last_sector_retries = 0;
}

// The command through the transport, with automatic sense and recovery.
void run_transport(scsi_cmnd* srb, us_data* us) {
  scsi_set_resid(srb, 0);
  int result = us->transport(srb, us);
  if (us_test(us, US_FLIDX_TIMED_OUT)) {
    srb->result = HB_ABORT << 16;
    recover(us);
    return;
  }
  if (result == USB_STOR_TRANSPORT_ERROR) {
    srb->result = HB_ERROR << 16;
    recover(us);
    return;
  }
  if (result == USB_STOR_TRANSPORT_NO_SENSE) {
    srb->result = SAM_STAT_CHECK_CONDITION;
    return;
  }
  srb->result = SAM_STAT_GOOD;
  // A Control/Bulk device reports nothing of its own: whatever did not
  // bring data back is followed by REQUEST SENSE.
  bool auto_sense = result == USB_STOR_TRANSPORT_FAILED ||
                    (us->protocol == USB_PR_CB && srb->sc_data_direction != DMA_FROM_DEVICE);
  if (auto_sense) {
    // Automatic sense: REQUEST SENSE into the command's sense buffer.
    u8 old_cmnd[16];
    u16 old_len = srb->cmd_len;
    memcpy(old_cmnd, srb->cmnd, old_len > 16 ? 16 : old_len);
    scsi_data_buffer old_sdb = srb->sdb;
    dma_data_direction old_dir = srb->sc_data_direction;
    u8* sense = srb->sense_buffer;
    memset(sense, 0, 18);
    scatterlist sg;
    sg_init_one(&sg, us->sensebuf, 18);
    // Command sets other than SCSI and RBC take 12-byte blocks.
    u8 cdb[12] = {REQUEST_SENSE, 0, 0, 0, 18, 0};
    bool six = us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI || us->subclass == 0xF1;
    srb->cmd_len = six ? 6 : 12;
    memcpy(srb->cmnd, cdb, srb->cmd_len);
    srb->sdb.sgl = &sg;
    srb->sdb.nents = 1;
    srb->sdb.length = 18;
    srb->sdb.resid = 0;
    srb->sc_data_direction = DMA_FROM_DEVICE;
    int temp_result = us->transport(srb, us);
    memcpy(sense, us->sensebuf, 18);
    memcpy(srb->cmnd, old_cmnd, old_len > 16 ? 16 : old_len);
    srb->cmd_len = old_len;
    srb->sdb = old_sdb;
    srb->sc_data_direction = old_dir;
    if (us_test(us, US_FLIDX_TIMED_OUT)) {
      srb->result = HB_ABORT << 16;
      recover(us);
      return;
    }
    if (temp_result != USB_STOR_TRANSPORT_GOOD) {
      srb->result = HB_ERROR << 16;
      recover(us);
      return;
    }
    srb->result = SAM_STAT_CHECK_CONDITION;
    if ((sense[2] & 0xf) == 0 && sense[12] == 0 && sense[13] == 0) {
      srb->result = SAM_STAT_GOOD;
      sense[0] = 0;
    }
  }
  if ((srb->result == SAM_STAT_GOOD || (srb->sense_buffer[2] & 0xf) == 0) &&
      scsi_bufflen(srb) - static_cast<u32>(scsi_get_resid(srb)) < srb->underflow)
    srb->result = HB_ERROR << 16;
}

}  // namespace

void usb_stor_invoke_transport(scsi_cmnd* srb, us_data* us) {
  run_transport(srb, us);
  last_sector_hacks(us, srb);
}

}  // namespace zelvo
