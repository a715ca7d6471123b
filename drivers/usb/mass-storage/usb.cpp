// The USB mass-storage driver: it binds to Bulk-Only and Control/Bulk(/
// Interrupt) interfaces and to the devices of its unusual-device table,
// with the quirks its parameter adds; it makes each a SCSI host whose
// commands run one at a time in the interface's
// "usb-storage" thread, scans the host after a delay, and takes it all down
// again when the device goes, failing what is in flight.
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>
#include <zelvo/utsname.h>

#include "usb_storage.h"

namespace zelvo {

namespace {

const char* host_info(scsi_host* host) { return host_to_us(host)->name; }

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
    .slave_alloc = usb_stor_slave_alloc,
    .slave_configure = usb_stor_slave_configure,
    .slave_destroy = nullptr,
    .target_alloc = usb_stor_target_alloc,
    .target_destroy = nullptr,
    .change_queue_depth = nullptr,
    .bios_param = nullptr,
    .eh_timed_out = nullptr,
    .proc_info = usb_stor_proc_info,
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
    .sdev_attrs = usb_stor_sdev_attrs,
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
    } else if ((srb->device->id && !(us->fflags & US_FL_SCM_MULT_TARG)) || srb->device->lun > us->max_lun) {
      srb->result = HB_BAD_TARGET << 16;
    } else if (srb->cmnd[0] == INQUIRY && (us->fflags & US_FL_FIX_INQUIRY)) {
      // The device's own answer is broken: the table's names stand in.
      u8 answer[36] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
      fill_inquiry_response(us, answer, sizeof answer);
      srb->result = SAM_STAT_GOOD;
    } else {
      run = true;
    }
    spin_unlock_irqrestore(host->host_lock, flags);
    if (run) us->proto_handler(srb, us);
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

// A Bulk-Only device is asked for its LUNs only now: some do not answer
// until they have settled. A device gone meanwhile is not scanned.
void usb_stor_scan_dwork(work_struct* work) {
  us_data* us = container_of(to_delayed_work(work), us_data, scan_dwork);
  scsi_host* host = us_to_host(us);
  if (us->protocol == USB_PR_BULK && !(us->fflags & US_FL_SINGLE_LUN)) {
    mutex_lock(&us->dev_mutex);
    us->max_lun = static_cast<u8>(usb_stor_Bulk_max_lun(us));
    mutex_unlock(&us->dev_mutex);
  }
  host->max_lun = us->max_lun + 1u;
  if (!us_test(us, US_FLIDX_DISCONNECTING)) {
    scsi_scan_host(host);
    dev_printk(KERN_DEBUG, &us->pusb_intf->dev, "scan complete\n");
  }
  us_clear(us, US_FLIDX_SCAN_PENDING);
}

void release_everything(us_data* us) {
  us_set(us, US_FLIDX_DISCONNECTING);
  if (us->ctl_thread) {
    complete(&us->cmnd_ready);
    kthread_stop(us->ctl_thread);
    us->ctl_thread = nullptr;
  }
  if (us->extra_destructor) us->extra_destructor(us);
  usb_free_urb(us->current_urb);
  kfree(us->cr);
  kfree(us->iobuf);
  kfree(us->sensebuf);
  usb_set_intfdata(us->pusb_intf, nullptr);
  usb_put_dev(us->pusb_dev);
  scsi_host_put(us_to_host(us));
}

// Devices added by id at run time: transparent SCSI over Bulk-Only.
const us_unusual_dev for_dynamic_ids = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr};

// The transport of the protocol in use; false for one not known.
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

// The command-set step of the subclass in use; false for one not known.
bool get_protocol(us_data* us) {
  switch (us->subclass) {
    case USB_SC_RBC:
    case USB_SC_SCSI:
      us->protocol_name = us->subclass == USB_SC_RBC ? "Reduced Block Commands (RBC)" : "Transparent SCSI";
      us->proto_handler = usb_stor_transparent_scsi_command;
      return true;
    case USB_SC_8020:
    case USB_SC_QIC:
    case USB_SC_8070:
      us->protocol_name = us->subclass == USB_SC_8020 ? "8020i" : us->subclass == USB_SC_QIC ? "QIC-157" : "8070i";
      us->proto_handler = usb_stor_pad12_command;
      us->max_lun = 0;
      return true;
    case USB_SC_UFI:
      us->protocol_name = "Uniform Floppy Interface (UFI)";
      us->proto_handler = usb_stor_ufi_command;
      return true;
    default:
      return false;
  }
}

// A named row that overrides a value with the one the device reports
// anyway is worth a report, so that the table can lose the override.
void note_unneeded_override(us_data* us, const usb_interface_descriptor* idesc) {
  const us_unusual_dev* entry = us->unusual_dev;
  if (!entry->vendorName && !entry->productName) return;
  if (us->fflags & US_FL_NEED_OVERRIDE) return;
  bool subclass = entry->useProtocol != US_SC_DEVICE && entry->useProtocol == idesc->bInterfaceSubClass;
  bool protocol = entry->useTransport != US_PR_DEVICE && entry->useTransport == idesc->bInterfaceProtocol;
  if (!subclass && !protocol) return;
  const usb_device_descriptor& d = us->pusb_dev->descriptor;
  const char* which = subclass && protocol ? "unneeded SubClass and Protocol entries"
                      : subclass           ? "an unneeded SubClass entry"
                                           : "an unneeded Protocol entry";
  printk(KERN_NOTICE
         "usb-storage: This device (%04x,%04x,%04x S %02x P %02x) has %s in the unusual-device table (kernel %s)\n"
         "usb-storage: Please report this message, so that the entry can be corrected\n",
         d.idVendor, d.idProduct, d.bcdDevice, idesc->bInterfaceSubClass, idesc->bInterfaceProtocol, which,
         utsname()->release);
}

// Subclass, transport and quirks from the entry and the id.
int get_device_info(us_data* us, const usb_device_id* id, const us_unusual_dev* unusual_dev) {
  usb_device* dev = us->pusb_dev;
  usb_interface_descriptor* idesc = &us->pusb_intf->cur_altsetting->desc;
  us->unusual_dev = unusual_dev;
  us->subclass = unusual_dev->useProtocol == US_SC_DEVICE ? idesc->bInterfaceSubClass : unusual_dev->useProtocol;
  us->protocol = unusual_dev->useTransport == US_PR_DEVICE ? idesc->bInterfaceProtocol : unusual_dev->useTransport;
  us->fflags = usb_stor_adjust_quirks(dev, static_cast<u32>(id->driver_info));
  if (us->fflags & US_FL_IGNORE_DEVICE) {
    dev_info(&us->pusb_intf->dev, "device ignored\n");
    return -ENODEV;
  }
  // Slowing down between command and data only matters at high speed.
  if (dev->speed != USB_SPEED_HIGH) us->fflags &= ~US_FL_GO_SLOW;
  if (us->fflags)
    dev_info(&us->pusb_intf->dev, "Quirks match for vid %04x pid %04x: %lx\n", dev->descriptor.idVendor,
             dev->descriptor.idProduct, static_cast<unsigned long>(us->fflags));
  note_unneeded_override(us, idesc);
  return 0;
}

// The bulk pair and the optional interrupt endpoint of the current setting.
int get_pipes(us_data* us) {
  usb_host_interface* alt = us->pusb_intf->cur_altsetting;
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
    dev_printk(KERN_DEBUG, &us->pusb_intf->dev, "Endpoint sanity check failed! Rejecting dev.\n");
    return -EIO;
  }
  us->send_ctrl_pipe = usb_sndctrlpipe(us->pusb_dev, 0);
  us->recv_ctrl_pipe = usb_rcvctrlpipe(us->pusb_dev, 0);
  us->send_bulk_pipe = usb_sndbulkpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_out)));
  us->recv_bulk_pipe = usb_rcvbulkpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_in)));
  if (ep_int) {
    us->recv_intr_pipe = usb_rcvintpipe(us->pusb_dev, static_cast<u32>(usb_endpoint_num(ep_int)));
    us->ep_bInterval = ep_int->bInterval;
  }
  return 0;
}

int storage_probe(usb_interface* intf, const usb_device_id* id) {
  if (usb_usual_ignore_device(intf)) return -ENXIO;
  // A row of the built-in table has its entry beside it; an id added at
  // run time has none.
  auto row = reinterpret_cast<uintptr_t>(id), first = reinterpret_cast<uintptr_t>(usb_storage_usb_ids);
  size_t index = (row - first) / sizeof(usb_device_id);
  const us_unusual_dev* unusual_dev =
      row >= first && index < us_unusual_dev_count - 1
          ? &us_unusual_dev_list[index]
          : &for_dynamic_ids;
  us_data* us = nullptr;
  int result = usb_stor_probe1(&us, intf, id, unusual_dev);
  if (result) return result;
  return usb_stor_probe2(us);
}

}  // namespace

int usb_stor_probe1(us_data** pus, usb_interface* intf, const usb_device_id* id, const us_unusual_dev* unusual_dev) {
  scsi_host* host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_data));
  if (!host) {
    dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
    return -ENOMEM;
  }
  host->max_cmd_len = 16;
  us_data* us = host_to_us(host);
  *pus = us;
  memset(us, 0, sizeof *us);
  mutex_init(&us->dev_mutex);
  init_completion(&us->cmnd_ready);
  init_completion(&us->notify);
  INIT_DELAYED_WORK(&us->scan_dwork, usb_stor_scan_dwork);
  init_waitqueue_head(&us->delay_wait);
  us->pusb_intf = intf;
  us->pusb_dev = usb_get_dev(interface_to_usbdev(intf));
  us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
  usb_set_intfdata(intf, us);
  us->cr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
  us->iobuf = static_cast<u8*>(kmalloc(US_IOBUF_SIZE, GFP_KERNEL));
  us->sensebuf = static_cast<u8*>(kmalloc(US_IOBUF_SIZE, GFP_KERNEL));
  int result = -ENOMEM;
  if (!us->cr || !us->iobuf || !us->sensebuf) goto bad;
  result = get_device_info(us, id, unusual_dev);
  if (result) goto bad;
  // An unknown transport or command set is left for probe2 to refuse, so
  // that a driver for a special device can set its own in between.
  get_transport(us);
  get_protocol(us);
  return 0;
bad:
  release_everything(us);
  return result;
}

int usb_stor_probe2(us_data* us) {
  usb_interface* intf = us->pusb_intf;
  scsi_host* host = us_to_host(us);
  int result = -ENXIO;
  if (!us->transport || !us->proto_handler) goto bad;
  if (us->fflags & US_FL_SINGLE_LUN) us->max_lun = 0;
  if (!(us->fflags & US_FL_SCM_MULT_TARG)) host->max_id = 1;
  result = get_pipes(us);
  if (result) goto bad;
  if (us->fflags & US_FL_INITIAL_READ10) us_set(us, US_FLIDX_REDO_READ10);
  result = -ENOMEM;
  us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
  if (!us->current_urb) goto bad;
  if (us->unusual_dev->initFunction) {
    result = us->unusual_dev->initFunction(us);
    if (result) goto bad;
  }
  us->ctl_thread = kthread_run(usb_stor_control_thread, us, "usb-storage");
  if (IS_ERR(us->ctl_thread)) {
    result = static_cast<int>(PTR_ERR(us->ctl_thread));
    us->ctl_thread = nullptr;
    dev_warn(&intf->dev, "Unable to start control thread\n");
    goto bad;
  }
  host->max_lun = us->max_lun + 1u;
  snprintf(us->name, sizeof us->name, "usb-storage %s", dev_name(&intf->dev));
  result = scsi_add_host(host, &intf->dev);
  if (result) {
    dev_warn(&intf->dev, "Unable to add the scsi host\n");
    goto bad;
  }
  us_set(us, US_FLIDX_SCAN_PENDING);
  dev_printk(KERN_DEBUG, &intf->dev, "waiting for device to settle before scanning\n");
  // The delay in force when the device came; a later change of the
  // parameter is for the next device.
  {
    // A delay of any size waits at most about 12 days rather than wrapping.
    u64 delay_ms = static_cast<u64>(__atomic_load_n(&usb_stor_delay_use, __ATOMIC_RELAXED)) * 1000;
    if (delay_ms > 0x3fffffffu) delay_ms = 0x3fffffffu;
    queue_delayed_work(system_freezable_wq, &us->scan_dwork, msecs_to_jiffies(static_cast<u32>(delay_ms)));
  }
  return 0;
bad:
  release_everything(us);
  return result;
}

namespace {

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
  cancel_delayed_work_sync(&us->scan_dwork);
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

// The first 8 bytes of data are the caller's; bytes 8 to 35 get the
// table's vendor and product names and the device's release as four
// hexadecimal digits, unless byte 0 says nothing is connected.
void fill_inquiry_response(us_data* us, u8* data, u32 data_len) {
  if (data_len < 36) return;
  memset(data + 8, ' ', 28);
  if (!(data[0] & 0x20)) {
    const us_unusual_dev* entry = us->unusual_dev;
    const char* vendor = entry && entry->vendorName ? entry->vendorName : "";
    const char* product = entry && entry->productName ? entry->productName : "";
    memcpy(data + 8, vendor, min<u32>(8, static_cast<u32>(strlen(vendor))));
    memcpy(data + 16, product, min<u32>(16, static_cast<u32>(strlen(product))));
    u16 release = us->pusb_dev->descriptor.bcdDevice;
    for (int i = 0; i < 4; ++i) data[32 + i] = static_cast<u8>('0' + ((release >> (12 - 4 * i)) & 0xf));
  }
  usb_stor_set_xfer_buf(data, data_len, us->srb);
}

int usb_stor_init() { return usb_register(&usb_storage_driver); }
void usb_stor_exit() { usb_deregister(&usb_storage_driver); }

static int usb_stor_init_call() { return usb_stor_init(); }
device_initcall(usb_stor_init_call);

}  // namespace zelvo
