// The MTD registry: numbering and publishing devices, the users told about
// them, and the holds that keep a device from going while it is used.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/idr.h>
#include <zelvo/kdev_t.h>
#include <zelvo/log2.h>
#include <zelvo/fs.h>
#include <zelvo/module.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "mtdcore.h"

namespace zelvo {

mutex mtd_table_mutex;

namespace {

idr mtd_idr;
bool mtd_idr_ready;
list_head mtd_notifiers = {&mtd_notifiers, &mtd_notifiers};  // newest first

idr* table() {
  if (!mtd_idr_ready) {
    idr_init(&mtd_idr);
    mtd_idr_ready = true;
  }
  return &mtd_idr;
}

u32 shift_of(u32 size) { return is_power_of_2(size) ? static_cast<u32>(__builtin_ctz(size)) : 0; }

backing_dev_info* default_bdi_for(u8 type) {
  if (type == MTD_RAM) return &mtd_bdi_rw_mappable;
  if (type == MTD_ROM) return &mtd_bdi_ro_mappable;
  return &mtd_bdi_unmappable;
}

// The read-only twin goes with the device.
void mtd_release(device* dev) {
  device_destroy(&mtd_class, dev->devt + 1);
}

const device_type mtd_devtype = {.name = "mtd", .release = mtd_release};

}  // namespace

mtd_device* __mtd_next_device(int index) {
  return static_cast<mtd_device*>(idr_get_next(table(), &index));
}

int add_mtd_device(mtd_device* mtd) {
  if (!mtd->backing_device) mtd->backing_device = default_bdi_for(mtd->type);
  BUG_ON(mtd->writesize == 0);
  mutex_lock(&mtd_table_mutex);
  int i = idr_alloc(table(), mtd, 0, MAX_MTD_DEVICES, GFP_KERNEL);
  if (i < 0) {
    mutex_unlock(&mtd_table_mutex);
    return 1;
  }
  mtd->index = i;
  mtd->use_count = 0;
  if (!mtd->bitflip_threshold) mtd->bitflip_threshold = mtd->ecc_strength;
  mtd->erase_shift = shift_of(mtd->erasesize);
  mtd->write_shift = shift_of(mtd->writesize);
  mtd->erase_mask = (1u << mtd->erase_shift) - 1;
  mtd->write_mask = (1u << mtd->write_shift) - 1;

  if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK)) {
    int err = mtd_unlock(mtd, 0, mtd->size);
    if (err && err != -EOPNOTSUPP) printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
  }

  // A device record is initialised from zero; only the parent given by the
  // caller is kept (a record may come back after an earlier removal).
  device* dev = &mtd->dev;
  device* parent = dev->parent;
  memset(dev, 0, sizeof(*dev));
  dev->parent = parent;
  device_initialize(dev);
  dev->type = &mtd_devtype;
  dev->class_ = &mtd_class;
  dev->devt = MKDEV(MTD_CHAR_MAJOR, static_cast<u32>(i) * 2);
  dev_set_drvdata(dev, mtd);
  if (dev_set_name(dev, "mtd%d", i) || device_add(dev)) {
    idr_remove(table(), i);
    mutex_unlock(&mtd_table_mutex);
    return 1;
  }
  if (mtd_sysfs_add(mtd)) {
    mtd_sysfs_remove(mtd);
    device_unregister(dev);
    idr_remove(table(), i);
    mutex_unlock(&mtd_table_mutex);
    return 1;
  }
  device_create(&mtd_class, dev->parent, MKDEV(MTD_CHAR_MAJOR, static_cast<u32>(i) * 2 + 1), nullptr, "mtd%dro", i);

  mtd_notifier* n;
  list_for_each_entry(n, &mtd_notifiers, list) n->add(mtd);
  mutex_unlock(&mtd_table_mutex);
  return 0;
}

int del_mtd_device(mtd_device* mtd) {
  mutex_guard guard(&mtd_table_mutex);
  if (mtd->index < 0 || idr_lookup(table(), mtd->index) != mtd) return -ENODEV;
  mtd_notifier* n;
  list_for_each_entry(n, &mtd_notifiers, list) n->remove(mtd);
  if (mtd->use_count) {
    printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->use_count);
    return -EBUSY;
  }
  mtd_sysfs_remove(mtd);
  device_unregister(&mtd->dev);
  idr_remove(table(), mtd->index);
  return 0;
}

int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts) {
  mtd_partition* found = nullptr;
  int err = parse_mtd_partitions(mtd, types, &found, parser_data);
  if (err <= 0 && nr_parts && parts) {
    found = static_cast<mtd_partition*>(kmalloc(sizeof(*parts) * static_cast<size_t>(nr_parts), GFP_KERNEL));
    if (!found) return -ENOMEM;
    memcpy(found, parts, sizeof(*parts) * static_cast<size_t>(nr_parts));
    err = nr_parts;
  }
  if (err > 0) {
    int ret = add_mtd_partitions(mtd, found, err);
    kfree(found);
    return ret;
  }
  if (err < 0) return err;
  return add_mtd_device(mtd) == 1 ? -ENODEV : 0;
}

int mtd_device_unregister(mtd_device* mtd) {
  int err = del_mtd_partitions(mtd);
  if (err) return err;
  if (!device_is_registered(&mtd->dev)) return 0;
  return del_mtd_device(mtd);
}

void register_mtd_user(mtd_notifier* n) {
  mutex_guard guard(&mtd_table_mutex);
  list_add(&n->list, &mtd_notifiers);
  for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) n->add(mtd);
}

int unregister_mtd_user(mtd_notifier* n) {
  mutex_guard guard(&mtd_table_mutex);
  for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) n->remove(mtd);
  list_del(&n->list);
  return 0;
}

int __get_mtd_device(mtd_device* mtd) {
  if (!try_module_get(mtd->owner)) return -ENODEV;
  if (mtd->get_device) {
    int err = mtd->get_device(mtd);
    if (err) {
      module_put(mtd->owner);
      return err;
    }
  }
  mtd->use_count++;
  return 0;
}

mtd_device* get_mtd_device(mtd_device* mtd, int num) {
  mutex_guard guard(&mtd_table_mutex);
  mtd_device* found = nullptr;
  if (num == -1) {
    for (mtd_device* m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1)) {
      if (m == mtd) {
        found = m;
        break;
      }
    }
  } else if (num >= 0) {
    found = static_cast<mtd_device*>(idr_lookup(table(), num));
    if (mtd && mtd != found) found = nullptr;
  }
  if (!found) return static_cast<mtd_device*>(ERR_PTR(-ENODEV));
  int err = __get_mtd_device(found);
  return err ? static_cast<mtd_device*>(ERR_PTR(err)) : found;
}

mtd_device* get_mtd_device_nm(const char* name) {
  mutex_guard guard(&mtd_table_mutex);
  for (mtd_device* m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1)) {
    if (!strcmp(name, m->name)) {
      int err = __get_mtd_device(m);
      return err ? static_cast<mtd_device*>(ERR_PTR(err)) : m;
    }
  }
  return static_cast<mtd_device*>(ERR_PTR(-ENODEV));
}

void __put_mtd_device(mtd_device* mtd) {
  --mtd->use_count;
  BUG_ON(mtd->use_count < 0);
  if (mtd->put_device) mtd->put_device(mtd);
  module_put(mtd->owner);
}

void put_mtd_device(mtd_device* mtd) {
  mutex_guard guard(&mtd_table_mutex);
  __put_mtd_device(mtd);
}

void* mtd_kmalloc_up_to(const mtd_device* mtd, u32* size) {
  constexpr u32 MAX_BOUNCE = 4u << 20;
  const gfp_t flags = __GFP_WAIT | __GFP_NOWARN | __GFP_NORETRY | __GFP_NO_KSWAPD;
  u32 min_alloc = mtd->writesize > 4096 ? mtd->writesize : 4096;
  if (*size > MAX_BOUNCE) *size = MAX_BOUNCE;
  while (*size > min_alloc) {
    void* buf = kmalloc(*size, flags);
    if (buf) return buf;
    *size >>= 1;
    *size = (*size + mtd->writesize - 1) & ~(mtd->writesize - 1);
  }
  return kmalloc(*size, GFP_KERNEL);
}

}  // namespace zelvo
