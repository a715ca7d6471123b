// Vital product data through the VPD capability: a word address written to
// the capability, a flag the function flips when the word is ready or
// written, and a data register. Functions that never flip the flag are
// given up on after 52 ticks.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/pci.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "pci_internal.h"
#include "vpd.h"

namespace zelvo {

namespace {

constexpr int PCI_VPD_ADDR = 2, PCI_VPD_DATA = 4;
constexpr u16 PCI_VPD_ADDR_F = 0x8000;
constexpr u32 PCI_VPD_PCI22_SIZE = 0x8000;

pci_vpd_pci22* vpd_of(pci_dev* dev) { return reinterpret_cast<pci_vpd_pci22*>(dev->vpd); }

int pci_vpd_pci22_wait(pci_dev* dev) {
  pci_vpd_pci22* vpd = vpd_of(dev);
  if (!vpd->busy) return 0;
  u32 timeout = jiffies + 52;
  for (;;) {
    u16 status = 0;
    int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
    if (ret < 0) return ret;
    if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
      vpd->busy = false;
      return 0;
    }
    if (time_after(jiffies, timeout)) {
      dev_printk(KERN_DEBUG, &dev->dev,
                 "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card vendor for a "
                 "firmware update.\n");
      return -ETIMEDOUT;
    }
    if (fatal_signal_pending(get_current())) return -EINTR;
    if (!cond_resched()) udelay(10);
  }
}

ssize_t pci_vpd_pci22_read(pci_dev* dev, s64 pos, size_t count, void* arg) {
  pci_vpd_pci22* vpd = vpd_of(dev);
  s64 end = pos + static_cast<s64>(count);
  if (pos < 0 || pos > vpd->base.len || end > vpd->base.len) return -EINVAL;
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_pci22_wait(dev);
  u8* buf = static_cast<u8*>(arg);
  while (ret == 0 && pos < end) {
    u32 skip = static_cast<u32>(pos & 3);
    ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, static_cast<u16>(pos & ~3));
    if (ret < 0) break;
    vpd->busy = true;
    vpd->flag = PCI_VPD_ADDR_F;
    ret = pci_vpd_pci22_wait(dev);
    if (ret < 0) break;
    u32 val = 0;
    ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
    if (ret < 0) break;
    for (u32 i = 0; i < 4; ++i) {
      if (i >= skip) {
        *buf++ = static_cast<u8>(val);
        if (++pos == end) break;
      }
      val >>= 8;
    }
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t pci_vpd_pci22_write(pci_dev* dev, s64 pos, size_t count, const void* arg) {
  pci_vpd_pci22* vpd = vpd_of(dev);
  s64 end = pos + static_cast<s64>(count);
  if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->base.len) return -EINVAL;
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_pci22_wait(dev);
  const u8* buf = static_cast<const u8*>(arg);
  while (ret == 0 && pos < end) {
    u32 val = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<u32>(buf[3]) << 24;
    buf += 4;
    ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
    if (ret < 0) break;
    ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, static_cast<u16>((pos | PCI_VPD_ADDR_F) & 0xffff));
    if (ret < 0) break;
    vpd->busy = true;
    vpd->flag = 0;
    ret = pci_vpd_pci22_wait(dev);
    if (ret < 0) break;
    pos += 4;
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : static_cast<ssize_t>(count);
}

void pci_vpd_pci22_release(pci_dev* dev) { kfree(dev->vpd); }

const pci_vpd_ops pci_vpd_pci22_ops = {pci_vpd_pci22_read, pci_vpd_pci22_write, pci_vpd_pci22_release};

}  // namespace

int pci_vpd_pci22_init(pci_dev* dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
  if (!cap) return -ENODEV;
  auto* vpd = static_cast<pci_vpd_pci22*>(kzalloc(sizeof(pci_vpd_pci22), GFP_ATOMIC));
  if (!vpd) return -ENOMEM;
  vpd->base.len = PCI_VPD_PCI22_SIZE;
  vpd->base.ops = &pci_vpd_pci22_ops;
  mutex_init(&vpd->lock);
  vpd->cap = static_cast<u8>(cap);
  vpd->busy = false;
  dev->vpd = &vpd->base;
  return 0;
}

void pci_vpd_release(pci_dev* dev) {
  if (dev->vpd) vpd_of(dev)->base.ops->release(dev);
  dev->vpd = nullptr;
}

ssize_t pci_read_vpd(pci_dev* dev, s64 pos, size_t count, void* buf) {
  if (!dev->vpd || !dev->vpd->ops) return -ENODEV;
  return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev* dev, s64 pos, size_t count, const void* buf) {
  if (!dev->vpd || !dev->vpd->ops) return -ENODEV;
  return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_vpd_truncate(pci_dev* dev, size_t size) {
  if (!dev->vpd || size > dev->vpd->len) return -EINVAL;
  dev->vpd->len = static_cast<u32>(size);
  if (dev->vpd->attr) dev->vpd->attr->size = static_cast<u32>(size);
  return 0;
}

}  // namespace zelvo
