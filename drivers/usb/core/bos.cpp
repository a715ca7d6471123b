// The Binary Object Store of USB 2.01 and later devices: the header, then
// the whole set, whose device capabilities (USB 2.0 extension, SuperSpeed,
// container id) are found in place. Whatever the device claims, nothing is
// read beyond the bytes it returned.
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/usb.h>

namespace zelvo {

namespace {

constexpr u32 USB_DT_BOS_SIZE = sizeof(usb_bos_descriptor);

// A capability is kept only when it holds all the fields its record has,
// so that readers of the record stay inside the set.
template <typename Cap> Cap* whole_capability(u8* at, u8 length) {
  return length >= sizeof(Cap) ? reinterpret_cast<Cap*>(at) : nullptr;
}

}  // namespace

void usb_parse_bos_capabilities(usb_device* dev, usb_host_bos* bos, u32 total) {
  u8* buffer = reinterpret_cast<u8*>(bos->desc);
  u32 offset = bos->desc->bLength;
  int numcaps = bos->desc->bNumDeviceCaps;
  for (int i = 0; i < numcaps && offset < total; ++i) {
    u32 left = total - offset;
    auto* cap = reinterpret_cast<usb_dev_cap_header*>(buffer + offset);
    // Fewer bytes than a capability header, or a length that would not
    // move on, ends the walk as a length running past the set does.
    if (left < sizeof(usb_dev_cap_header) || cap->bLength < sizeof(usb_dev_cap_header) || cap->bLength > left) break;
    if (cap->bDescriptorType != USB_DT_DEVICE_CAPABILITY) {
      dev_warn(&dev->dev, "descriptor type invalid, skip\n");
    } else {
      u8* at = buffer + offset;
      switch (cap->bDevCapabilityType) {
        case USB_CAP_TYPE_EXT: bos->ext_cap = whole_capability<usb_ext_cap_descriptor>(at, cap->bLength); break;
        case USB_SS_CAP_TYPE: bos->ss_cap = whole_capability<usb_ss_cap_descriptor>(at, cap->bLength); break;
        case CONTAINER_ID_TYPE:
          bos->ss_id = whole_capability<usb_ss_container_id_descriptor>(at, cap->bLength);
          break;
        default: break;
      }
    }
    offset += cap->bLength;
  }
}

int usb_get_bos_descriptor(usb_device* dev) {
  auto* header = static_cast<usb_bos_descriptor*>(kzalloc(USB_DT_BOS_SIZE, GFP_NOIO));
  if (!header) return -ENOMEM;
  int ret = usb_get_descriptor(dev, USB_DT_BOS, 0, header, USB_DT_BOS_SIZE);
  if (ret < static_cast<int>(USB_DT_BOS_SIZE)) {
    dev_err(&dev->dev, "unable to get BOS descriptor\n");
    kfree(header);
    return ret >= 0 ? -ENOMSG : ret;
  }
  u32 total = header->wTotalLength;
  u8 length = header->bLength;
  kfree(header);
  if (total < length) return -EINVAL;
  auto* bos = static_cast<usb_host_bos*>(kzalloc(sizeof(usb_host_bos), GFP_NOIO));
  // The set is read whole; the header's own fields must be there too.
  u32 room = total < USB_DT_BOS_SIZE ? USB_DT_BOS_SIZE : total;
  auto* buffer = static_cast<u8*>(kzalloc(room, GFP_NOIO));
  if (!bos || !buffer) {
    kfree(bos);
    kfree(buffer);
    return -ENOMEM;
  }
  ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buffer, static_cast<int>(total));
  if (ret < static_cast<int>(total)) {
    dev_err(&dev->dev, "unable to get BOS descriptor set\n");
    kfree(bos);
    kfree(buffer);
    return ret >= 0 ? -ENOMSG : ret;
  }
  bos->desc = reinterpret_cast<usb_bos_descriptor*>(buffer);
  usb_parse_bos_capabilities(dev, bos, total);
  dev->bos = bos;
  return 0;
}

void usb_release_bos_descriptor(usb_device* dev) {
  if (!dev->bos) return;
  kfree(dev->bos->desc);
  kfree(dev->bos);
  dev->bos = nullptr;
}

bool usb_device_supports_ltm(const usb_device* udev) {
  if (udev->speed != USB_SPEED_SUPER || !udev->bos || !udev->bos->ss_cap) return false;
  return udev->bos->ss_cap->bmAttributes & USB_LTM_SUPPORT;
}

}  // namespace zelvo
