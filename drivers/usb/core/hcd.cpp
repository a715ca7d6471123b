// The host-controller framework: controller records and their buses, the
// software root hub (its descriptors, requests and status polling), and the
// path of every URB through the framework to a controller driver and back.
#include <zelvo/dma-mapping.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/platform_device.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/utsname.h>
#include <zelvo/bitmap.h>
#include <asm/bitops.h>
#include <zelvo/moduleparam.h>

#include "usb_priv.h"

namespace zelvo {

list_head usb_bus_list = {&usb_bus_list, &usb_bus_list};
struct mutex usb_bus_list_lock;
u32 usb_hcds_loaded;
// Whether devices on new buses start authorised: 0 or 1, or -1 for every
// bus but a wireless one. A change reaches buses registered after it.
s32 usbcore_authorized_default = -1;
module_param_named_full("usbcore.authorized_default", usbcore_authorized_default, usbcore_authorized_default, int,
                        0644);

namespace {

u32 busmap[2];
spinlock hcd_root_hub_lock;
spinlock hcd_urb_list_lock;
waitqueue_head usb_kill_urb_queue;
bool framework_locks_made;

void framework_locks() {
  if (framework_locks_made) return;
  spin_lock_init(&hcd_root_hub_lock);
  spin_lock_init(&hcd_urb_list_lock);
  init_waitqueue_head(&usb_kill_urb_queue);
  framework_locks_made = true;
}


const u8 usb11_rh_dev_descriptor[18] = {
    0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40, 0x6b, 0x1d, 0x01, 0x00, 0x09, 0x03, 0x03, 0x02, 0x01, 0x01,
};
const u8 usb2_rh_dev_descriptor[18] = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x09, 0x03, 0x03, 0x02, 0x01, 0x01,
};
const u8 fs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // interface
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,              // status-change endpoint
};
const u8 hs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};

void rh_timer_func(unsigned long data) { usb_hcd_poll_rh_status(reinterpret_cast<usb_hcd*>(data)); }

// The next multiple of 250 ms of the jiffies clock.
u32 next_poll() { return (jiffies / msecs_to_jiffies(250) + 1) * msecs_to_jiffies(250); }

}  // namespace

int rh_string(int id, usb_hcd* hcd, u8* data, u32 len) {
  static const u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};
  char buf[100];
  const char* s;
  if (id == 0) {
    u32 n = len < 4 ? len : 4;
    memcpy(data, langids, n);
    return static_cast<int>(n);
  } else if (id == 1) {
    s = hcd->self.bus_name;
  } else if (id == 2) {
    s = hcd->product_desc;
  } else if (id == 3) {
    snprintf(buf, sizeof buf, "%s %s %s", utsname()->sysname, utsname()->release, hcd->driver->description);
    s = buf;
  } else {
    return 0;
  }
  u32 t = 2 + 2 * static_cast<u32>(strlen(s));
  if (t > 254) t = 254;
  u32 n = len < t ? len : t;
  u8 desc[254];
  desc[0] = static_cast<u8>(t);
  desc[1] = USB_DT_STRING;
  for (u32 i = 2; i < t; i += 2) {
    desc[i] = static_cast<u8>(s[(i - 2) / 2]);
    desc[i + 1] = 0;
  }
  memcpy(data, desc, n);
  return static_cast<int>(n);
}

// ---- Controller records ----------------------------------------------------------

usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name, usb_hcd* primary) {
  framework_locks();
  auto* hcd = static_cast<usb_hcd*>(kzalloc(sizeof(usb_hcd) + driver->hcd_priv_size, GFP_KERNEL));
  if (!hcd) return nullptr;
  if (!primary) {
    hcd->bandwidth_mutex = static_cast<struct mutex*>(kmalloc(sizeof(struct mutex), GFP_KERNEL));
    if (!hcd->bandwidth_mutex) {
      kfree(hcd);
      return nullptr;
    }
    mutex_init(hcd->bandwidth_mutex);
    dev_set_drvdata(dev, hcd);
  } else {
    hcd->bandwidth_mutex = primary->bandwidth_mutex;
    hcd->primary_hcd = primary;
    primary->primary_hcd = primary;
    hcd->shared_hcd = primary;
    primary->shared_hcd = hcd;
  }
  kref_init(&hcd->kref_);
  usb_bus* bus = &hcd->self;
  bus->devnum_next = 1;
  bus->busnum = -1;
  INIT_LIST_HEAD(&bus->bus_list);
  bus->controller = dev;
  bus->bus_name = bus_name;
  bus->uses_dma = dev->dma_mask != nullptr;
  setup_timer(&hcd->rh_timer, rh_timer_func, reinterpret_cast<unsigned long>(hcd));
  hcd->driver = driver;
  hcd->speed = static_cast<s32>(driver->flags & HCD_MASK);
  hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
  return hcd;
}

usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name) {
  return usb_create_shared_hcd(driver, dev, bus_name, nullptr);
}

static void hcd_release(kref* k) {
  usb_hcd* hcd = container_of(k, usb_hcd, kref_);
  if (usb_hcd_is_primary_hcd(hcd)) kfree(hcd->bandwidth_mutex);
  else hcd->shared_hcd->shared_hcd = nullptr;
  kfree(hcd);
}

usb_hcd* usb_get_hcd(usb_hcd* hcd) {
  if (hcd) kref_get(&hcd->kref_);
  return hcd;
}

void usb_put_hcd(usb_hcd* hcd) {
  if (hcd) kref_put(&hcd->kref_, hcd_release);
}

bool usb_hcd_is_primary_hcd(usb_hcd* hcd) { return !hcd->primary_hcd || hcd->primary_hcd == hcd; }

static int usb_register_bus(usb_bus* bus) {
  mutex_lock(&usb_bus_list_lock);
  u32 busnum = find_next_zero_bit(busmap, 64, 1);
  if (busnum >= 64) {
    printk(KERN_ERR "%s: too many buses\n", "usbcore");
    mutex_unlock(&usb_bus_list_lock);
    return -E2BIG;
  }
  busmap[busnum / 32] |= 1u << (busnum % 32);
  bus->busnum = static_cast<s32>(busnum);
  list_add(&bus->bus_list, &usb_bus_list);
  mutex_unlock(&usb_bus_list_lock);
  usb_notify_add_bus(bus);
  dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", bus->busnum);
  return 0;
}

static void usb_deregister_bus(usb_bus* bus) {
  dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
  mutex_lock(&usb_bus_list_lock);
  list_del(&bus->bus_list);
  mutex_unlock(&usb_bus_list_lock);
  usb_notify_remove_bus(bus);
  u32 n = static_cast<u32>(bus->busnum);
  busmap[n / 32] &= ~(1u << (n % 32));
}

// "authorized_default" in the root hub's directory: whether devices
// plugged into this bus are authorised when they come.
static long usb_host_authorized_default_show(device* dev, device_attribute*, char* buf) {
  usb_bus* bus = to_usb_device(dev)->bus;
  if (!bus) return -ENODEV;
  return sprintf(buf, "%u\n", bus_to_hcd(bus)->authorized_default ? 1u : 0u);
}

static long usb_host_authorized_default_store(device* dev, device_attribute*, const char* buf, size_t size) {
  usb_bus* bus = to_usb_device(dev)->bus;
  if (!bus) return -ENODEV;
  unsigned val;
  if (sscanf(buf, "%u\n", &val) != 1) return -EINVAL;
  bus_to_hcd(bus)->authorized_default = val != 0;
  return static_cast<long>(size);
}

static device_attribute dev_attr_authorized_default = {
    {"authorized_default", 0644}, usb_host_authorized_default_show, usb_host_authorized_default_store};
static attribute* usb_bus_attrs[] = {&dev_attr_authorized_default.attr, nullptr};
static const attribute_group usb_bus_attr_group = {nullptr, nullptr, usb_bus_attrs};

static int register_root_hub(usb_hcd* hcd) {
  device* parent_dev = hcd->self.controller;
  usb_device* usb_dev = hcd->self.root_hub;
  usb_dev->devnum = 1;
  hcd->self.devnum_next = 2;
  memset(hcd->self.devmap, 0, sizeof hcd->self.devmap);
  hcd->self.devmap[0] |= 1u << 1;
  usb_set_device_state(usb_dev, USB_STATE_ADDRESS);
  mutex_lock(&usb_bus_list_lock);
  usb_dev->ep0.desc.wMaxPacketSize = 64;
  int retval = usb_get_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
  if (retval != static_cast<int>(USB_DT_DEVICE_SIZE)) {
    mutex_unlock(&usb_bus_list_lock);
    dev_printk(KERN_DEBUG, parent_dev, "can't read %s device descriptor %d\n", dev_name(&usb_dev->dev), retval);
    return retval < 0 ? retval : -EMSGSIZE;
  }
  retval = usb_new_device(usb_dev);
  if (retval) {
    dev_err(parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), retval);
  } else {
    u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
    hcd->rh_registered = true;
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    if (HCD_DEAD(hcd)) usb_hc_died(hcd);
  }
  mutex_unlock(&usb_bus_list_lock);
  return retval;
}

// Root-hub polling ends, then the controller stops; the driver may have
// re-armed the timer meanwhile, so it is stopped once more.
static void stop_polling_and_controller(usb_hcd* hcd) {
  hcd->rh_pollable = false;
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer_sync(&hcd->rh_timer);
  hcd->driver->stop(hcd);
  hcd->state = HC_STATE_HALT;
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer_sync(&hcd->rh_timer);
}

int usb_add_hcd(usb_hcd* hcd, u32 irqnum, unsigned long irqflags) {
  dev_info(hcd->self.controller, "%s\n", hcd->product_desc);
  if (usbcore_authorized_default == 0 || usbcore_authorized_default == 1)
    hcd->authorized_default = usbcore_authorized_default;
  else
    hcd->authorized_default = !hcd->wireless;
  set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
  int retval = hcd_buffer_create(hcd);
  if (retval) return retval;
  retval = usb_register_bus(&hcd->self);
  if (retval < 0) goto err_register_bus;
  {
    usb_device* rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
    if (!rhdev) {
      dev_err(hcd->self.controller, "unable to allocate root hub\n");
      retval = -ENOMEM;
      goto err_allocate_root_hub;
    }
    hcd->self.root_hub = rhdev;
    switch (hcd->speed) {
      case HCD_USB11: rhdev->speed = USB_SPEED_FULL; break;
      case HCD_USB2: rhdev->speed = USB_SPEED_HIGH; break;
      case HCD_USB3: rhdev->speed = USB_SPEED_SUPER; break;
      default: retval = -EINVAL; goto err_set_rh_speed;
    }
  }
  set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
  if (hcd->driver->reset) {
    retval = hcd->driver->reset(hcd);
    if (retval < 0) {
      dev_err(hcd->self.controller, "can't setup\n");
      goto err_hcd_driver_setup;
    }
  }
  // A list cannot be copied block by block into controller memory: such
  // a controller is given one buffer per URB.
  if (!hcd->self.uses_dma) hcd->self.sg_tablesize = 0;
  hcd->rh_pollable = true;
  if (usb_hcd_is_primary_hcd(hcd) && irqnum) {
    if (hcd->driver->irq) {
      snprintf(hcd->irq_descr, sizeof hcd->irq_descr, "%s:usb%d", hcd->driver->description, hcd->self.busnum);
      retval = request_irq(irqnum, usb_hcd_irq, irqflags & ~0x20ul, hcd->irq_descr, hcd);
      if (retval) {
        dev_err(hcd->self.controller, "request interrupt %d failed\n", irqnum);
        goto err_request_irq;
      }
      hcd->irq = irqnum;
      dev_info(hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum,
               (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base", static_cast<unsigned long long>(hcd->rsrc_start));
    } else {
      hcd->irq = 0;
    }
  }
  hcd->state = HC_STATE_RUNNING;
  retval = hcd->driver->start(hcd);
  if (retval < 0) {
    dev_err(hcd->self.controller, "startup error %d\n", retval);
    goto err_hcd_driver_start;
  }
  retval = register_root_hub(hcd);
  if (retval != 0) goto err_register_root_hub;
  retval = sysfs_create_group(&hcd->self.root_hub->dev.kobj, &usb_bus_attr_group);
  if (retval < 0) {
    // Undone as usb_remove_hcd would, down to the root hub's reference.
    usb_device* rhdev = usb_get_dev(hcd->self.root_hub);
    printk(KERN_ERR "Cannot register USB bus sysfs attributes: %d\n", retval);
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (HC_IS_RUNNING(hcd->state)) hcd->state = HC_STATE_QUIESCING;
    u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
    hcd->rh_registered = false;
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    mutex_lock(&usb_bus_list_lock);
    usb_disconnect(&rhdev);
    mutex_unlock(&usb_bus_list_lock);
    goto err_register_root_hub;
  }
  if (hcd->uses_new_polling && HCD_POLL_RH(hcd)) usb_hcd_poll_rh_status(hcd);
  return 0;

err_register_root_hub:
  stop_polling_and_controller(hcd);
err_hcd_driver_start:
  if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0) free_irq(irqnum, hcd);
err_request_irq:
err_hcd_driver_setup:
err_set_rh_speed:
  usb_put_dev(hcd->self.root_hub);
err_allocate_root_hub:
  usb_deregister_bus(&hcd->self);
err_register_bus:
  hcd_buffer_destroy(hcd);
  return retval;
}

void usb_remove_hcd(usb_hcd* hcd) {
  usb_device* rhdev = hcd->self.root_hub;
  dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
  usb_get_dev(rhdev);
  sysfs_remove_group(&rhdev->dev.kobj, &usb_bus_attr_group);
  clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
  if (HC_IS_RUNNING(hcd->state)) hcd->state = HC_STATE_QUIESCING;
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  hcd->rh_registered = false;
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  mutex_lock(&usb_bus_list_lock);
  usb_disconnect(&rhdev);
  mutex_unlock(&usb_bus_list_lock);
  stop_polling_and_controller(hcd);
  if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0) free_irq(hcd->irq, hcd);
  usb_put_dev(hcd->self.root_hub);
  usb_deregister_bus(&hcd->self);
  hcd_buffer_destroy(hcd);
}

void usb_hcd_platform_shutdown(platform_device* dev) {
  auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(&dev->dev));
  if (hcd && hcd->driver->shutdown) hcd->driver->shutdown(hcd);
}

irqreturn_t usb_hcd_irq(int, void* cookie) {
  auto* hcd = static_cast<usb_hcd*>(cookie);
  u32 flags = arch_local_irq_save();
  irqreturn_t rc = IRQ_NONE;
  if (!HCD_DEAD(hcd) && HCD_HW_ACCESSIBLE(hcd) && hcd->driver->irq(hcd) != IRQ_NONE) rc = IRQ_HANDLED;
  arch_local_irq_restore(flags);
  return rc;
}

void usb_hc_died(usb_hcd* hcd) {
  dev_err(hcd->self.controller, "HC died; cleaning up\n");
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
  set_bit(HCD_FLAG_DEAD, &hcd->flags);
  if (hcd->rh_registered) {
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
    usb_kick_khubd(hcd->self.root_hub);
  }
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

void usb_hcd_start_port_resume(usb_bus* bus, int portnum) { bus->resuming_ports |= 1u << portnum; }
void usb_hcd_end_port_resume(usb_bus* bus, int portnum) { bus->resuming_ports &= ~(1u << portnum); }

int usb_hcd_get_frame_number(usb_device* udev) {
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (!HCD_RH_RUNNING(hcd)) return -ESHUTDOWN;
  return hcd->driver->get_frame_number(hcd);
}

int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1) {
  return hcd->driver->find_raw_port_number ? hcd->driver->find_raw_port_number(hcd, port1) : port1;
}

// ---- The root hub ----------------------------------------------------------------

void usb_hcd_poll_rh_status(usb_hcd* hcd) {
  if (!hcd->rh_pollable) return;
  if (!hcd->status_urb && !hcd->uses_new_polling) return;
  char buffer[6];
  int length = hcd->driver->hub_status_data(hcd, buffer);
  if (length > 0) {
    u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
    urb* u = hcd->status_urb;
    if (u) {
      clear_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
      hcd->status_urb = nullptr;
      u32 n = static_cast<u32>(length) < u->transfer_buffer_length ? static_cast<u32>(length) : u->transfer_buffer_length;
      u->actual_length = n;
      memcpy(u->transfer_buffer, buffer, n);
      usb_hcd_unlink_urb_from_ep(hcd, u);
      spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
      usb_hcd_giveback_urb(hcd, u, 0);
    } else {
      length = 0;
      set_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
      spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    }
  }
  if (hcd->uses_new_polling ? HCD_POLL_RH(hcd) : (length == 0 && hcd->status_urb != nullptr))
    mod_timer(&hcd->rh_timer, next_poll());
}

static int rh_queue_status(usb_hcd* hcd, urb* u) {
  u32 len = 1 + static_cast<u32>(u->dev->maxchild / 8);
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  int retval;
  if (hcd->status_urb || u->transfer_buffer_length < len) {
    retval = -EINVAL;
  } else if ((retval = usb_hcd_link_urb_to_ep(hcd, u)) == 0) {
    hcd->status_urb = u;
    u->hcpriv = hcd;
    if (!hcd->uses_new_polling) mod_timer(&hcd->rh_timer, next_poll());
    else if (hcd->flags & (1u << HCD_FLAG_POLL_PENDING)) mod_timer(&hcd->rh_timer, jiffies);
  }
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  return retval;
}

static int rh_call_control(usb_hcd* hcd, urb* u) {
  auto* cmd = reinterpret_cast<usb_ctrlrequest*>(u->setup_packet);
  u16 typeReq = static_cast<u16>(cmd->bRequestType << 8 | cmd->bRequest);
  u16 wValue = cmd->wValue, wIndex = cmd->wIndex, wLength = cmd->wLength;
  if (wLength > u->transfer_buffer_length) return -EPIPE;
  u8 tbuf[254];
  const u8* bufp = tbuf;
  int len = 0;
  int status = 0;
  u32 patch_wakeup = 0, patch_protocol = 0;
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  status = usb_hcd_link_urb_to_ep(hcd, u);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  if (status) return status;
  u->hcpriv = hcd;
  switch (typeReq) {
    case 0x8000:  // device GET_STATUS
      tbuf[0] = 1;
      tbuf[1] = 0;
      len = 2;
      break;
    case 0x0001:
      if (wValue != 1) status = -EPIPE;
      break;
    case 0x0003:
      status = -EPIPE;
      break;
    case 0x8008:
      tbuf[0] = 1;
      len = 1;
      break;
    case 0x0009:
      break;
    case 0x8006:
      switch (wValue & 0xff00) {
        case 0x0100:
          if (hcd->speed == HCD_USB2) bufp = usb2_rh_dev_descriptor;
          else if (hcd->speed == HCD_USB11) bufp = usb11_rh_dev_descriptor;
          else goto error;
          len = 18;
          if (hcd->has_tt) patch_protocol = 1;
          break;
        case 0x0200:
          if (hcd->speed == HCD_USB2) bufp = hs_rh_config_descriptor;
          else bufp = fs_rh_config_descriptor;
          len = 25;
          patch_wakeup = 0;
          break;
        case 0x0300:
          if ((wValue & 0xff) < 4) len = rh_string(wValue & 0xff, hcd, tbuf, wLength);
          else goto error;
          break;
        default:
          goto error;
      }
      break;
    case 0x800a:
      tbuf[0] = 0;
      len = 1;
      break;
    case 0x000b:
    case 0x0005:
      break;
    case 0x8100:
      tbuf[0] = tbuf[1] = 0;
      len = 2;
      break;
    case 0x0101:
    case 0x0103:
      break;
    default:
      switch (typeReq) {
        case GetHubStatus:
        case GetPortStatus: len = 4; break;
        case GetHubDescriptor: len = 15; break;
      }
      status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, reinterpret_cast<char*>(tbuf), wLength);
      if (typeReq == GetHubDescriptor) usb_hub_adjust_deviceremovable(hcd->self.root_hub, tbuf);
      break;
    error:
      status = -EPIPE;
  }
  if (status < 0) {
    len = 0;
  } else {
    if (status > 0) len = status;
    status = 0;
  }
  if (len) {
    if (static_cast<u32>(len) > u->transfer_buffer_length) len = static_cast<int>(u->transfer_buffer_length);
    if (len > wLength) len = wLength;
    u->actual_length = static_cast<u32>(len);
    memcpy(u->transfer_buffer, bufp, static_cast<u32>(len));
    auto* out = static_cast<u8*>(u->transfer_buffer);
    if (patch_wakeup && len > 7) out[7] |= 0x20;
    if (patch_protocol && len > 6) out[6] = 1;
  }
  flags = spin_lock_irqsave(&hcd_root_hub_lock);
  usb_hcd_unlink_urb_from_ep(hcd, u);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  usb_hcd_giveback_urb(hcd, u, status);
  return 0;
}

static int rh_urb_enqueue(usb_hcd* hcd, urb* u) {
  if (usb_endpoint_xfer_int(&u->ep->desc)) return rh_queue_status(hcd, u);
  if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_CONTROL) return rh_call_control(hcd, u);
  return -EINVAL;
}

static int usb_rh_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  int rc = usb_hcd_check_unlink_urb(hcd, u, status);
  if (rc == 0 && usb_pipeendpoint(u->pipe) != 0) {
    if (!hcd->uses_new_polling) del_timer(&hcd->rh_timer);
    if (u == hcd->status_urb) {
      hcd->status_urb = nullptr;
      usb_hcd_unlink_urb_from_ep(hcd, u);
      spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
      usb_hcd_giveback_urb(hcd, u, status);
      return 0;
    }
  }
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  return rc;
}

// ---- The URB path ----------------------------------------------------------------

// Worked in 64 bits: a large byte count must not wrap on the 32-bit CPU.
static s64 bus_time_ns(int speed, int is_input, int isoc, s64 bytecount) {
  s64 bit_time = 7 * 8 * bytecount / 6;  // with worst-case bit stuffing
  switch (speed) {
    case USB_SPEED_LOW:
      if (is_input) return 67667 * (31 + 10 * bit_time) / 1000 + 64060 + 2 * 333 + 1000;
      return 66700 * (31 + 10 * bit_time) / 1000 + 64107 + 2 * 333 + 1000;
    case USB_SPEED_FULL: {
      s64 t = 8354 * (31 + 10 * bit_time) / 1000;
      if (!isoc) return t + 9107 + 1000;
      return t + (is_input ? 7268 : 6265) + 1000;
    }
    case USB_SPEED_HIGH:
      return ((isoc ? 38 : 55) * 8 * 2083 + 2083 * (3 + bit_time)) / 1000 + 5;
    default: return -1;
  }
}

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount) {
  return static_cast<long>(bus_time_ns(speed, is_input, isoc, bytecount));
}

int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* u) {
  u32 flags = spin_lock_irqsave(&hcd_urb_list_lock);
  int rc = 0;
  if (atomic_read(&u->reject)) rc = -EPERM;
  else if (!u->ep->enabled) rc = -ENOENT;
  else if (!u->dev->can_submit) rc = -EHOSTUNREACH;
  else if (!HCD_RH_RUNNING(hcd)) rc = -ESHUTDOWN;
  else {
    u->unlinked = 0;
    list_add_tail(&u->urb_list, &u->ep->urb_list);
  }
  spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
  return rc;
}

int usb_hcd_check_unlink_urb(usb_hcd*, urb* u, int status) {
  list_head* tmp;
  for (tmp = u->ep->urb_list.next; tmp != &u->ep->urb_list; tmp = tmp->next) {
    if (tmp == &u->urb_list) break;
  }
  if (tmp != &u->urb_list) return -EIDRM;
  if (u->unlinked) return -EBUSY;
  u->unlinked = status;
  return 0;
}

void usb_hcd_unlink_urb_from_ep(usb_hcd*, urb* u) {
  u32 flags = spin_lock_irqsave(&hcd_urb_list_lock);
  list_del_init(&u->urb_list);
  spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
}

int usb_hcd_submit_urb(urb* u, gfp_t mem_flags) {
  usb_hcd* hcd = bus_to_hcd(u->dev->bus);
  usb_get_urb(u);
  atomic_inc(&u->use_count);
  atomic_inc(&u->dev->urbnum);
  int status;
  if (!u->dev->parent) {
    status = rh_urb_enqueue(hcd, u);
  } else {
    status = hcd->driver->map_urb_for_dma ? hcd->driver->map_urb_for_dma(hcd, u, mem_flags)
                                          : usb_hcd_map_urb_for_dma(hcd, u, mem_flags);
    if (status == 0) {
      status = hcd->driver->urb_enqueue(hcd, u, mem_flags);
      if (status && hcd->driver->unmap_urb_for_dma) hcd->driver->unmap_urb_for_dma(hcd, u);
      else if (status) usb_hcd_unmap_urb_for_dma(hcd, u);
    }
  }
  if (status) {
    u->hcpriv = nullptr;
    INIT_LIST_HEAD(&u->urb_list);
    atomic_dec_return(&u->use_count);
    if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
    usb_free_urb(u);
  }
  return status;
}

int usb_hcd_unlink_urb(urb* u, int status) {
  // The URB may complete meanwhile; hold it across the dequeue.
  u32 flags = spin_lock_irqsave(&hcd_urb_list_lock);
  bool in_use = atomic_read(&u->use_count) > 0;
  if (in_use) usb_get_dev(u->dev);
  spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
  if (!in_use) return -EIDRM;
  usb_device* udev = u->dev;
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  int retval = !udev->parent ? usb_rh_urb_dequeue(hcd, u, status) : hcd->driver->urb_dequeue(hcd, u, status);
  usb_put_dev(udev);
  return retval;
}

void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status) {
  if (u->unlinked) status = u->unlinked;
  else if ((u->transfer_flags & URB_SHORT_NOT_OK) && u->actual_length < u->transfer_buffer_length && !status)
    status = -EREMOTEIO;
  if (u->dev->parent) {
    if (hcd->driver->unmap_urb_for_dma) hcd->driver->unmap_urb_for_dma(hcd, u);
    else usb_hcd_unmap_urb_for_dma(hcd, u);
  }
  usb_unanchor_urb(u);
  // Given back, the URB is its owner's again and may be submitted anew
  // from its completion (a root hub's status URB too).
  u->hcpriv = nullptr;
  u->status = status;
  u->complete(u);
  atomic_dec_return(&u->use_count);
  if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
  usb_free_urb(u);
}

void usb_hcd_flush_endpoint(usb_device* udev, usb_host_endpoint* ep) {
  if (!ep) return;
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  // Unlink everything queued, then wait for the lists to drain.
  for (;;) {
    u32 flags = spin_lock_irqsave(&hcd_urb_list_lock);
    urb* victim = nullptr;
    list_head* pos;
    for (pos = ep->urb_list.next; pos != &ep->urb_list; pos = pos->next) {
      urb* u = list_entry(pos, urb, urb_list);
      if (!u->unlinked) {
        victim = usb_get_urb(u);
        break;
      }
    }
    spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
    if (!victim) break;
    if (!udev->parent) usb_rh_urb_dequeue(hcd, victim, -ESHUTDOWN);
    else hcd->driver->urb_dequeue(hcd, victim, -ESHUTDOWN);
    usb_free_urb(victim);
  }
  for (;;) {
    u32 flags = spin_lock_irqsave(&hcd_urb_list_lock);
    urb* u = list_empty(&ep->urb_list) ? nullptr : usb_get_urb(list_entry(ep->urb_list.next, urb, urb_list));
    spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
    if (!u) break;
    usb_kill_urb(u);
    usb_free_urb(u);
  }
}

void usb_hcd_disable_endpoint(usb_device* udev, usb_host_endpoint* ep) {
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (hcd->driver->endpoint_disable) hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_reset_endpoint(usb_device* udev, usb_host_endpoint* ep) {
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (hcd->driver->endpoint_reset) {
    hcd->driver->endpoint_reset(hcd, ep);
  } else {
    int epnum = usb_endpoint_num(&ep->desc);
    int is_out = !usb_endpoint_dir_in(&ep->desc);
    int is_control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
    usb_settoggle(udev, static_cast<u32>(epnum), is_out, 0);
    if (is_control) usb_settoggle(udev, static_cast<u32>(epnum), !is_out, 0);
  }
}

void usb_hcd_synchronize_unlinks(usb_device*) {
  u32 flags = spin_lock_irqsave(&hcd_root_hub_lock);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

// ---- URB waiting (urb.cpp) ---------------------------------------------------------

void usb_kill_urb(urb* u) {
  if (!u || !u->dev || !u->ep) return;
  atomic_inc(&u->reject);
  usb_hcd_unlink_urb(u, -ENOENT);
  wait_event(&usb_kill_urb_queue, [u] { return atomic_read(&u->use_count) == 0; });
  atomic_dec_return(&u->reject);
}

void usb_poison_urb(urb* u) {
  if (!u) return;
  atomic_inc(&u->reject);
  if (!u->dev || !u->ep) return;
  usb_hcd_unlink_urb(u, -ENOENT);
  wait_event(&usb_kill_urb_queue, [u] { return atomic_read(&u->use_count) == 0; });
}

}  // namespace zelvo
