// Synchronous messages and the standard requests built on them: control,
// bulk and interrupt transfers that wait for their URB, descriptors and
// strings, endpoint halts, configurations and interfaces.
#include <zelvo/ctype.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/nls.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/kobject.h>
#include <zelvo/workqueue.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

struct api_context {
  completion done;
  int status;
};

void usb_api_blocking_completion(urb* u) {
  auto* ctx = static_cast<api_context*>(u->context);
  ctx->status = u->status;
  complete(&ctx->done);
}

}  // namespace

int usb_start_wait_urb(urb* u, int timeout, int* actual_length) {
  api_context ctx;
  init_completion(&ctx.done);
  ctx.status = 0;
  u->context = &ctx;
  u->actual_length = 0;
  int retval = usb_submit_urb(u, GFP_NOIO);
  if (retval) goto out;
  {
    unsigned long expire = timeout ? msecs_to_jiffies(static_cast<u32>(timeout)) : MAX_SCHEDULE_TIMEOUT;
    if (!wait_for_completion_timeout(&ctx.done, expire)) {
      usb_kill_urb(u);
      retval = ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status;
      dev_printk(KERN_DEBUG, &u->dev->dev, "timed out on ep%d%s len=%u/%u\n", usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", u->actual_length,
                 u->transfer_buffer_length);
    } else {
      retval = ctx.status;
    }
  }
out:
  if (actual_length) *actual_length = static_cast<int>(u->actual_length);
  usb_free_urb(u);
  return retval;
}

int usb_control_msg(usb_device* dev, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout) {
  auto* dr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO));
  if (!dr) return -ENOMEM;
  dr->bRequestType = requesttype;
  dr->bRequest = request;
  dr->wValue = value;
  dr->wIndex = index;
  dr->wLength = size;
  int ret;
  urb* u = usb_alloc_urb(0, GFP_NOIO);
  if (!u) {
    ret = -ENOMEM;
  } else {
    usb_fill_control_urb(u, dev, pipe, reinterpret_cast<u8*>(dr), data, size, usb_api_blocking_completion, nullptr);
    int length = 0;
    ret = usb_start_wait_urb(u, timeout, &length);
    if (ret >= 0) ret = length;
  }
  kfree(dr);
  return ret;
}

int usb_bulk_msg(usb_device* dev, u32 pipe, void* data, int len, int* actual_length, int timeout) {
  usb_host_endpoint* ep = usb_pipe_endpoint(dev, pipe);
  if (!ep || len < 0) return -EINVAL;
  urb* u = usb_alloc_urb(0, GFP_KERNEL);
  if (!u) return -ENOMEM;
  if (usb_endpoint_xfer_int(&ep->desc)) {
    pipe = (pipe & ~(3u << 30)) | PIPE_INTERRUPT << 30;
    usb_fill_int_urb(u, dev, pipe, data, static_cast<u32>(len), usb_api_blocking_completion, nullptr,
                     ep->desc.bInterval);
  } else {
    usb_fill_bulk_urb(u, dev, pipe, data, static_cast<u32>(len), usb_api_blocking_completion, nullptr);
  }
  return usb_start_wait_urb(u, timeout, actual_length);
}

int usb_interrupt_msg(usb_device* dev, u32 pipe, void* data, int len, int* actual_length, int timeout) {
  return usb_bulk_msg(dev, pipe, data, len, actual_length, timeout);
}

int usb_get_descriptor(usb_device* dev, u8 type, u8 index, void* buf, int size) {
  memset(buf, 0, static_cast<u32>(size));
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                             static_cast<u16>(type << 8 | index), 0, buf, static_cast<u16>(size), USB_CTRL_GET_TIMEOUT);
    if (result <= 0 && result != -ETIMEDOUT) continue;
    if (result > 1 && static_cast<u8*>(buf)[1] != type) {
      result = -ENODATA;
      continue;
    }
    break;
  }
  return result;
}

int usb_get_device_descriptor(usb_device* dev, u32 size) {
  if (size > sizeof(dev->descriptor)) return -EINVAL;
  auto* desc = static_cast<usb_device_descriptor*>(kmalloc(sizeof(usb_device_descriptor), GFP_NOIO));
  if (!desc) return -ENOMEM;
  int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, static_cast<int>(size));
  if (ret >= 0) memcpy(&dev->descriptor, desc, size);
  kfree(desc);
  return ret;
}

int usb_get_status(usb_device* dev, int type, int target, void* data) {
  auto* status = static_cast<u8*>(kmalloc(2, GFP_KERNEL));
  if (!status) return -ENOMEM;
  int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, static_cast<u8>(USB_DIR_IN | type), 0,
                            static_cast<u16>(target), status, 2, USB_CTRL_GET_TIMEOUT);
  memcpy(data, status, 2);
  kfree(status);
  return ret;
}

// ---- Strings -----------------------------------------------------------------------

static int usb_get_string(usb_device* dev, u16 langid, u8 index, void* buf, int size) {
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                             static_cast<u16>(USB_DT_STRING << 8 | index), langid, buf, static_cast<u16>(size),
                             USB_CTRL_GET_TIMEOUT);
    if (result == 0 || result == -EPIPE) continue;
    if (result > 1 && static_cast<u8*>(buf)[1] != USB_DT_STRING) {
      result = -ENODATA;
      continue;
    }
    break;
  }
  return result;
}

// A device that chokes on a 255-byte string read is asked for the length
// first.
static int usb_string_sub(usb_device* dev, u16 langid, u8 index, u8* buf) {
  int rc = dev->quirks & QUIRK_STRING_FETCH_255 ? -EIO : usb_get_string(dev, langid, index, buf, 255);
  if (rc < 2) {
    rc = usb_get_string(dev, langid, index, buf, 2);
    if (rc == 2) rc = usb_get_string(dev, langid, index, buf, buf[0]);
  }
  if (rc >= 2) {
    if (!buf[0] && !buf[1]) {
      int count = 0;
      for (int i = 2; i + 1 < rc; i += 2) {
        if (!isprint(buf[i]) || buf[i + 1]) break;
        ++count;
      }
      if (count) buf[0] = static_cast<u8>(2 + 2 * count);
    }
    if (rc > buf[0]) rc = buf[0];
    rc &= ~1;
  }
  if (rc < 2) rc = rc < 0 ? rc : -EINVAL;
  return rc;
}

static int usb_get_langid(usb_device* dev, u8* tbuf) {
  if (dev->have_langid) return 0;
  if (dev->string_langid < 0) return -EPIPE;
  int err = usb_string_sub(dev, 0, 0, tbuf);
  if (err == -ENODATA || (err > 0 && err < 4)) {
    dev->string_langid = 0x0409;
    dev->have_langid = true;
    dev_err(&dev->dev, "string descriptor 0 malformed (err = %d), defaulting to 0x%04x\n", err, dev->string_langid);
    return 0;
  }
  if (err < 0) {
    dev_err(&dev->dev, "string descriptor 0 read error: %d\n", err);
    dev->string_langid = -1;
    return -EPIPE;
  }
  dev->string_langid = tbuf[2] | tbuf[3] << 8;
  dev->have_langid = true;
  return 0;
}

int usb_string(usb_device* dev, int index, char* buf, u32 size) {
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  if (size <= 0 || !buf || !index) return -EINVAL;
  buf[0] = 0;
  auto* tbuf = static_cast<u8*>(kmalloc(256, GFP_NOIO));
  if (!tbuf) return -ENOMEM;
  int err = usb_get_langid(dev, tbuf);
  if (err >= 0) {
    err = usb_string_sub(dev, static_cast<u16>(dev->string_langid), static_cast<u8>(index), tbuf);
    if (err >= 0) {
      err = utf16s_to_utf8s(reinterpret_cast<wchar_t16*>(tbuf + 2), (err - 2) / 2, UTF16_LITTLE_ENDIAN,
                            reinterpret_cast<u8*>(buf), static_cast<int>(size - 1));
      buf[err] = 0;
    }
  }
  kfree(tbuf);
  return err;
}

char* usb_cache_string(usb_device* udev, int index) {
  constexpr u32 MAX_USB_STRING_SIZE = 127 * 3 + 1;
  if (index <= 0) return nullptr;
  auto* buf = static_cast<char*>(kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO));
  if (!buf) return nullptr;
  int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
  if (len > 0) {
    auto* smallbuf = static_cast<char*>(kmalloc(static_cast<u32>(len) + 1, GFP_NOIO));
    if (!smallbuf) return buf;
    memcpy(smallbuf, buf, static_cast<u32>(len) + 1);
    kfree(buf);
    return smallbuf;
  }
  kfree(buf);
  return nullptr;
}

// ---- Endpoints ---------------------------------------------------------------------

int usb_clear_halt(usb_device* dev, u32 pipe) {
  u16 endp = static_cast<u16>(usb_pipeendpoint(pipe) | (usb_pipein(pipe) ? USB_DIR_IN : 0));
  int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                               USB_ENDPOINT_HALT, endp, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (result < 0) return result;
  usb_reset_endpoint(dev, endp);
  return 0;
}

void usb_reset_endpoint(usb_device* dev, u32 epaddr) {
  u32 epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
  usb_host_endpoint* ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
  if (ep) usb_hcd_reset_endpoint(dev, ep);
}

void usb_enable_endpoint(usb_device* dev, usb_host_endpoint* ep, bool reset_ep) {
  int epnum = usb_endpoint_num(&ep->desc);
  bool is_control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
  if (reset_ep) usb_hcd_reset_endpoint(dev, ep);
  if (!usb_endpoint_dir_in(&ep->desc) || is_control) dev->ep_out[epnum] = ep;
  if (usb_endpoint_dir_in(&ep->desc) || is_control) dev->ep_in[epnum] = ep;
  ep->enabled = 1;
}

void usb_disable_endpoint(usb_device* dev, u32 epaddr, bool reset_hardware) {
  if (!dev) return;
  u32 epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
  usb_host_endpoint** slot = (epaddr & USB_DIR_IN) ? &dev->ep_in[epnum] : &dev->ep_out[epnum];
  usb_host_endpoint* ep = *slot;
  if (reset_hardware) *slot = nullptr;
  if (ep) {
    ep->enabled = 0;
    usb_hcd_flush_endpoint(dev, ep);
    if (reset_hardware) usb_hcd_disable_endpoint(dev, ep);
  }
}

void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware) {
  usb_host_interface* alt = intf->cur_altsetting;
  for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
    usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_eps) {
  usb_host_interface* alt = intf->cur_altsetting;
  for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_enable_endpoint(dev, &alt->endpoint[i], reset_eps);
}

// ---- Queued device resets ----------------------------------------------------------------

// An interface's reset work: the device is reset unless it cannot be
// locked for that (it is going, or the interface is being unbound).
void __usb_queue_reset_device(work_struct* ws) {
  usb_interface* iface = container_of(ws, usb_interface, reset_ws);
  usb_device* udev = interface_to_usbdev(iface);
  if (usb_lock_device_for_reset(udev, iface) < 0) return;
  iface->reset_running = true;
  usb_reset_device(udev);
  iface->reset_running = false;
  usb_unlock_device(udev);
}

void usb_queue_reset_device(usb_interface* iface) { schedule_work(&iface->reset_ws); }

// ---- Deferred configuration changes ----------------------------------------------------

namespace {

constexpr int SET_CONFIG_CANCELLED = -999;

struct set_config_request {
  usb_device* udev;
  int config;
  work_struct work;
  list_head node;
};

spinlock set_config_lock;
list_head set_config_list;

// Runs the change under the device lock, unless the device lost its
// configuration meanwhile (which cancels the request).
void driver_set_config_work(work_struct* work) {
  set_config_request* req = container_of(work, set_config_request, work);
  usb_device* udev = req->udev;
  usb_lock_device(udev);
  u32 flags = spin_lock_irqsave(&set_config_lock);
  list_del(&req->node);
  spin_unlock_irqrestore(&set_config_lock, flags);
  if (req->config >= -1) usb_set_configuration(udev, req->config);
  usb_unlock_device(udev);
  usb_put_dev(udev);
  kfree(req);
}

void cancel_async_set_config(usb_device* udev) {
  u32 flags = spin_lock_irqsave(&set_config_lock);
  set_config_request* req;
  list_for_each_entry(req, &set_config_list, node) {
    if (req->udev == udev) req->config = SET_CONFIG_CANCELLED;
  }
  spin_unlock_irqrestore(&set_config_lock, flags);
}

}  // namespace

void usb_set_config_init() {
  spin_lock_init(&set_config_lock);
  INIT_LIST_HEAD(&set_config_list);
}

int usb_driver_set_configuration(usb_device* udev, int config) {
  auto* req = static_cast<set_config_request*>(kmalloc(sizeof(set_config_request), GFP_KERNEL));
  if (!req) return -ENOMEM;
  req->udev = udev;
  req->config = config;
  INIT_WORK(&req->work, driver_set_config_work);
  u32 flags = spin_lock_irqsave(&set_config_lock);
  list_add(&req->node, &set_config_list);
  spin_unlock_irqrestore(&set_config_lock, flags);
  usb_get_dev(udev);
  schedule_work(&req->work);
  return 0;
}

void usb_disable_device(usb_device* dev, int skip_ep0) {
  if (dev->actconfig) {
    usb_host_config* config = dev->actconfig;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i)
      if (config->interface[i]) config->interface[i]->unregistering = true;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
      usb_interface* intf = config->interface[i];
      if (!intf || !device_is_registered(&intf->dev)) continue;
      usb_remove_intf_ep_devs(intf);
      usb_remove_sysfs_intf_files(intf);
      device_del(&intf->dev);
    }
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
      if (config->interface[i]) put_device(&config->interface[i]->dev);
      config->interface[i] = nullptr;
    }
    dev->actconfig = nullptr;
    if (dev->state == USB_STATE_CONFIGURED) usb_set_device_state(dev, USB_STATE_ADDRESS);
  }
  // A controller that reserves bandwidth per endpoint lets go of the
  // device's reservation once nothing runs on its endpoints any more.
  usb_hcd* hcd = bus_to_hcd(dev->bus);
  if (hcd->driver->check_bandwidth) {
    for (u32 i = static_cast<u32>(skip_ep0); i < 16; ++i) {
      usb_disable_endpoint(dev, i, false);
      usb_disable_endpoint(dev, i + USB_DIR_IN, false);
    }
    mutex_lock(hcd->bandwidth_mutex);
    usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
    mutex_unlock(hcd->bandwidth_mutex);
  }
  for (u32 i = static_cast<u32>(skip_ep0); i < 16; ++i) {
    usb_disable_endpoint(dev, i, true);
    usb_disable_endpoint(dev, i + USB_DIR_IN, true);
  }
}

// ---- Interfaces and configurations -----------------------------------------------------

void usb_release_interface(device* dev) {
  usb_interface* intf = to_usb_interface(dev);
  usb_interface_cache* cache = container_of(intf->altsetting, usb_interface_cache, altsetting[0]);
  kref_put(&cache->ref, usb_release_interface_cache);
  kfree(intf);
}

int usb_if_uevent(device* dev, uevent_env* env) {
  usb_interface* intf = to_usb_interface(dev);
  usb_device* udev = interface_to_usbdev(intf);
  usb_host_interface* alt = intf->cur_altsetting;
  if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                     alt->desc.bInterfaceProtocol))
    return -ENOMEM;
  if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                     udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                     udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
                     udev->descriptor.bDeviceProtocol, alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                     alt->desc.bInterfaceProtocol, alt->desc.bInterfaceNumber))
    return -ENOMEM;
  return 0;
}

namespace {

// The association descriptor whose range holds interface number inum; a
// second one naming it is reported and ignored.
usb_interface_assoc_descriptor* find_iad(usb_device* dev, usb_host_config* config, u8 inum) {
  usb_interface_assoc_descriptor* found = nullptr;
  for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; ++i) {
    usb_interface_assoc_descriptor* iad = config->intf_assoc[i];
    if (iad->bInterfaceCount == 0) continue;
    if (inum < iad->bFirstInterface || inum >= iad->bFirstInterface + iad->bInterfaceCount) continue;
    if (!found) found = iad;
    else dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
  }
  return found;
}

}  // namespace

int usb_set_configuration(usb_device* dev, int configuration) {
  usb_host_config* cp = nullptr;
  int nintf = 0;
  usb_interface** new_interfaces = nullptr;
  if (dev->authorized && configuration != -1) {
    for (int i = 0; i < dev->descriptor.bNumConfigurations; ++i) {
      if (dev->config[i].desc.bConfigurationValue == configuration) {
        cp = &dev->config[i];
        break;
      }
    }
  } else {
    configuration = 0;
  }
  if (!cp && configuration != 0) return -EINVAL;
  if (cp && configuration == 0) dev_warn(&dev->dev, "config 0 descriptor??\n");
  if (cp) {
    nintf = cp->desc.bNumInterfaces;
    new_interfaces = static_cast<usb_interface**>(kzalloc(static_cast<u32>(nintf) * sizeof(usb_interface*), GFP_NOIO));
    if (!new_interfaces) {
      dev_err(&dev->dev, "Out of memory\n");
      return -ENOMEM;
    }
    for (int n = 0; n < nintf; ++n) {
      new_interfaces[n] = static_cast<usb_interface*>(kzalloc(sizeof(usb_interface), GFP_NOIO));
      if (!new_interfaces[n]) {
        dev_err(&dev->dev, "Out of memory\n");
        while (--n >= 0) kfree(new_interfaces[n]);
        kfree(new_interfaces);
        return -ENOMEM;
      }
    }
    int i = dev->bus_mA - cp->desc.bMaxPower * 2;
    if (i < 0) dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
  }
  if (dev->state != USB_STATE_ADDRESS) usb_disable_device(dev, 1);
  // A change asked for earlier would undo this one.
  cancel_async_set_config(dev);
  mutex_lock(bus_to_hcd(dev->bus)->bandwidth_mutex);
  // The link stays out of its low-power states while its schedule changes.
  bool was_configured = dev->actconfig != nullptr;
  int ret = was_configured && usb_disable_lpm(dev) ? -ENOMEM : 0;
  if (ret < 0) dev_err(&dev->dev, "%s Failed to disable LPM\n.", __func__);
  else if ((ret = usb_hcd_alloc_bandwidth(dev, cp, nullptr, nullptr)) < 0 && was_configured)
    usb_enable_lpm(dev);
  if (ret < 0) {
    mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
    for (int i = 0; i < nintf; ++i) kfree(new_interfaces[i]);
    kfree(new_interfaces);
    return ret;
  }
  for (int i = 0; i < nintf; ++i) {
    usb_interface* intf = new_interfaces[i];
    cp->interface[i] = intf;
    usb_interface_cache* intfc = cp->intf_cache[i];
    intf->altsetting = intfc->altsetting;
    intf->num_altsetting = intfc->num_altsetting;
    kref_get(&intfc->ref);
    usb_host_interface* alt = usb_altnum_to_altsetting(intf, 0);
    intf->cur_altsetting = alt ? alt : &intf->altsetting[0];
    intf->intf_assoc = find_iad(dev, cp, intf->cur_altsetting->desc.bInterfaceNumber);
    usb_enable_interface(dev, intf, true);
    device_initialize(&intf->dev);
    intf->dev.parent = &dev->dev;
    intf->dev.bus = &usb_bus_type;
    intf->dev.type = &usb_if_device_type;
    intf->dev.dma_mask = dev->dev.dma_mask;
    intf->minor = -1;
    INIT_WORK(&intf->reset_ws, __usb_queue_reset_device);
    dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                 intf->cur_altsetting->desc.bInterfaceNumber);
  }
  kfree(new_interfaces);
  ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
                            static_cast<u16>(configuration), 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (ret < 0 && cp) {
    for (int i = 0; i < nintf; ++i) {
      usb_disable_interface(dev, cp->interface[i], true);
      put_device(&cp->interface[i]->dev);
      cp->interface[i] = nullptr;
    }
    cp = nullptr;
  }
  dev->actconfig = cp;
  mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
  if (!cp) {
    usb_set_device_state(dev, USB_STATE_ADDRESS);
    return ret < 0 ? ret : 0;
  }
  usb_set_device_state(dev, USB_STATE_CONFIGURED);
  if (!cp->string && !(dev->quirks & QUIRK_CONFIG_INTF_STRINGS))
    cp->string = usb_cache_string(dev, cp->desc.iConfiguration);
  usb_unlocked_enable_lpm(dev);
  usb_enable_ltm(dev);
  for (int i = 0; i < nintf; ++i) {
    usb_interface* intf = cp->interface[i];
    ret = device_add(&intf->dev);
    if (ret != 0) dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), ret);
    else {
      usb_create_sysfs_intf_files(intf);
      usb_create_intf_ep_devs(intf);
    }
  }
  return 0;
}

int usb_set_interface(usb_device* dev, int ifnum, int alternate) {
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  usb_interface* iface = usb_ifnum_to_if(dev, static_cast<u32>(ifnum));
  if (!iface) return -EINVAL;
  if (iface->unregistering) return -ENODEV;
  usb_host_interface* alt = usb_altnum_to_altsetting(iface, static_cast<u32>(alternate));
  if (!alt) {
    dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
    return -EINVAL;
  }
  usb_hcd* hcd = bus_to_hcd(dev->bus);
  mutex_lock(hcd->bandwidth_mutex);
  if (usb_disable_lpm(dev)) {
    dev_err(&dev->dev, "%s Failed to disable LPM\n.", __func__);
    mutex_unlock(hcd->bandwidth_mutex);
    return -ENOMEM;
  }
  int ret = usb_hcd_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
  if (ret < 0) {
    dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
  }
  // Some devices crash on SET_INTERFACE: for them it counts as refused,
  // which an interface with a single altsetting takes as done.
  if (dev->quirks & QUIRK_NO_SET_INTF)
    ret = -EPIPE;
  else
    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
                          static_cast<u16>(alternate), static_cast<u16>(ifnum), nullptr, 0, 5000);
  bool manual = false;
  if (ret == -EPIPE && iface->num_altsetting == 1) {
    manual = true;
  } else if (ret < 0) {
    // The device keeps its altsetting: so does the reservation.
    usb_hcd_alloc_bandwidth(dev, nullptr, alt, iface->cur_altsetting);
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
  }
  mutex_unlock(hcd->bandwidth_mutex);
  // The files of the old altsetting go before it is switched.
  if (iface->sysfs_files_created) usb_remove_sysfs_intf_files(iface);
  usb_remove_intf_ep_devs(iface);
  usb_disable_interface(dev, iface, true);
  iface->cur_altsetting = alt;
  usb_unlocked_enable_lpm(dev);
  if (manual) {
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
      u32 epaddr = alt->endpoint[i].desc.bEndpointAddress;
      u32 pipe = (epaddr & USB_DIR_IN) ? usb_rcvctrlpipe(dev, epaddr & 0xf) : usb_sndctrlpipe(dev, epaddr & 0xf);
      usb_clear_halt(dev, pipe);
    }
  }
  usb_enable_interface(dev, iface, true);
  if (device_is_registered(&iface->dev)) {
    usb_create_sysfs_intf_files(iface);
    usb_create_intf_ep_devs(iface);
  }
  return 0;
}

namespace {

// Altsetting 0 of the interface, or its first altsetting when it has none.
usb_host_interface* first_altsetting(usb_interface* intf) {
  usb_host_interface* alt = usb_altnum_to_altsetting(intf, 0);
  return alt ? alt : &intf->altsetting[0];
}

}  // namespace

int usb_reset_configuration(usb_device* dev) {
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  usb_host_config* config = dev->actconfig;
  if (!config) return 0;
  for (u32 i = 1; i < 16; ++i) {
    usb_disable_endpoint(dev, i, true);
    usb_disable_endpoint(dev, i + USB_DIR_IN, true);
  }
  // Every interface goes back to altsetting 0; their bandwidth moves
  // first, and back again when the device refuses.
  usb_hcd* hcd = bus_to_hcd(dev->bus);
  int n = config->desc.bNumInterfaces, moved = 0, ret = 0;
  mutex_lock(hcd->bandwidth_mutex);
  if (usb_disable_lpm(dev)) {
    dev_err(&dev->dev, "%s Failed to disable LPM\n.", __func__);
    mutex_unlock(hcd->bandwidth_mutex);
    return -ENOMEM;
  }
  for (; moved < n; ++moved) {
    usb_interface* intf = config->interface[moved];
    usb_host_interface* target = first_altsetting(intf);
    if (target == intf->cur_altsetting) continue;
    ret = usb_hcd_alloc_bandwidth(dev, nullptr, intf->cur_altsetting, target);
    if (ret < 0) break;
  }
  if (ret >= 0)
    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
                          config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (ret < 0) {
    while (--moved >= 0) {
      usb_interface* intf = config->interface[moved];
      usb_host_interface* target = first_altsetting(intf);
      if (target != intf->cur_altsetting) usb_hcd_alloc_bandwidth(dev, nullptr, target, intf->cur_altsetting);
    }
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
  }
  mutex_unlock(hcd->bandwidth_mutex);
  for (int i = 0; i < n; ++i) {
    usb_interface* intf = config->interface[i];
    usb_remove_sysfs_intf_files(intf);
    usb_remove_intf_ep_devs(intf);
    intf->cur_altsetting = first_altsetting(intf);
    usb_enable_interface(dev, intf, true);
    if (device_is_registered(&intf->dev)) {
      usb_create_sysfs_intf_files(intf);
      usb_create_intf_ep_devs(intf);
    }
  }
  usb_unlocked_enable_lpm(dev);
  return 0;
}

}  // namespace zelvo
