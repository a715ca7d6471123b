// Device messages: the driver and device names before the text, and a log
// dictionary naming the subsystem and the device for log readers.
#include <zelvo/device.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

const char* dev_driver_string(const device* dev) {
  device_driver* drv = dev->driver;
  if (drv && drv->name) return drv->name;
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return "";
}

namespace {

constexpr size_t DICT_SIZE = 128;

// "SUBSYSTEM=..." NUL "DEVICE=..."; a second entry that does not fit is
// left out.
size_t create_syslog_header(const device* dev, char* hdr, size_t hdrlen) {
  const char* subsys;
  if (dev->class_)
    subsys = dev->class_->name;
  else if (dev->bus)
    subsys = dev->bus->name;
  else
    return 0;
  size_t pos = static_cast<size_t>(scnprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys));
  if (pos + 1 >= hdrlen) return pos;
  size_t room = hdrlen - pos - 1;
  int n;
  if (MAJOR(dev->devt)) {
    char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
    n = snprintf(hdr + pos + 1, room, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
  } else {
    n = snprintf(hdr + pos + 1, room, "DEVICE=+%s:%s", subsys, dev_name(dev));
  }
  if (n < 0 || static_cast<size_t>(n) >= room) return pos;
  return pos + 1 + static_cast<size_t>(n);
}

int level_of(const char* level) {
  if (level[0] == KERN_SOH[0] && level[1] >= '0' && level[1] <= '7') return level[1] - '0';
  return -1;
}

int emit(const char* level, const device* dev, const char* fmt, va_list* args) {
  nested_format text{fmt, args};
  if (!dev) return printk("%s(NULL device *): %pV", level, &text);
  return dev_printk_emit(level_of(level), dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &text);
}

}  // namespace

int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args) {
  char hdr[DICT_SIZE];
  size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;
  return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = dev_vprintk_emit(level, dev, fmt, args);
  va_end(args);
  return n;
}

int dev_printk(const char* level, const device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = emit(level, dev, fmt, &args);
  va_end(args);
  return n;
}

#define DEFINE_DEV_LEVEL(func, kern_level)                   \
  int func(const device* dev, const char* fmt, ...) {       \
    va_list args;                                            \
    va_start(args, fmt);                                     \
    int n = emit(kern_level, dev, fmt, &args);               \
    va_end(args);                                            \
    return n;                                                \
  }

DEFINE_DEV_LEVEL(dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

}  // namespace zelvo
