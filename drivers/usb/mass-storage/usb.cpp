// The USB mass-storage driver: it binds to Bulk-Only interfaces, makes each
// a SCSI host whose commands run one at a time in the interface's
// "usb-storage" thread, scans the host after a delay, and takes it all down
// again when the device goes, failing what is in flight.
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo {

u32 usb_stor_delay_use = 1;

namespace {

const char* host_info(scsi_host*) { return "SCSI emulation for USB Mass Storage devices"; }

int queuecommand(scsi_host* host, scsi_cmnd* srb) {
  us_data* us = host_to_us(host);
  if (us->srb) return MLQUEUE_HOST_BUSY;
  if (us_test(us, US_FLIDX_DISCONNECTING)) {
    srb->result = HB_NO_CONNECT << 16;
    srb->scsi_done(srb);
    return 0;
  }
  us->srb = srb;
  complete(&us->cmnd_ready);
  return 0;
}

// The midlayer gave up on the command: stop its transfer and wait until the
// thread has let go of it.
int command_abort(scsi_cmnd* srb) {
  scsi_host* host = srb->device->host;
  us_data* us = host_to_us(host);
  u32 flags = spin_lock_irqsave(host->host_lock);
  if (us->srb != srb) {
    spin_unlock_irqrestore(host->host_lock, flags);
    return DISP_FAILED;
  }
  us_set(us, US_FLIDX_TIMED_OUT);
  if (!us_test(us, US_FLIDX_RESETTING)) {
    us_set(us, US_FLIDX_ABORTING);
    usb_stor_stop_transport(us);
  }
  spin_unlock_irqrestore(host->host_lock, flags);
  wait_for_completion(&us->notify);
  return DISP_SUCCESS;
}

int device_reset(scsi_cmnd* srb) {
  us_data* us = host_to_us(srb->device->host);
  mutex_lock(&us->dev_mutex);
  int result = us->transport_reset(us);
  mutex_unlock(&us->dev_mutex);
  return result < 0 ? DISP_FAILED : DISP_SUCCESS;
}

int bus_reset(scsi_cmnd* srb) {
  us_data* us = host_to_us(srb->device->host);
  int result = usb_stor_port_reset(us);
  return result < 0 ? DISP_FAILED : DISP_SUCCESS;
}

const scsi_host_template usb_stor_host_template = {
    .owner = nullptr,
    .name = "usb-storage",
    .info = host_info,
    .ioctl = nullptr,
    .queuecommand = queuecommand,
    .eh_abort_handler = command_abort,
    .eh_device_reset_handler = device_reset,
    .eh_target_reset_handler = nullptr,
    .eh_bus_reset_handler = bus_reset,
    .eh_host_reset_handler = nullptr,
    .slave_alloc = nullptr,
    .slave_configure = nullptr,
    .slave_destroy = nullptr,
    .target_alloc = nullptr,
    .target_destroy = nullptr,
    .change_queue_depth = nullptr,
    .bios_param = nullptr,
    .eh_timed_out = nullptr,
    .proc_name = "usb-storage",
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 0xffff,
    .max_sectors = 240,
    .dma_boundary = 0xffffffff,
    .cmd_per_lun = 1,
    .emulated = 1,
    .skip_settle_delay = 1,
    .use_clustering = 1,
    .max_host_blocked = 0,
};

int usb_stor_control_thread(void* arg) {
  us_data* us = static_cast<us_data*>(arg);
  scsi_host* host = us_to_host(us);
  for (;;) {
    if (wait_for_completion_interruptible(&us->cmnd_ready)) break;
    if (kthread_should_stop() || (us_test(us, US_FLIDX_DISCONNECTING) && !us->srb)) break;
    mutex_lock(&us->dev_mutex);
    u32 flags = spin_lock_irqsave(host->host_lock);
    scsi_cmnd* srb = us->srb;
    if (!srb) {
      spin_unlock_irqrestore(host->host_lock, flags);
      mutex_unlock(&us->dev_mutex);
      continue;
    }
    bool run = false;
    if (us_test(us, US_FLIDX_TIMED_OUT)) {
      srb->result = HB_ABORT << 16;
    } else if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
      srb->result = HB_ERROR << 16;
    } else if (srb->device->id || srb->device->lun > us->max_lun) {
      srb->result = HB_BAD_TARGET << 16;
    } else {
      run = true;
    }
    spin_unlock_irqrestore(host->host_lock, flags);
    if (run) usb_stor_invoke_transport(srb, us);
    mutex_unlock(&us->dev_mutex);
    flags = spin_lock_irqsave(host->host_lock);
    bool timed_out = us_test(us, US_FLIDX_TIMED_OUT);
    us->srb = nullptr;
    us_clear(us, US_FLIDX_ABORTING);
    us_clear(us, US_FLIDX_TIMED_OUT);
    spin_unlock_irqrestore(host->host_lock, flags);
    if (timed_out) complete(&us->notify);
    else srb->scsi_done(srb);
  }
  // Stay until told to stop, so that kthread_stop finds the thread.
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

int usb_stor_scan_thread(void* arg) {
  us_data* us = static_cast<us_data*>(arg);
  scsi_host* host = us_to_host(us);
  dev_printk(KERN_DEBUG, &us->pusb_intf->dev, "waiting for device to settle before scanning\n");
  for (u32 waited = 0; waited < usb_stor_delay_use * 1000 && !us_test(us, US_FLIDX_DISCONNECTING); waited += 10)
    msleep(10);
  if (!us_test(us, US_FLIDX_DISCONNECTING)) {
    scsi_scan_host(host);
    dev_printk(KERN_DEBUG, &us->pusb_intf->dev, "scan complete\n");
  }
  us_clear(us, US_FLIDX_SCAN_PENDING);
  complete(&us->scanning_done);
  return 0;
}

void release_everything(us_data* us) {
  us_set(us, US_FLIDX_DISCONNECTING);
  if (us->ctl_thread) {
    complete(&us->cmnd_ready);
    kthread_stop(us->ctl_thread);
    us->ctl_thread = nullptr;
  }
  usb_free_urb(us->current_urb);
  kfree(us->cr);
  kfree(us->iobuf);
  kfree(us->sensebuf);
  usb_set_intfdata(us->pusb_intf, nullptr);
  usb_put_dev(us->pusb_dev);
  scsi_host_put(us_to_host(us));
}

constexpr u32 INT_MATCH = USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL;
const usb_device_id usb_storage_usb_ids[] = {
    {.match_flags = INT_MATCH, .bInterfaceClass = USB_CLASS_MASS_STORAGE, .bInterfaceSubClass = 0x06,
     .bInterfaceProtocol = USB_PR_CB},
    {.match_flags = INT_MATCH, .bInterfaceClass = USB_CLASS_MASS_STORAGE, .bInterfaceSubClass = 0x06,
     .bInterfaceProtocol = USB_PR_CBI},
    {.match_flags = INT_MATCH, .bInterfaceClass = USB_CLASS_MASS_STORAGE, .bInterfaceSubClass = 0x06,
     .bInterfaceProtocol = USB_PR_BULK},
    {},
};

// The transport of the interface's protocol; false for one not known.
bool get_transport(us_data* us) {
  switch (us->protocol) {
    case USB_PR_CB:
    case USB_PR_CBI:
      us->transport_name = us->protocol == USB_PR_CB ? "Control/Bulk" : "Control/Bulk/Interrupt";
      us->transport = usb_stor_CB_transport;
      us->transport_reset = usb_stor_CB_reset;
      us->max_lun = 7;
      return true;
    case USB_PR_BULK:
      us->transport_name = "Bulk";
      us->transport = usb_stor_Bulk_transport;
      us->transport_reset = usb_stor_Bulk_reset;
      return true;
    default:
      return false;
  }
}

int storage_probe(usb_interface* intf, const usb_device_id*) {
  scsi_host* host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_data));
  if (!host) {
    dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
    return -ENOMEM;
  }
  host->max_cmd_len = 16;
  host->max_id = 1;
  us_data* us = host_to_us(host);
  memset(us, 0, sizeof *us);
  mutex_init(&us->dev_mutex);
  init_completion(&us->cmnd_ready);
  init_completion(&us->notify);
  init_completion(&us->scanning_done);
  init_waitqueue_head(&us->delay_wait);
  us->pusb_intf = intf;
  us->pusb_dev = usb_get_dev(interface_to_usbdev(intf));
  us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
  usb_set_intfdata(intf, us);
  us->cr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
  us->iobuf = static_cast<u8*>(kmalloc(US_IOBUF_SIZE, GFP_KERNEL));
  us->sensebuf = static_cast<u8*>(kmalloc(US_IOBUF_SIZE, GFP_KERNEL));
  us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
  int result = -ENOMEM;
  if (!us->cr || !us->iobuf || !us->sensebuf || !us->current_urb) goto bad;
  us->subclass = intf->cur_altsetting->desc.bInterfaceSubClass;
  us->protocol = intf->cur_altsetting->desc.bInterfaceProtocol;
  us->protocol_name = "Transparent SCSI";
  if (!get_transport(us)) {
    result = -EIO;
    goto bad;
  }
  {
    usb_host_interface* alt = intf->cur_altsetting;
    usb_endpoint_descriptor *ep_in = nullptr, *ep_out = nullptr, *ep_int = nullptr;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
      usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
      if (usb_endpoint_xfer_bulk(ep)) {
        if (usb_endpoint_dir_in(ep)) {
          if (!ep_in) ep_in = ep;
        } else if (!ep_out) {
          ep_out = ep;
        }
      } else if (usb_endpoint_xfer_int(ep) && usb_endpoint_dir_in(ep) && !ep_int) {
        ep_int = ep;
      }
    }
    if (!ep_in || !ep_out || (us->protocol == USB_PR_CBI && !ep_int)) {
      dev_printk(KERN_DEBUG, &intf->dev, "Endpoint sanity check failed! Rejecting dev.\n");
      result = -EIO;
      goto bad;
    }
    us->send_ctrl_pipe = usb_sndctrlpipe(us->pusb_dev, 0);
    us->recv_ctrl_pipe = usb_rcvctrlpipe(us->pusb_dev, 0);
    us->send_bulk_pipe = usb_sndbulkpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_out)));
    us->recv_bulk_pipe = usb_rcvbulkpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_in)));
    if (ep_int) {
      us->recv_intr_pipe = usb_rcvintpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_int)));
      us->ep_bInterval = ep_int->bInterval;
    }
  }
  us->ctl_thread = kthread_run(usb_stor_control_thread, us, "usb-storage");
  if (IS_ERR(us->ctl_thread)) {
    us->ctl_thread = nullptr;
    dev_warn(&intf->dev, "Unable to start control thread\n");
    result = -ENOMEM;
    goto bad;
  }
  if (us->protocol == USB_PR_BULK) {
    mutex_lock(&us->dev_mutex);
    us->max_lun = static_cast<u8>(usb_stor_Bulk_max_lun(us));
    mutex_unlock(&us->dev_mutex);
  }
  host->max_lun = us->max_lun + 1u;
  result = scsi_add_host(host, &intf->dev);
  if (result) {
    dev_warn(&intf->dev, "Unable to add the scsi host\n");
    goto bad;
  }
  us_set(us, US_FLIDX_SCAN_PENDING);
  {
    task_struct* th = kthread_run(usb_stor_scan_thread, us, "usb-stor-scan");
    if (IS_ERR(th)) {
      us_clear(us, US_FLIDX_SCAN_PENDING);
      complete(&us->scanning_done);
    }
  }
  return 0;
bad:
  release_everything(us);
  return result;
}

void usb_stor_disconnect(usb_interface* intf) {
  us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
  scsi_host* host = us_to_host(us);
  // Nothing new reaches the device; what runs is cut short.
  u32 flags = spin_lock_irqsave(host->host_lock);
  us_set(us, US_FLIDX_DISCONNECTING);
  usb_stor_stop_transport(us);
  spin_unlock_irqrestore(host->host_lock, flags);
  mutex_lock(&us->dev_mutex);
  mutex_unlock(&us->dev_mutex);
  wake_up(&us->delay_wait);
  wait_for_completion(&us->scanning_done);
  scsi_remove_host(host);
  release_everything(us);
}

int usb_stor_pre_reset(usb_interface* intf) {
  us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
  mutex_lock(&us->dev_mutex);
  return 0;
}

int usb_stor_post_reset(usb_interface* intf) {
  us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
  usb_stor_report_bus_reset(us);
  mutex_unlock(&us->dev_mutex);
  return 0;
}

usb_driver usb_storage_driver = {
    .name = "usb-storage",
    .probe = storage_probe,
    .disconnect = usb_stor_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = usb_stor_pre_reset,
    .post_reset = usb_stor_post_reset,
    .id_table = usb_storage_usb_ids,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = false,
    .supports_autosuspend = true,
    .disable_hub_initiated_lpm = false,
    .soft_unbind = false,
};

}  // namespace

int usb_stor_init() { return usb_register(&usb_storage_driver); }
void usb_stor_exit() { usb_deregister(&usb_storage_driver); }

static int usb_stor_init_call() { return usb_stor_init(); }
device_initcall(usb_stor_init_call);

}  // namespace zelvo
