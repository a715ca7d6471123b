// Misc devices: small drivers that need one device node each share
// character major 10. A driver fills a miscdevice record (usually static)
// and registers it; the misc core gives it a minor, makes its device in the
// "misc" class and hands opens of that minor to the driver's operations.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
struct file;
struct file_operations;
struct inode;

inline constexpr u32 MISC_MAJOR = 10;
// Asks for a dynamic minor; replaced by the minor handed out (63 down to 0).
inline constexpr int MISC_DYNAMIC_MINOR = 255;

struct miscdevice {
  int minor;
  const char* name;
  const file_operations* fops;
  list_head list;  // empty (self-pointing) while unregistered
  device* parent;
  device* dev;  // the device in the "misc" class, or the error of making it
  const char* nodename;  // node path under /dev when it differs from name
  u16 mode;              // node mode; 0 keeps the default
};

// 0, -EBUSY when no dynamic minor is free or the fixed minor is taken, or
// the error of creating the device.
int misc_register(miscdevice* misc);
// 0, or -EINVAL (with a warning) for a record that is not registered.
int misc_deregister(miscdevice* misc);

// The open operation of major 10.
int misc_open(inode* inode, file* file);

// Brings up /proc/misc, the "misc" class and major 10 (start-up, level 4).
int misc_init();

}  // namespace zelvo
