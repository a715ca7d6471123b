// Sierra Wireless modems that start as storage: by the swi_tru_install
// parameter and the device's SKU, the device is either switched to its
// modem mode (and refused here) or kept as storage, with the interface
// file "truinst" telling what the device reports of itself.
#include <zelvo/delay.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo {

int usb_stor_swi_tru_install = 1;
module_param_named_full("usb_storage.swi_tru_install", usb_storage_swi_tru_install, usb_stor_swi_tru_install, int,
                        0644);

namespace {

constexpr u8 SWIMS_SET_MODE = 0x0B, SWIMS_GET_INFO = 0x0A;
constexpr u16 SWIMS_MODE_MODEM = 1;
constexpr int SWIMS_TIMEOUT_MS = 5000;
constexpr u16 SWIMS_INFO_LENGTH = 60;
constexpr int SWIMS_INFO_TRIES = 3;
// Any other value decides by the SKU.
constexpr int TRU_FORCE_MS = 2, TRU_FORCE_MODEM = 3;

int tru_install() { return __atomic_load_n(&usb_stor_swi_tru_install, __ATOMIC_RELAXED); }

int set_modem_mode(usb_device* udev) {
  return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), SWIMS_SET_MODE, static_cast<u8>(USB_TYPE_VENDOR),
                         SWIMS_MODE_MODEM, 0, nullptr, 0, SWIMS_TIMEOUT_MS);
}

// The device's 60-byte information block into info: 0 or an error.
int get_info(usb_device* udev, u8* info) {
  int result = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), SWIMS_GET_INFO,
                               static_cast<u8>(USB_DIR_IN | USB_TYPE_VENDOR), 0, 0, info, SWIMS_INFO_LENGTH,
                               SWIMS_TIMEOUT_MS);
  // A short block would leave the fields read below unset.
  return result < 0 ? result : result < SWIMS_INFO_LENGTH ? -EIO : 0;
}

u16 le16_at(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u16 sku_of(const u8* info) { return le16_at(info + 9); }
bool sku_is_storage(u16 sku) { return (sku >= 0x2100 && sku <= 0x2FFF) || (sku >= 0x7100 && sku <= 0x7FFF); }

long show_truinst(device* dev, device_attribute*, char* buf) {
  if (tru_install() == TRU_FORCE_MS) return sprintf(buf, "Forced Mass Storage\n");
  usb_device* udev = interface_to_usbdev(to_usb_interface(dev));
  u8* info = static_cast<u8*>(kmalloc(SWIMS_INFO_LENGTH, GFP_KERNEL));
  if (!info) {
    sprintf(buf, "Error\n");
    return -ENOMEM;
  }
  int result = get_info(udev, info);
  long n = result < 0 ? -EIO
                      : sprintf(buf, "REV=%02d SKU=%04X VER=%04X\n", info[0], sku_of(info), le16_at(info + 11));
  if (result < 0) sprintf(buf, "Error\n");
  kfree(info);
  return n;
}

const device_attribute dev_attr_truinst = {{"truinst", 0444}, show_truinst, nullptr};

void remove_truinst(us_data* us) { device_remove_file(&us->pusb_intf->dev, &dev_attr_truinst); }

// Storage mode: the file goes with the binding.
int keep_storage(us_data* us) {
  int result = device_create_file(&us->pusb_intf->dev, &dev_attr_truinst);
  if (result) return result;
  us->extra_destructor = remove_truinst;
  return 0;
}

}  // namespace

int sierra_ms_init(us_data* us) {
  usb_device* udev = us->pusb_dev;
  int mode = tru_install();
  if (mode == TRU_FORCE_MODEM) {
    set_modem_mode(udev);
    return -EIO;
  }
  if (mode == TRU_FORCE_MS) return keep_storage(us);
  u8* info = static_cast<u8*>(kmalloc(SWIMS_INFO_LENGTH, GFP_KERNEL));
  if (!info) return -ENOMEM;
  int result = -EIO;
  for (int tries = 0; tries < SWIMS_INFO_TRIES; ++tries) {
    result = get_info(udev, info);
    if (result == 0) break;
    msleep(2000);
  }
  u16 sku = sku_of(info);
  kfree(info);
  if (result) return -EIO;
  if (!sku_is_storage(sku)) {
    set_modem_mode(udev);
    return -EIO;
  }
  return keep_storage(us);
}

}  // namespace zelvo
