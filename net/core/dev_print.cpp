// Messages about a network device: prefixed with its parent's driver and
// name when it has a parent, else with its own name.
#include <zelvo/device.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

const char* netdev_name(const net_device* dev) {
  return dev->reg_state == NETREG_REGISTERED ? dev->name : "(unregistered net_device)";
}

int level_digit(const char* level) {
  return level[0] == KERN_SOH[0] && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;
}

int emit(const char* level, const net_device* dev, const char* fmt, va_list* args) {
  nested_format text{fmt, args};
  if (!dev) return printk("%s(NULL net_device): %pV", level, &text);
  if (const device* parent = dev->dev.parent)
    return dev_printk_emit(level_digit(level), parent, "%s %s %s: %pV", dev_driver_string(parent), dev_name(parent),
                           netdev_name(dev), &text);
  return printk("%s%s: %pV", level, netdev_name(dev), &text);
}

}  // namespace

const char* netdev_drivername(const net_device* dev) {
  const device* parent = dev->dev.parent;
  return parent && parent->driver && parent->driver->name ? parent->driver->name : "";
}

int netdev_printk(const char* level, const net_device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = emit(level, dev, fmt, &args);
  va_end(args);
  return n;
}

#define DEFINE_NETDEV_LEVEL(func, kern_level)                  \
  int func(const net_device* dev, const char* fmt, ...) {     \
    va_list args;                                              \
    va_start(args, fmt);                                       \
    int n = emit(kern_level, dev, fmt, &args);                 \
    va_end(args);                                              \
    return n;                                                  \
  }

DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

}  // namespace zelvo
