// The text listing of every bus and device: one block of lines per device
// (topology, bandwidth of a root hub, descriptors, strings, configurations,
// associations, interfaces and endpoints), walked from each registered root
// hub down its ports. The file operations are kept ready for a file; no file
// carries them.
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

constexpr u32 MAX_TOPO_LEVEL = 6;
constexpr u32 DUMP_AREA = 2 * PAGE_SIZE;
// Room kept at the end of the work area for one more line.
constexpr u32 DUMP_SLACK = 256;

// Connects and disconnects, two per event; a file remembers the count it
// last saw in its private data, so one that never looked sees a change.
u32 conn_disc_count = 1;
waitqueue_head device_event_wait;

// Appends one formatted line while the work area has room for it.
struct dump_text {
  char* buf;
  u32 len = 0;
  bool full() const { return len > DUMP_AREA - DUMP_SLACK; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (full()) return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf + len, DUMP_AREA - len, fmt, args);
    va_end(args);
    if (n > 0) len += static_cast<u32>(n) < DUMP_AREA - len ? static_cast<u32>(n) : DUMP_AREA - len - 1;
  }
  // Ends the text with the truncation mark, cutting the last line if it
  // ran into the mark's room.
  void mark_truncated() {
    static const char mark[] = "(truncated)\n";
    if (len > DUMP_AREA - sizeof mark) len = DUMP_AREA - sizeof mark;
    memcpy(buf + len, mark, sizeof mark);
    len += sizeof mark - 1;
  }
};

const char* class_decode(u8 cls) {
  switch (cls) {
    case 0x00: return ">ifc";
    case 0x01: return "audio";
    case 0x02: return "comm.";
    case 0x03: return "HID";
    case 0x05: return "PID";
    case 0x06: return "still";
    case 0x07: return "print";
    case 0x08: return "stor.";
    case 0x09: return "hub";
    case 0x0a: return "data";
    case 0x0b: return "scard";
    case 0x0d: return "c-sec";
    case 0x0e: return "video";
    case 0xe0: return "wlcon";
    case 0xef: return "misc";
    case 0xfe: return "app.";
    case 0xff: return "vend.";
    default: return "unk.";
  }
}

const char* speed_text(usb_device_speed speed) {
  switch (speed) {
    case USB_SPEED_LOW: return "1.5";
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL: return "12";
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS: return "480";
    case USB_SPEED_SUPER: return "5000";
    default: return "??";
  }
}

bool speed_is_high_or_super(usb_device_speed speed) { return speed == USB_SPEED_HIGH || speed >= USB_SPEED_SUPER; }

void dump_endpoint(dump_text& t, const usb_device* udev, const usb_endpoint_descriptor* d) {
  static const char* const types[] = {"Ctrl", "Isoc", "Bulk", "Int."};
  u32 type = usb_endpoint_type(d);
  bool fast = speed_is_high_or_super(udev->speed);
  u32 exponent = d->bInterval ? d->bInterval - 1u : 0u;
  u32 interval = 0;
  switch (type) {
    case USB_ENDPOINT_XFER_CONTROL: interval = udev->speed == USB_SPEED_HIGH ? d->bInterval : 0; break;
    case USB_ENDPOINT_XFER_ISOC: interval = 1u << (exponent > 15 ? 15 : exponent); break;
    case USB_ENDPOINT_XFER_BULK:
      interval = udev->speed == USB_SPEED_HIGH && !usb_endpoint_dir_in(d) ? d->bInterval : 0;
      break;
    default: interval = fast ? 1u << (exponent > 15 ? 15 : exponent) : d->bInterval; break;
  }
  interval *= fast ? 125 : 1000;  // microseconds
  char unit = 'u';
  if (interval % 1000 == 0) {
    unit = 'm';
    interval /= 1000;
  }
  u32 maxp = usb_endpoint_maxp(d) & 0x07ffu;
  u32 mult = (usb_endpoint_maxp(d) >> 11) & 3u;
  if (udev->speed == USB_SPEED_HIGH && (mult == 1 || mult == 2)) maxp *= 1 + mult;
  char dir = type == USB_ENDPOINT_XFER_CONTROL ? 'B' : usb_endpoint_dir_in(d) ? 'I' : 'O';
  t.add("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4u Ivl=%u%cs\n", d->bEndpointAddress, dir, d->bmAttributes, types[type],
        maxp, interval, unit);
}

void dump_altsetting(dump_text& t, const usb_device* udev, const usb_interface* intf, const usb_host_interface* alt,
                     bool active) {
  const usb_interface_descriptor& d = alt->desc;
  const char* driver = "";
  if (active) driver = intf && intf->dev.driver ? intf->dev.driver->name : "(none)";
  bool current = active && intf && intf->cur_altsetting == alt;
  t.add("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n", current ? '*' : ' ',
        d.bInterfaceNumber, d.bAlternateSetting, d.bNumEndpoints, d.bInterfaceClass, class_decode(d.bInterfaceClass),
        d.bInterfaceSubClass, d.bInterfaceProtocol, driver);
  for (u32 i = 0; i < d.bNumEndpoints && !t.full(); ++i) dump_endpoint(t, udev, &alt->endpoint[i].desc);
}

void dump_config(dump_text& t, const usb_device* udev, const usb_host_config* config, bool active) {
  if (!config) {
    t.add("(null Cfg. desc.)\n");
    return;
  }
  const usb_config_descriptor& d = config->desc;
  u32 power = d.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8u : 2u);
  t.add("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3umA\n", active ? '*' : ' ', d.bNumInterfaces,
        d.bConfigurationValue, d.bmAttributes, power);
  for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; ++i) {
    const usb_interface_assoc_descriptor* a = config->intf_assoc[i];
    t.add("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", a->bFirstInterface, a->bInterfaceCount,
          a->bFunctionClass, class_decode(a->bFunctionClass), a->bFunctionSubClass, a->bFunctionProtocol);
  }
  for (u32 i = 0; i < d.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
    const usb_interface_cache* cache = config->intf_cache[i];
    if (!cache) continue;
    const usb_interface* intf = active ? config->interface[i] : nullptr;
    u32 alts = intf ? intf->num_altsetting : cache->num_altsetting;
    for (u32 a = 0; a < alts && !t.full(); ++a) {
      // The interface's own altsettings when active, so that the current
      // one can be told by address.
      const usb_host_interface* alt = intf ? &intf->altsetting[a] : &cache->altsetting[a];
      dump_altsetting(t, udev, intf, alt, active);
    }
  }
}

void dump_device_text(dump_text& t, const usb_device* udev, const usb_bus* bus, u32 level, u32 port, u32 count) {
  u32 parent = level && udev->parent ? static_cast<u32>(udev->parent->devnum) : 0;
  t.add("\nT:  Bus=%2.2d Lev=%2.2u Prnt=%2.2u Port=%2.2u Cnt=%2.2u Dev#=%3d Spd=%-4s MxCh=%2d\n", bus->busnum, level,
        parent, port, count, udev->devnum, speed_text(udev->speed), udev->maxchild);
  if (level == 0) {
    int max = speed_is_high_or_super(udev->speed) ? 800 : 900;
    int alloc = bus->bandwidth_allocated;
    t.add("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", alloc, max, (100 * alloc + max / 2) / max,
          bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
  }
  const usb_device_descriptor& d = udev->descriptor;
  t.add("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", d.bcdUSB >> 8, d.bcdUSB & 0xff,
        d.bDeviceClass, class_decode(d.bDeviceClass), d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0,
        d.bNumConfigurations);
  t.add("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", d.idVendor, d.idProduct, d.bcdDevice >> 8, d.bcdDevice & 0xff);
  if (udev->manufacturer) t.add("S:  Manufacturer=%.100s\n", udev->manufacturer);
  if (udev->product) t.add("S:  Product=%.100s\n", udev->product);
  if (udev->serial) t.add("S:  SerialNumber=%.100s\n", udev->serial);
  for (u32 i = 0; udev->config && i < d.bNumConfigurations && !t.full(); ++i)
    dump_config(t, udev, &udev->config[i], &udev->config[i] == udev->actconfig);
  if (t.full()) t.mark_truncated();
}

}  // namespace

ssize_t usb_device_dump(u32* buffer, size_t* nbytes, s64* skip_bytes, s64* file_offset, usb_device* usbdev,
                        usb_bus* bus, u32 level, u32 port, u32 count) {
  if (level > MAX_TOPO_LEVEL) return 0;
  dump_text t{static_cast<char*>(kmalloc(DUMP_AREA, GFP_NOIO))};
  if (!t.buf) return -ENOMEM;
  t.buf[0] = 0;
  dump_device_text(t, usbdev, bus, level, port, count);
  ssize_t total_written = 0;
  if (*skip_bytes >= t.len) {
    *skip_bytes -= t.len;
  } else {
    u32 from = static_cast<u32>(*skip_bytes);
    u32 length = t.len - from;
    if (length > *nbytes) length = static_cast<u32>(*nbytes);
    if (copy_to_user(*buffer, t.buf + from, length)) {
      kfree(t.buf);
      return -EFAULT;
    }
    *nbytes -= length;
    *file_offset += length;
    *buffer += length;
    total_written += length;
    *skip_bytes = 0;
  }
  kfree(t.buf);
  // The children in port order, one level down, counted from 1 under
  // this parent.
  u32 children = 0;
  for (int port1 = 1; port1 <= usbdev->maxchild; ++port1) {
    usb_device* child = usb_hub_find_child(usbdev, port1);
    if (!child) continue;
    usb_lock_device(child);
    ssize_t ret = usb_device_dump(buffer, nbytes, skip_bytes, file_offset, child, bus, level + 1,
                                  static_cast<u32>(port1 - 1), ++children);
    usb_unlock_device(child);
    // A child that fails ends the walk with what was written so far, so
    // that the count returned is never made smaller by an error code.
    if (ret < 0) return total_written;
    total_written += ret;
  }
  return total_written;
}

ssize_t usb_device_read(file*, u32 buf, size_t nbytes, s64* ppos) {
  if (*ppos < 0) return -EINVAL;
  if (nbytes == 0) return 0;
  if (!access_ok(buf, static_cast<u32>(nbytes))) return -EFAULT;
  s64 skip_bytes = *ppos;
  ssize_t total_written = 0;
  mutex_lock(&usb_bus_list_lock);
  usb_bus* bus;
  list_for_each_entry(bus, &usb_bus_list, bus_list) {
    if (!bus->root_hub || !bus_to_hcd(bus)->rh_registered) continue;
    usb_lock_device(bus->root_hub);
    ssize_t ret = usb_device_dump(&buf, &nbytes, &skip_bytes, ppos, bus->root_hub, bus, 0, 0, 0);
    usb_unlock_device(bus->root_hub);
    if (ret < 0) {
      mutex_unlock(&usb_bus_list_lock);
      return ret;
    }
    total_written += ret;
  }
  mutex_unlock(&usb_bus_list_lock);
  return total_written;
}

s64 usb_device_lseek(file* f, s64 offset, int whence) {
  inode* ino = f->f_path.dentry->d_inode;
  mutex_lock(&ino->i_mutex);
  s64 ret;
  switch (whence) {
    case 0: ret = f->f_pos = offset; break;
    case 1: ret = f->f_pos += offset; break;
    default: ret = -EINVAL; break;
  }
  mutex_unlock(&ino->i_mutex);
  return ret;
}

u32 usb_device_poll(file* f, poll_table* wait) {
  poll_wait(f, &device_event_wait, wait);
  u32 seen = __atomic_load_n(&conn_disc_count, __ATOMIC_ACQUIRE);
  if (reinterpret_cast<uintptr_t>(f->private_data) == seen) return 0;
  f->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(seen));
  return POLLIN | POLLRDNORM;
}

void usbfs_conn_disc_event() {
  __atomic_add_fetch(&conn_disc_count, 2, __ATOMIC_ACQ_REL);
  wake_up(&device_event_wait);
}

void usb_devices_init() { init_waitqueue_head(&device_event_wait); }

const file_operations usbfs_devices_fops = {
    .owner = nullptr,
    .llseek = usb_device_lseek,
    .read = usb_device_read,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = usb_device_poll,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = nullptr,
    .aio_fsync = nullptr,
    .fasync = nullptr,
};

}  // namespace zelvo
