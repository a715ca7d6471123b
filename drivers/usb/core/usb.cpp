// USB device records: allocation and release, states, device numbers,
// topology paths and names, registration of an enumerated device and its
// teardown on disconnect, authorization, lookups and the core's start-up.
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bitmap.h>
#include <zelvo/delay.h>
#include <zelvo/kobject.h>

#include "usb_priv.h"

namespace zelvo {

spinlock device_state_lock;
static bool nousb;

bool usb_disabled() { return nousb; }

const char* usb_speed_string(int speed) {
  static const char* const names[] = {"UNKNOWN", "low-speed", "full-speed", "high-speed", "wireless", "super-speed"};
  return speed >= 0 && speed <= USB_SPEED_SUPER ? names[speed] : names[0];
}

namespace {

int usb_dev_uevent(device* dev, uevent_env* env) {
  usb_device* udev = to_usb_device(dev);
  if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum)) return -ENOMEM;
  if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum)) return -ENOMEM;
  return 0;
}

char* usb_devnode(device* dev, u16*) {
  usb_device* udev = to_usb_device(dev);
  char* name = static_cast<char*>(kmalloc(20, GFP_KERNEL));
  if (name) snprintf(name, 20, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
  return name;
}

void usb_release_dev(device* dev) {
  usb_device* udev = to_usb_device(dev);
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  usb_destroy_configuration(udev);
  usb_release_bos_descriptor(udev);
  usb_put_hcd(hcd);
  kfree(udev->product);
  kfree(udev->manufacturer);
  kfree(udev->serial);
  kfree(udev);
}

}  // namespace

const device_type usb_device_type = {
    .name = "usb_device",
    .groups = usb_device_groups,
    .uevent = usb_dev_uevent,
    .devnode = usb_devnode,
    .release = usb_release_dev,
    .pm = nullptr,
};

const device_type usb_if_device_type = {
    .name = "usb_interface",
    .groups = usb_interface_groups,
    .uevent = usb_if_uevent,
    .devnode = nullptr,
    .release = usb_release_interface,
    .pm = nullptr,
};

usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, u32 port1) {
  auto* dev = static_cast<usb_device*>(kzalloc(sizeof(usb_device), GFP_KERNEL));
  if (!dev) return nullptr;
  usb_hcd* hcd = usb_get_hcd(bus_to_hcd(bus));
  if (!hcd) {
    kfree(dev);
    return nullptr;
  }
  if (hcd->driver->alloc_dev && parent && !hcd->driver->alloc_dev(hcd, dev)) {
    usb_put_hcd(hcd);
    kfree(dev);
    return nullptr;
  }
  device_initialize(&dev->dev);
  dev->dev.bus = &usb_bus_type;
  dev->dev.type = &usb_device_type;
  dev->dev.dma_mask = bus->controller->dma_mask;
  dev->state = USB_STATE_ATTACHED;
  dev->lpm_disable_count = 1;
  atomic_set(&dev->urbnum, 0);
  INIT_LIST_HEAD(&dev->ep0.urb_list);
  dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
  dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
  usb_enable_endpoint(dev, &dev->ep0, false);
  dev->can_submit = true;
  if (!parent) {
    strcpy(dev->devpath, "0");
    dev->route = 0;
    dev->dev.parent = bus->controller;
    dev_set_name(&dev->dev, "usb%d", bus->busnum);
    dev->authorized = true;
  } else {
    if (parent->devpath[0] == '0') {
      snprintf(dev->devpath, sizeof dev->devpath, "%d", port1);
      dev->route = 0;
    } else {
      snprintf(dev->devpath, sizeof dev->devpath, "%s.%d", parent->devpath, port1);
      u32 port = port1 < 15 ? port1 : 15;
      dev->route = parent->route + (port << ((parent->level - 1) * 4));
    }
    dev->dev.parent = &parent->dev;
    dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
    dev->authorized = hcd->authorized_default;
    dev->wusb = hcd->wireless;
  }
  dev->portnum = static_cast<u8>(port1);
  dev->bus = bus;
  dev->parent = parent;
  INIT_LIST_HEAD(&dev->filelist);
  return dev;
}

usb_device* usb_get_dev(usb_device* udev) {
  if (udev) get_device(&udev->dev);
  return udev;
}

void usb_put_dev(usb_device* udev) {
  if (udev) put_device(&udev->dev);
}

usb_interface* usb_get_intf(usb_interface* intf) {
  if (intf) get_device(&intf->dev);
  return intf;
}

void usb_put_intf(usb_interface* intf) {
  if (intf) put_device(&intf->dev);
}

static void recursively_mark_notattached(usb_device* udev) {
  for (int port1 = 1; port1 <= udev->maxchild; ++port1) {
    usb_device* child = usb_hub_find_child(udev, port1);
    if (child) recursively_mark_notattached(child);
  }
  if (udev->state == USB_STATE_SUSPENDED) udev->active_duration -= jiffies;
  udev->state = USB_STATE_NOTATTACHED;
}

void usb_set_device_state(usb_device* udev, usb_device_state new_state) {
  u32 flags = spin_lock_irqsave(&device_state_lock);
  if (udev->state == USB_STATE_NOTATTACHED) {
    // gone for good
  } else if (new_state != USB_STATE_NOTATTACHED) {
    if (udev->state == USB_STATE_SUSPENDED) udev->active_duration -= jiffies;
    else if (new_state == USB_STATE_SUSPENDED) udev->active_duration += jiffies;
    udev->state = new_state;
  } else {
    recursively_mark_notattached(udev);
  }
  spin_unlock_irqrestore(&device_state_lock, flags);
}

// Device numbers: the first free one from devnum_next, wrapping to 1.
void usb_choose_address(usb_device* udev) {
  usb_bus* bus = udev->bus;
  u32 devnum = find_next_zero_bit(bus->devmap, 128, static_cast<u32>(bus->devnum_next));
  if (devnum >= 128) devnum = find_next_zero_bit(bus->devmap, 128, 1);
  bus->devnum_next = devnum >= 127 ? 1 : static_cast<s32>(devnum) + 1;
  if (devnum < 128) {
    bus->devmap[devnum / 32] |= 1u << (devnum % 32);
    udev->devnum = static_cast<s32>(devnum);
  }
}

void usb_release_address(usb_device* udev) {
  if (udev->devnum > 0) {
    u32 n = static_cast<u32>(udev->devnum);
    udev->bus->devmap[n / 32] &= ~(1u << (n % 32));
    udev->devnum = -1;
  }
}

int usb_enumerate_device(usb_device* udev) {
  if (!udev->config) {
    int err = usb_get_configuration(udev);
    if (err < 0) {
      dev_err(&udev->dev, "can't read configurations, error %d\n", err);
      return err;
    }
  }
  if (udev->wusb && !udev->authorized) {
    udev->product = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    udev->manufacturer = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    udev->serial = kstrdup("n/a (unauthorized)", GFP_KERNEL);
  } else {
    udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
    udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
    udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
  }
  usb_detect_interface_quirks(udev);
  return 0;
}

int usb_new_device(usb_device* udev) {
  int err = usb_enumerate_device(udev);
  if (err < 0) goto fail;
  udev->dev.devt = (189u << 20) | static_cast<u32>((udev->bus->busnum - 1) * 128 + (udev->devnum - 1));
  if (udev->serial) add_device_randomness(udev->serial, static_cast<u32>(strlen(udev->serial)));
  if (udev->product) add_device_randomness(udev->product, static_cast<u32>(strlen(udev->product)));
  if (udev->manufacturer) add_device_randomness(udev->manufacturer, static_cast<u32>(strlen(udev->manufacturer)));
  err = device_add(&udev->dev);
  if (err) {
    dev_err(&udev->dev, "can't device_add, error %d\n", err);
    goto fail;
  }
  usb_create_sysfs_dev_files(udev);
  err = usb_port_link_device(udev);
  if (err) {
    // Registration bound the device's driver already: it goes again, so
    // that the caller's dropped reference leaves nothing registered.
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    usb_unregister_device(udev);
    return err;
  }
  usb_create_ep_devs(&udev->dev, &udev->ep0, udev);
  return 0;
fail:
  usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  return err;
}

void usb_unregister_device(usb_device* udev) {
  usb_lock_device(udev);
  for (int port1 = 1; port1 <= udev->maxchild; ++port1) {
    usb_device** slot = usb_hub_child_slot(udev, port1);
    if (slot && *slot) usb_disconnect(slot);
  }
  usb_disable_device(udev, 0);
  usb_hcd_synchronize_unlinks(udev);
  usb_notify_remove_device(udev);
  usb_unlock_device(udev);
  usb_remove_ep_devs(&udev->ep0);
  usb_remove_sysfs_dev_files(udev);
  device_del(&udev->dev);
}

void usb_disconnect(usb_device** pdev) {
  usb_device* udev = *pdev;
  usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);
  usb_port_unlink_device(udev);
  usb_unregister_device(udev);
  usb_release_address(udev);
  u32 flags = spin_lock_irqsave(&device_state_lock);
  *pdev = nullptr;
  spin_unlock_irqrestore(&device_state_lock, flags);
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (udev->parent && hcd->driver->free_dev) hcd->driver->free_dev(hcd, udev);
  put_device(&udev->dev);
}

int usb_authorize_device(usb_device* udev) {
  int result = 0;
  usb_lock_device(udev);
  if (udev->authorized) goto out;
  result = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
  if (result < 0) {
    dev_err(&udev->dev, "can't re-read device descriptor for authorization: %d\n", result);
    goto out;
  }
  kfree(udev->product);
  kfree(udev->manufacturer);
  kfree(udev->serial);
  udev->product = udev->manufacturer = udev->serial = nullptr;
  udev->authorized = true;
  result = usb_enumerate_device(udev);
  if (result < 0) goto out;
  {
    int c = usb_choose_configuration(udev);
    if (c >= 0) {
      result = usb_set_configuration(udev, c);
      if (result) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, result);
    }
  }
  dev_info(&udev->dev, "authorized to connect\n");
out:
  usb_unlock_device(udev);
  return result;
}

int usb_deauthorize_device(usb_device* udev) {
  usb_lock_device(udev);
  if (udev->authorized) {
    udev->authorized = false;
    usb_set_configuration(udev, -1);
    kfree(udev->product);
    kfree(udev->manufacturer);
    kfree(udev->serial);
    udev->product = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    udev->manufacturer = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    udev->serial = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    usb_destroy_configuration(udev);
    udev->descriptor.bNumConfigurations = 0;
  }
  usb_unlock_device(udev);
  return 0;
}

namespace {

struct find_interface_arg {
  int minor;
  device_driver* drv;
};

int match_bound_interface(device* dev, void* data) {
  auto* arg = static_cast<find_interface_arg*>(data);
  return is_usb_interface(dev) && dev->driver == arg->drv && to_usb_interface(dev)->minor == arg->minor;
}

}  // namespace

// The interface a character device's open names by its minor; no reference
// is kept: the caller's driver binding keeps the interface.
usb_interface* usb_find_interface(usb_driver* drv, int minor) {
  find_interface_arg arg = {minor, &drv->drvwrap.driver};
  device* dev = bus_find_device(&usb_bus_type, nullptr, &arg, match_bound_interface);
  if (!dev) return nullptr;
  put_device(dev);
  return to_usb_interface(dev);
}

usb_interface* usb_ifnum_to_if(const usb_device* udev, u32 ifnum) {
  usb_host_config* config = udev->actconfig;
  if (!config) return nullptr;
  for (int i = 0; i < config->desc.bNumInterfaces; ++i)
    if (config->interface[i] && config->interface[i]->altsetting[0].desc.bInterfaceNumber == ifnum)
      return config->interface[i];
  return nullptr;
}

usb_host_interface* usb_altnum_to_altsetting(const usb_interface* intf, u32 altnum) {
  for (u32 i = 0; i < intf->num_altsetting; ++i)
    if (intf->altsetting[i].desc.bAlternateSetting == altnum) return &intf->altsetting[i];
  return nullptr;
}

usb_host_interface* usb_find_alt_setting(usb_host_config* config, u32 iface_num, u32 alt_num) {
  usb_interface_cache* cache = nullptr;
  for (int i = 0; i < config->desc.bNumInterfaces; ++i)
    if (config->intf_cache[i] && config->intf_cache[i]->altsetting[0].desc.bInterfaceNumber == iface_num) {
      cache = config->intf_cache[i];
      break;
    }
  if (!cache) return nullptr;
  for (u32 i = 0; i < cache->num_altsetting; ++i)
    if (cache->altsetting[i].desc.bAlternateSetting == alt_num) return &cache->altsetting[i];
  printk(KERN_DEBUG "Did not find alt setting %u for intf %u, config %u\n", alt_num, iface_num,
         config->desc.bConfigurationValue);
  return nullptr;
}

// Walks descriptors; a length byte that would run past the buffer ends the
// walk, so nothing beyond size is ever read.
int __usb_get_extra_descriptor(u8* buffer, u32 size, u8 type, void** out) {
  while (size >= 2) {
    u8 len = buffer[0];
    if (len < 2) {
      printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", "usbcore", buffer[1], len);
      return -1;
    }
    if (len > size) return -1;
    if (buffer[1] == type) {
      *out = buffer;
      return 0;
    }
    buffer += len;
    size -= len;
  }
  return -1;
}

int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface) {
  u32 deadline = jiffies + HZ;
  for (;;) {
    if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
    if (udev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
      return -EINTR;
    if (mutex_trylock(&udev->dev.mutex)) return 0;
    if (time_after(jiffies, deadline)) return -EBUSY;
    msleep(15);
  }
}

int usb_get_current_frame_number(usb_device* udev) { return usb_hcd_get_frame_number(udev); }

void* usb_alloc_coherent(usb_device* udev, u32 size, gfp_t mem_flags, dma_addr_t* dma) {
  if (!udev || !udev->bus) return nullptr;
  return hcd_buffer_alloc(udev->bus, size, mem_flags, dma);
}

void usb_free_coherent(usb_device* udev, u32 size, void* addr, dma_addr_t dma) {
  if (!udev || !udev->bus || !addr) return;
  hcd_buffer_free(udev->bus, size, addr, dma);
}

namespace {

blocking_notifier_head usb_notifier_list;

}  // namespace

void usb_register_notify(notifier_block* nb) { blocking_notifier_chain_register(&usb_notifier_list, nb); }
void usb_unregister_notify(notifier_block* nb) { blocking_notifier_chain_unregister(&usb_notifier_list, nb); }
void usb_notify_add_device(usb_device* udev) {
  blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}
void usb_notify_remove_device(usb_device* udev) {
  blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
}
void usb_notify_add_bus(usb_bus* bus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, bus); }
void usb_notify_remove_bus(usb_bus* bus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, bus); }

namespace {

int usb_bus_notify(notifier_block*, u32, void*) { return 0; }
notifier_block usb_bus_nb = {.notifier_call = usb_bus_notify, .next = nullptr, .priority = 0};
bool usb_core_up;

}  // namespace

int usb_init() {
  if (nousb) {
    printk(KERN_INFO "%s: USB support disabled\n", "usbcore");
    return 0;
  }
  if (usb_core_up) return 0;
  spin_lock_init(&device_state_lock);
  usb_set_config_init();
  usb_sysfs_init();
  usb_devices_init();
  init_rwsem(&usb_notifier_list.rwsem);
  usb_notifier_list.head = nullptr;
  int err = bus_register(&usb_bus_type);
  if (err) return err;
  err = bus_register_notifier(&usb_bus_type, &usb_bus_nb);
  if (err) goto bus_notifier_failed;
  err = usb_major_init();
  if (err) goto major_init_failed;
  err = usb_register(&usbfs_driver);
  if (err) goto driver_register_failed;
  err = usb_devio_init();
  if (err) goto usb_devio_init_failed;
  err = usb_hub_init();
  if (err) goto hub_init_failed;
  err = usb_register_device_driver(&usb_generic_driver, nullptr);
  if (err) goto generic_failed;
  usb_core_up = true;
  return 0;
generic_failed:
  usb_hub_cleanup();
hub_init_failed:
  usb_devio_cleanup();
usb_devio_init_failed:
  usb_deregister(&usbfs_driver);
driver_register_failed:
  usb_major_cleanup();
major_init_failed:
  bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
bus_notifier_failed:
  bus_unregister(&usb_bus_type);
  return err;
}

void usb_exit() {
  if (nousb || !usb_core_up) return;
  usb_deregister_device_driver(&usb_generic_driver);
  usb_deregister(&usbfs_driver);
  usb_devio_cleanup();
  usb_hub_cleanup();
  usb_major_cleanup();
  bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
  bus_unregister(&usb_bus_type);
  usb_core_up = false;
}

static int usb_init_call() { return usb_init(); }
subsys_initcall(usb_init_call);

}  // namespace zelvo
