// Dynamic ids of interface drivers: a privileged user binds a driver to a
// device its table does not name by writing "VID PID [CLASS]" to the
// driver's new_id file, and takes the id back through remove_id. The list
// is changed and read only under its lock; a probe works on a copy of the
// matched id, as a remove_id may free the entry at any time.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

long usb_store_new_id(usb_dynids* dynids, device_driver* driver, const char* buf, size_t count) {
  u32 vendor, product, intf_class;
  int fields = sscanf(buf, "%x %x %x", &vendor, &product, &intf_class);
  if (fields < 2) return -EINVAL;
  auto* dynid = static_cast<usb_dynid*>(kzalloc(sizeof(usb_dynid), GFP_KERNEL));
  if (!dynid) return -ENOMEM;
  INIT_LIST_HEAD(&dynid->node);
  dynid->id.idVendor = static_cast<u16>(vendor);
  dynid->id.idProduct = static_cast<u16>(product);
  dynid->id.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT;
  if (fields > 2) {
    dynid->id.bInterfaceClass = static_cast<u8>(intf_class);
    dynid->id.match_flags |= USB_DEVICE_ID_MATCH_INT_CLASS;
  }
  spin_lock(&dynids->lock);
  list_add_tail(&dynid->node, &dynids->list);
  spin_unlock(&dynids->lock);
  int retval = driver_attach(driver);
  return retval ? retval : static_cast<long>(count);
}

long usb_show_dynids(usb_dynids* dynids, char* buf) {
  constexpr size_t page = 4096;
  size_t length = 0;
  usb_dynid* dynid;
  spin_lock(&dynids->lock);
  list_for_each_entry(dynid, &dynids->list, node) {
    const usb_device_id& id = dynid->id;
    char line[16];
    int n = id.bInterfaceClass ? snprintf(line, sizeof line, "%04x %04x %02x\n", id.idVendor, id.idProduct,
                                          id.bInterfaceClass)
                               : snprintf(line, sizeof line, "%04x %04x\n", id.idVendor, id.idProduct);
    // A line that does not fit whole ends the page.
    if (length + static_cast<size_t>(n) >= page) break;
    memcpy(buf + length, line, static_cast<size_t>(n));
    length += static_cast<size_t>(n);
  }
  spin_unlock(&dynids->lock);
  buf[length] = '\0';
  return static_cast<long>(length);
}

bool usb_match_dynamic_id(usb_interface* intf, usb_driver* drv, usb_device_id* found) {
  bool matched = false;
  usb_dynid* dynid;
  spin_lock(&drv->dynids.lock);
  list_for_each_entry(dynid, &drv->dynids.list, node) {
    if (usb_match_one_id(intf, &dynid->id)) {
      if (found) *found = dynid->id;
      matched = true;
      break;
    }
  }
  spin_unlock(&drv->dynids.lock);
  return matched;
}

namespace {

long store_new_id(device_driver* driver, const char* buf, size_t count) {
  return usb_store_new_id(&to_usb_driver(driver)->dynids, driver, buf, count);
}

long show_dynids(device_driver* driver, char* buf) { return usb_show_dynids(&to_usb_driver(driver)->dynids, buf); }

long store_remove_id(device_driver* driver, const char* buf, size_t count) {
  usb_dynids* dynids = &to_usb_driver(driver)->dynids;
  u32 vendor, product;
  if (sscanf(buf, "%x %x", &vendor, &product) < 2) return -EINVAL;
  usb_dynid* dynid;
  usb_dynid* next;
  spin_lock(&dynids->lock);
  list_for_each_entry_safe(dynid, next, &dynids->list, node) {
    if (dynid->id.idVendor == vendor && dynid->id.idProduct == product) {
      list_del(&dynid->node);
      kfree(dynid);
      break;
    }
  }
  spin_unlock(&dynids->lock);
  return static_cast<long>(count);
}

const driver_attribute driver_attr_new_id = {{"new_id", 0644}, show_dynids, store_new_id};
const driver_attribute driver_attr_remove_id = {{"remove_id", 0644}, show_dynids, store_remove_id};

bool has_dynid_files(const usb_driver* drv) { return drv->probe && !drv->no_dynamic_id; }

}  // namespace

int usb_create_newid_files(usb_driver* drv) {
  if (!has_dynid_files(drv)) return 0;
  int error = driver_create_file(&drv->drvwrap.driver, &driver_attr_new_id);
  if (error) return error;
  error = driver_create_file(&drv->drvwrap.driver, &driver_attr_remove_id);
  if (error) driver_remove_file(&drv->drvwrap.driver, &driver_attr_new_id);
  return error;
}

void usb_remove_newid_files(usb_driver* drv) {
  if (!has_dynid_files(drv)) return;
  driver_remove_file(&drv->drvwrap.driver, &driver_attr_remove_id);
  driver_remove_file(&drv->drvwrap.driver, &driver_attr_new_id);
}

void usb_free_dynids(usb_driver* drv) {
  usb_dynid* dynid;
  usb_dynid* next;
  spin_lock(&drv->dynids.lock);
  list_for_each_entry_safe(dynid, next, &drv->dynids.list, node) {
    list_del(&dynid->node);
    kfree(dynid);
  }
  spin_unlock(&drv->dynids.lock);
}

}  // namespace zelvo
