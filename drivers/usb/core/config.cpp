// Descriptor parsing: every configuration descriptor set a device offers is
// read, checked and repaired where possible, and turned into configurations,
// interface caches with their altsettings, and endpoints. Nothing outside the
// bytes the device returned is ever read.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

namespace {


const char* plural(int n) { return n == 1 ? "" : "s"; }

// The offset of the first descriptor at or after buffer[0] of type dt1 or
// dt2, or size; *num_skipped counts the descriptors passed over.
u32 find_next_descriptor(const u8* buffer, u32 size, u8 dt1, u8 dt2, int* num_skipped) {
  u32 pos = 0;
  int n = 0;
  while (size - pos >= 2) {
    const u8* h = buffer + pos;
    if (h[1] == dt1 || h[1] == dt2) break;
    if (h[0] < 2 || h[0] > size - pos) {
      pos = size;
      break;
    }
    pos += h[0];
    ++n;
  }
  if (num_skipped) *num_skipped = n;
  return pos < size ? pos : size;
}

u32 interval_fixup(usb_device* dev, usb_endpoint_descriptor* d, int cfgno, int inum, int asnum) {
  int i = 0, j = 0, n = 0;
  switch (usb_endpoint_type(d)) {
    case USB_ENDPOINT_XFER_INT:
      if (dev->speed == USB_SPEED_HIGH || dev->speed == USB_SPEED_SUPER) {
        i = 1;
        j = 16;
        n = d->bInterval ? (32 - __builtin_clz(d->bInterval)) * 8 : 9;
        if (n > 16) n = 16;
      } else {
        i = 1;
        j = 255;
        n = 32;
      }
      break;
    case USB_ENDPOINT_XFER_ISOC:
      i = 1;
      j = 16;
      n = dev->speed == USB_SPEED_HIGH ? 9 : 6;
      break;
    default:
      return 0;
  }
  if (d->bInterval < i || d->bInterval > j) {
    dev_warn(&dev->dev, "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, changing to %d\n",
             cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
    d->bInterval = static_cast<u8>(n);
  }
  return 0;
}

// Parses the endpoint descriptor at buffer; returns the bytes consumed.
u32 usb_parse_endpoint(usb_device* dev, int cfgno, int inum, int asnum, usb_host_interface* ifp, int num_ep,
                       u8* buffer, u32 size) {
  u8 len = buffer[0];
  u32 skip_from = len <= size ? len : size;
  if (len >= USB_DT_ENDPOINT_AUDIO_SIZE || len >= USB_DT_ENDPOINT_SIZE) {
    usb_endpoint_descriptor d{};
    memcpy(&d, buffer, len >= USB_DT_ENDPOINT_AUDIO_SIZE ? USB_DT_ENDPOINT_AUDIO_SIZE : USB_DT_ENDPOINT_SIZE);
    int epnum = d.bEndpointAddress & ~USB_ENDPOINT_DIR_MASK;
    if (epnum == 0 || epnum >= 16) {
      dev_warn(&dev->dev, "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n",
               cfgno, inum, asnum, d.bEndpointAddress);
    } else if (ifp->desc.bNumEndpoints < num_ep) {
      usb_host_endpoint* ep = &ifp->endpoint[ifp->desc.bNumEndpoints++];
      ep->desc = d;
      INIT_LIST_HEAD(&ep->urb_list);
      interval_fixup(dev, &ep->desc, cfgno, inum, asnum);
      if (dev->speed == USB_SPEED_LOW && usb_endpoint_xfer_bulk(&ep->desc)) {
        dev_warn(&dev->dev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
                 cfgno, inum, asnum, d.bEndpointAddress);
        ep->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
        ep->desc.bInterval = 1;
        if ((ep->desc.wMaxPacketSize & 0x7ff) > 8) ep->desc.wMaxPacketSize = 8;
      }
      if (dev->speed == USB_SPEED_HIGH && usb_endpoint_xfer_bulk(&ep->desc) && (ep->desc.wMaxPacketSize & 0x7ff) != 512)
        dev_warn(&dev->dev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
                 cfgno, inum, asnum, d.bEndpointAddress, ep->desc.wMaxPacketSize & 0x7ff);
      u32 extra = find_next_descriptor(buffer + skip_from, size - skip_from, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
      ep->extra = buffer + skip_from;
      ep->extralen = static_cast<s32>(extra);
      return skip_from + extra;
    }
  } else {
    dev_warn(&dev->dev, "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
             cfgno, inum, asnum, len);
  }
  return skip_from + find_next_descriptor(buffer + skip_from, size - skip_from, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
}

u32 usb_parse_interface(usb_device* dev, int cfgno, usb_host_config* config, u8* buffer, u32 size,
                        const u8* inums, const u8* nalts, int* err) {
  *err = 0;
  auto* d = reinterpret_cast<usb_interface_descriptor*>(buffer);
  u32 len = d->bLength <= size ? d->bLength : size;
  auto skip = [&] { return len + find_next_descriptor(buffer + len, size - len, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr); };
  if (d->bLength < USB_DT_INTERFACE_SIZE) return skip();
  int inum = d->bInterfaceNumber;
  usb_interface_cache* intfc = nullptr;
  int i;
  for (i = 0; i < config->desc.bNumInterfaces; ++i)
    if (inums[i] == inum) {
      intfc = config->intf_cache[i];
      break;
    }
  if (!intfc || intfc->num_altsetting >= nalts[i]) return skip();
  int asnum = d->bAlternateSetting;
  for (u32 k = 0; k < intfc->num_altsetting; ++k)
    if (intfc->altsetting[k].desc.bAlternateSetting == asnum) {
      dev_warn(&dev->dev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno, inum, asnum);
      return skip();
    }
  usb_host_interface* alt = &intfc->altsetting[intfc->num_altsetting++];
  memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);
  u32 pos = len;
  u32 extra = find_next_descriptor(buffer + pos, size - pos, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
  alt->extra = buffer + pos;
  alt->extralen = static_cast<s32>(extra);
  pos += extra;
  int num_ep_orig = alt->desc.bNumEndpoints, num_ep = num_ep_orig;
  alt->desc.bNumEndpoints = 0;
  if (num_ep > USB_MAXENDPOINTS) {
    dev_warn(&dev->dev, "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
             cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
    num_ep = USB_MAXENDPOINTS;
  }
  if (num_ep > 0) {
    alt->endpoint = static_cast<usb_host_endpoint*>(kzalloc(static_cast<u32>(num_ep) * sizeof(usb_host_endpoint), GFP_KERNEL));
    if (!alt->endpoint) {
      *err = -ENOMEM;
      return pos;
    }
  }
  int n = 0;
  while (size - pos >= 2 && buffer[pos + 1] != USB_DT_INTERFACE) {
    pos += usb_parse_endpoint(dev, cfgno, inum, asnum, alt, num_ep, buffer + pos, size - pos);
    ++n;
  }
  if (n != num_ep_orig)
    dev_warn(&dev->dev,
             "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the interface descriptor's value: %d\n",
             cfgno, inum, asnum, n, plural(n), num_ep_orig);
  return pos;
}

}  // namespace

void usb_release_interface_cache(kref* ref) {
  usb_interface_cache* intfc = container_of(ref, usb_interface_cache, ref);
  for (u32 j = 0; j < intfc->num_altsetting; ++j) {
    kfree(intfc->altsetting[j].endpoint);
    kfree(intfc->altsetting[j].string);
  }
  kfree(intfc);
}

int usb_parse_configuration(usb_device* ddev, int cfgidx, usb_host_config* config, u8* buffer, int size0) {
  device* ddevice = &ddev->dev;
  u32 size = static_cast<u32>(size0);
  memset(&config->desc, 0, sizeof config->desc);
  memcpy(&config->desc, buffer, size < USB_DT_CONFIG_SIZE ? size : USB_DT_CONFIG_SIZE);
  if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
      size < USB_DT_CONFIG_SIZE) {
    dev_err(ddevice, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
            config->desc.bDescriptorType, config->desc.bLength);
    return -EINVAL;
  }
  int cfgno = config->desc.bConfigurationValue;
  u32 hdr = config->desc.bLength <= size ? config->desc.bLength : size;
  buffer += hdr;
  size -= hdr;
  int nintf = config->desc.bNumInterfaces, nintf_orig = nintf;
  if (nintf > USB_MAXINTERFACES) {
    dev_warn(ddevice, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf, USB_MAXINTERFACES);
    nintf = USB_MAXINTERFACES;
  }
  u8 inums[USB_MAXINTERFACES] = {}, nalts[USB_MAXINTERFACES] = {};
  int n = 0, iad_num = 0;
  u8* buffer2 = buffer;
  u32 size2 = size;
  while (size2 > 0) {
    if (size2 < 2) {
      dev_warn(ddevice, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2, plural(static_cast<int>(size2)));
      break;
    }
    u8 len = buffer2[0], type = buffer2[1];
    if (len < 2 || len > size2) {
      dev_warn(ddevice, "config %d has an invalid descriptor of length %d, skipping remainder of the config\n", cfgno, len);
      break;
    }
    if (type == USB_DT_INTERFACE) {
      if (len < USB_DT_INTERFACE_SIZE) {
        dev_warn(ddevice, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno, len);
      } else if ((ddev->quirks & QUIRK_HONOR_BNUMINTERFACES) && n >= nintf_orig) {
        // Interfaces the device lists beyond those it declares are ignored.
        dev_warn(ddevice, "config %d has more interface descriptors, than it declares in bNumInterfaces, ignoring interface number: %d\n",
                 cfgno, buffer2[2]);
      } else {
        int inum = buffer2[2];
        if (inum >= nintf_orig)
          dev_warn(ddevice, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum, nintf_orig - 1);
        int i;
        for (i = 0; i < n; ++i)
          if (inums[i] == inum) break;
        if (i < n) {
          if (nalts[i] < 255) ++nalts[i];
        } else if (n < USB_MAXINTERFACES) {
          inums[n] = static_cast<u8>(inum);
          nalts[n] = 1;
          ++n;
        }
      }
    } else if (type == USB_DT_INTERFACE_ASSOCIATION) {
      // One shorter than its fields is not kept: the interface's files
      // would read past it.
      if (iad_num == USB_MAXIADS)
        dev_warn(ddevice, "found more Interface Association Descriptors than allocated for in configuration %d\n", cfgno);
      else if (len >= sizeof(usb_interface_assoc_descriptor))
        config->intf_assoc[iad_num++] = reinterpret_cast<usb_interface_assoc_descriptor*>(buffer2);
    } else if (type == USB_DT_DEVICE || type == USB_DT_CONFIG) {
      dev_warn(ddevice, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno, type);
    }
    buffer2 += len;
    size2 -= len;
  }
  size = static_cast<u32>(buffer2 - buffer);
  config->desc.wTotalLength = static_cast<u16>(buffer2 - buffer + USB_DT_CONFIG_SIZE);
  if (n != nintf)
    dev_warn(ddevice, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n, plural(n),
             nintf_orig);
  else if (n == 0)
    dev_warn(ddevice, "config %d has no interfaces?\n", cfgno);
  config->desc.bNumInterfaces = static_cast<u8>(n);
  for (int i = 0; i < n; ++i) {
    int j;
    for (j = 0; j < n; ++j)
      if (inums[j] == i) break;
    if (j >= n) dev_warn(ddevice, "config %d has no interface number %d\n", cfgno, i);
  }
  for (int i = 0; i < n; ++i) {
    int j = nalts[i];
    if (j > USB_MAXALTSETTING) {
      dev_warn(ddevice, "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n", cfgno,
               inums[i], j, USB_MAXALTSETTING);
      nalts[i] = static_cast<u8>(j = USB_MAXALTSETTING);
    }
    auto* intfc = static_cast<usb_interface_cache*>(
        kzalloc(sizeof(usb_interface_cache) + static_cast<u32>(j) * sizeof(usb_host_interface), GFP_KERNEL));
    config->intf_cache[i] = intfc;
    if (!intfc) return -ENOMEM;
    kref_init(&intfc->ref);
  }
  u32 extra = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
  config->extra = buffer;
  config->extralen = static_cast<s32>(extra);
  buffer += extra;
  size -= extra;
  while (size > 0) {
    int err;
    u32 used = usb_parse_interface(ddev, cfgno, config, buffer, size, inums, nalts, &err);
    if (err) return err;
    if (used == 0 || used > size) break;
    buffer += used;
    size -= used;
  }
  for (int i = 0; i < n; ++i) {
    usb_interface_cache* intfc = config->intf_cache[i];
    for (u32 j = 0; j < nalts[i]; ++j) {
      u32 k;
      for (k = 0; k < intfc->num_altsetting; ++k)
        if (intfc->altsetting[k].desc.bAlternateSetting == j) break;
      if (k >= intfc->num_altsetting)
        dev_warn(ddevice, "config %d interface %d has no altsetting %d\n", cfgno, inums[i], j);
    }
  }
  return 0;
}

void usb_destroy_configuration(usb_device* dev) {
  if (!dev->config) return;
  if (dev->rawdescriptors) {
    for (int i = 0; i < dev->descriptor.bNumConfigurations; ++i) kfree(dev->rawdescriptors[i]);
    kfree(dev->rawdescriptors);
    dev->rawdescriptors = nullptr;
  }
  for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
    usb_host_config* cf = &dev->config[c];
    kfree(cf->string);
    for (int i = 0; i < cf->desc.bNumInterfaces; ++i)
      if (cf->intf_cache[i]) kref_put(&cf->intf_cache[i]->ref, usb_release_interface_cache);
  }
  kfree(dev->config);
  dev->config = nullptr;
}

int usb_get_configuration(usb_device* dev) {
  device* ddev = &dev->dev;
  int ncfg = dev->descriptor.bNumConfigurations;
  if (!dev->authorized) {
    dev->descriptor.bNumConfigurations = 0;
    return 0;
  }
  if (ncfg > USB_MAXCONFIG) {
    dev_warn(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
    dev->descriptor.bNumConfigurations = static_cast<u8>(ncfg = USB_MAXCONFIG);
  }
  if (ncfg < 1) {
    dev_err(ddev, "no configurations\n");
    return -EINVAL;
  }
  dev->config = static_cast<usb_host_config*>(kzalloc(static_cast<u32>(ncfg) * sizeof(usb_host_config), GFP_KERNEL));
  dev->rawdescriptors = static_cast<char**>(kzalloc(static_cast<u32>(ncfg) * sizeof(char*), GFP_KERNEL));
  auto* desc = static_cast<u8*>(kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL));
  int result = 0;
  int cfgno = 0;
  if (!dev->config || !dev->rawdescriptors || !desc) {
    result = -ENOMEM;
    goto out;
  }
  for (; cfgno < ncfg; ++cfgno) {
    result = usb_get_descriptor(dev, USB_DT_CONFIG, static_cast<u8>(cfgno), desc, USB_DT_CONFIG_SIZE);
    if (result < 0) {
      dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
      if (result != -EPIPE) goto out;
      dev_err(ddev, "chopping to %d config(s)\n", cfgno);
      result = 0;
      break;
    } else if (result < 4) {
      dev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, USB_DT_CONFIG_SIZE, result);
      result = -EINVAL;
      goto out;
    }
    u32 length = usb_le16(desc + 2);
    if (length < USB_DT_CONFIG_SIZE) length = USB_DT_CONFIG_SIZE;
    auto* bigbuffer = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
    if (!bigbuffer) {
      result = -ENOMEM;
      goto out;
    }
    result = usb_get_descriptor(dev, USB_DT_CONFIG, static_cast<u8>(cfgno), bigbuffer, static_cast<int>(length));
    if (result < 0) {
      dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
      kfree(bigbuffer);
      goto out;
    }
    if (static_cast<u32>(result) < length) {
      dev_warn(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length, result);
      length = static_cast<u32>(result);
    }
    dev->rawdescriptors[cfgno] = reinterpret_cast<char*>(bigbuffer);
    result = usb_parse_configuration(dev, cfgno, &dev->config[cfgno], bigbuffer, static_cast<int>(length));
    if (result < 0) {
      ++cfgno;
      goto out;
    }
  }
  result = 0;
out:
  kfree(desc);
  dev->descriptor.bNumConfigurations = static_cast<u8>(cfgno);
  if (result == -ENOMEM) dev_err(ddev, "out of memory\n");
  return result;
}

}  // namespace zelvo
