// Device attribute files. Until sysfs exists they are kept on the device,
// where readers find them by name.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

int device_create_file(device* dev, device_attribute* attr) {
  if (!dev || !attr) return -EINVAL;
  if (device_find_attribute(dev, attr->attr.name)) return -EEXIST;
  if (dev->nr_attrs == DEVICE_MAX_ATTRS) return -ENOMEM;
  dev->attrs[dev->nr_attrs++] = attr;
  return 0;
}

device_attribute* device_find_attribute(device* dev, const char* name) {
  for (int i = 0; i < dev->nr_attrs; ++i)
    if (!strcmp(dev->attrs[i]->attr.name, name)) return dev->attrs[i];
  return nullptr;
}

}  // namespace zelvo
