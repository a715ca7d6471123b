// The hardware random-number core: a list of registered generators, one of
// them current, serving reads of the misc device "hw_random" (/dev/hwrng)
// through a small buffer; "rng_current" and "rng_available" on that device
// show and choose the current generator.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/hw_random.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/miscdevice.h>
#include <zelvo/mutex.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

constexpr u32 RNG_BUFFER_SIZE = 32;

list_head rng_list = {&rng_list, &rng_list};
mutex rng_mutex;
hwrng* current_rng;
u8* rng_buffer;
u32 data_avail;

int hwrng_init(hwrng* rng) { return rng->init ? rng->init(rng) : 0; }
void hwrng_cleanup(hwrng* rng) {
  if (rng && rng->cleanup) rng->cleanup(rng);
}

// One fetch from the current generator: the bytes stored, or an error.
int rng_get_data(hwrng* rng, u8* buffer, size_t size, int wait) {
  if (rng->read) return rng->read(rng, buffer, size, wait);
  bool present = rng->data_present ? rng->data_present(rng, wait) : true;
  if (!present) return 0;
  return rng->data_read(rng, reinterpret_cast<u32*>(buffer));
}

int rng_dev_open(inode*, file* filp) {
  if (!(filp->f_mode & FM_READ)) return -EINVAL;
  if (filp->f_mode & FM_WRITE) return -EINVAL;
  return 0;
}

ssize_t rng_dev_read(file* filp, u32 buf, size_t size, s64*) {
  ssize_t ret = 0;
  while (size) {
    if (mutex_lock_interruptible(&rng_mutex)) return ret ? ret : -ERESTARTSYS;
    if (!current_rng) {
      mutex_unlock(&rng_mutex);
      return ret ? ret : -ENODEV;
    }
    if (!data_avail) {
      int bytes = rng_get_data(current_rng, rng_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
      if (bytes < 0) {
        mutex_unlock(&rng_mutex);
        return ret ? ret : bytes;
      }
      data_avail = static_cast<u32>(bytes);
    }
    if (!data_avail) {
      if (filp->f_flags & O_NONBLOCK) {
        mutex_unlock(&rng_mutex);
        return ret ? ret : -EAGAIN;
      }
    } else {
      u32 len = data_avail < size ? data_avail : static_cast<u32>(size);
      data_avail -= len;
      if (copy_to_user(buf + static_cast<u32>(ret), rng_buffer + data_avail, len)) {
        mutex_unlock(&rng_mutex);
        return ret ? ret : -EFAULT;
      }
      size -= len;
      ret += len;
    }
    mutex_unlock(&rng_mutex);
    if (need_resched()) schedule_timeout_interruptible(1);
    if (signal_pending(get_current())) return ret ? ret : -ERESTARTSYS;
  }
  return ret;
}

const file_operations rng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

miscdevice rng_miscdev = {
    .minor = RNG_MISCDEV_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .nodename = "hwrng",
    .mode = 0,
};

long hwrng_attr_current_store(device*, device_attribute*, const char* buf, size_t len) {
  if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
  long err = -ENODEV;
  hwrng* rng;
  list_for_each_entry(rng, &rng_list, list) {
    if (strlen(rng->name) != len || memcmp(rng->name, buf, len)) continue;
    err = 0;
    if (rng != current_rng) {
      err = hwrng_init(rng);
      if (err) break;
      hwrng_cleanup(current_rng);
      current_rng = rng;
    }
    break;
  }
  mutex_unlock(&rng_mutex);
  return err ? err : static_cast<long>(len);
}

long hwrng_attr_current_show(device*, device_attribute*, char* buf) {
  if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
  long ret = snprintf(buf, PAGE_SIZE, "%s\n", current_rng ? current_rng->name : "none");
  mutex_unlock(&rng_mutex);
  return ret;
}

long hwrng_attr_available_show(device*, device_attribute*, char* buf) {
  if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
  buf[0] = 0;
  hwrng* rng;
  list_for_each_entry(rng, &rng_list, list) {
    strlcat(buf, rng->name, PAGE_SIZE);
    strlcat(buf, " ", PAGE_SIZE);
  }
  strlcat(buf, "\n", PAGE_SIZE);
  mutex_unlock(&rng_mutex);
  return static_cast<long>(strlen(buf));
}

device_attribute dev_attr_rng_current = {{"rng_current", 0644}, hwrng_attr_current_show, hwrng_attr_current_store};
device_attribute dev_attr_rng_available = {{"rng_available", 0444}, hwrng_attr_available_show, nullptr};

void unregister_miscdev() {
  device_remove_file(rng_miscdev.dev, &dev_attr_rng_available);
  device_remove_file(rng_miscdev.dev, &dev_attr_rng_current);
  misc_deregister(&rng_miscdev);
}

int register_miscdev() {
  int err = misc_register(&rng_miscdev);
  if (err) return err;
  err = device_create_file(rng_miscdev.dev, &dev_attr_rng_current);
  if (err) {
    misc_deregister(&rng_miscdev);
    return err;
  }
  err = device_create_file(rng_miscdev.dev, &dev_attr_rng_available);
  if (err) {
    device_remove_file(rng_miscdev.dev, &dev_attr_rng_current);
    misc_deregister(&rng_miscdev);
  }
  return err;
}

}  // namespace

int hwrng_register(hwrng* rng) {
  if (!rng->name || (!rng->data_read && !rng->read)) return -EINVAL;
  mutex_lock(&rng_mutex);
  int err = -ENOMEM;
  if (!rng_buffer) {
    rng_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!rng_buffer) goto out;
  }
  err = -EEXIST;
  hwrng* tmp;
  list_for_each_entry(tmp, &rng_list, list) {
    if (!strcmp(tmp->name, rng->name)) goto out;
  }
  if (!current_rng) {
    err = hwrng_init(rng);
    if (err) goto out;
    current_rng = rng;
    err = register_miscdev();
    if (err) {
      hwrng_cleanup(rng);
      current_rng = nullptr;
      goto out;
    }
  }
  list_add_tail(&rng->list, &rng_list);
  err = 0;
out:
  mutex_unlock(&rng_mutex);
  return err;
}

void hwrng_unregister(hwrng* rng) {
  mutex_lock(&rng_mutex);
  list_del(&rng->list);
  if (current_rng == rng) {
    hwrng_cleanup(rng);
    if (list_empty(&rng_list)) {
      current_rng = nullptr;
    } else {
      current_rng = list_entry(rng_list.prev, hwrng, list);
      if (hwrng_init(current_rng)) current_rng = nullptr;
    }
  }
  if (list_empty(&rng_list)) unregister_miscdev();
  mutex_unlock(&rng_mutex);
}

}  // namespace zelvo
