// Bringing UBI devices up and down: the table of attached devices and
// their user references, attaching an MTD device (geometry, scan, automatic
// resize, character device, node and attributes, background thread),
// detaching, volume notifications, the "ubi.mtd=" boot parameter and
// start-up.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/math64.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/namei.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mtd/ubi_user.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

ubi_device* ubi_devices[UBI_MAX_DEVICES];
spinlock ubi_devices_lock;
mutex ubi_devices_mutex;
blocking_notifier_head ubi_notifiers;
device_class ubi_class = {.name = "ubi"};

namespace {

long ubi_version_show(device_class*, class_attribute*, char* buf) { return sprintf(buf, "%d\n", UBI_VERSION); }

// The class's "version" file: the UBI version this implementation speaks.
class_attribute ubi_version = {.attr = {.name = "version", .mode = 0444}, .show = ubi_version_show};

}  // namespace
kmem_cache* ubi_wl_entry_slab;

namespace {

constexpr int MTD_PARAM_LEN_MAX = 64;
constexpr int MTD_PARAM_MAX_COUNT = 3;

struct mtd_dev_param {
  char name[MTD_PARAM_LEN_MAX];
  int vid_hdr_offs;
  int max_beb_per1024;
};

int mtd_devs;
mtd_dev_param mtd_dev_params[UBI_MAX_DEVICES];

}  // namespace

// ---- Device references ------------------------------------------------------------------

ubi_device* ubi_get_device(int ubi_num) {
  spin_lock(&ubi_devices_lock);
  ubi_device* ubi = ubi_num >= 0 && ubi_num < UBI_MAX_DEVICES ? ubi_devices[ubi_num] : nullptr;
  if (ubi) {
    ubi_assert(ubi->ref_count >= 0);
    ubi->ref_count += 1;
    get_device(&ubi->dev);
  }
  spin_unlock(&ubi_devices_lock);
  return ubi;
}

void ubi_put_device(ubi_device* ubi) {
  spin_lock(&ubi_devices_lock);
  ubi->ref_count -= 1;
  spin_unlock(&ubi_devices_lock);
  put_device(&ubi->dev);
}

ubi_device* ubi_get_by_major(int major) {
  spin_lock(&ubi_devices_lock);
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device* ubi = ubi_devices[i];
    if (ubi && static_cast<int>(MAJOR(ubi->cdev_.dev)) == major) {
      ubi_assert(ubi->ref_count >= 0);
      ubi->ref_count += 1;
      get_device(&ubi->dev);
      spin_unlock(&ubi_devices_lock);
      return ubi;
    }
  }
  spin_unlock(&ubi_devices_lock);
  return nullptr;
}

int ubi_major2num(int major) {
  int ubi_num = -ENODEV;
  spin_lock(&ubi_devices_lock);
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device* ubi = ubi_devices[i];
    if (ubi && static_cast<int>(MAJOR(ubi->cdev_.dev)) == major) {
      ubi_num = ubi->ubi_num;
      break;
    }
  }
  spin_unlock(&ubi_devices_lock);
  return ubi_num;
}

// ---- Notifications ----------------------------------------------------------------------

int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype) {
  ubi_notification nt;
  ubi_do_get_device_info(ubi, &nt.di);
  ubi_do_get_volume_info(ubi, vol, &nt.vi);
  return blocking_notifier_call_chain(&ubi_notifiers, static_cast<u32>(ntype), &nt);
}

int ubi_notify_all(ubi_device* ubi, int ntype, notifier_block* nb) {
  int count = 0;
  ubi_notification nt;
  ubi_do_get_device_info(ubi, &nt.di);
  mutex_lock(&ubi->device_mutex);
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i]) continue;
    ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
    if (nb)
      nb->notifier_call(nb, static_cast<u32>(ntype), &nt);
    else
      blocking_notifier_call_chain(&ubi_notifiers, static_cast<u32>(ntype), &nt);
    count += 1;
  }
  mutex_unlock(&ubi->device_mutex);
  return count;
}

int ubi_enumerate_volumes(notifier_block* nb) {
  int count = 0;
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device* ubi = ubi_get_device(i);
    if (!ubi) continue;
    count += ubi_notify_all(ubi, NOTIFY_ADDED, nb);
    ubi_put_device(ubi);
  }
  return count;
}

// ---- Device attributes --------------------------------------------------------------------

namespace {

long dev_attribute_show(device* dev, device_attribute* attr, char* buf);

device_attribute dev_eraseblock_size = {{"eraseblock_size", 0444}, dev_attribute_show, nullptr};
device_attribute dev_avail_eraseblocks = {{"avail_eraseblocks", 0444}, dev_attribute_show, nullptr};
device_attribute dev_total_eraseblocks = {{"total_eraseblocks", 0444}, dev_attribute_show, nullptr};
device_attribute dev_volumes_count = {{"volumes_count", 0444}, dev_attribute_show, nullptr};
device_attribute dev_max_ec = {{"max_ec", 0444}, dev_attribute_show, nullptr};
device_attribute dev_reserved_for_bad = {{"reserved_for_bad", 0444}, dev_attribute_show, nullptr};
device_attribute dev_bad_peb_count = {{"bad_peb_count", 0444}, dev_attribute_show, nullptr};
device_attribute dev_max_vol_count = {{"max_vol_count", 0444}, dev_attribute_show, nullptr};
device_attribute dev_min_io_size = {{"min_io_size", 0444}, dev_attribute_show, nullptr};
device_attribute dev_bgt_enabled = {{"bgt_enabled", 0444}, dev_attribute_show, nullptr};
device_attribute dev_mtd_num = {{"mtd_num", 0444}, dev_attribute_show, nullptr};

device_attribute* const dev_attributes[] = {
    &dev_eraseblock_size, &dev_avail_eraseblocks, &dev_total_eraseblocks, &dev_volumes_count,
    &dev_max_ec,          &dev_reserved_for_bad,  &dev_bad_peb_count,     &dev_max_vol_count,
    &dev_min_io_size,     &dev_bgt_enabled,       &dev_mtd_num,
};

long dev_attribute_show(device* dev, device_attribute* attr, char* buf) {
  ubi_device* ubi = container_of(dev, ubi_device, dev);
  // The device may be going: hold a user reference while reading it.
  ubi = ubi_get_device(ubi->ubi_num);
  if (!ubi) return -ENODEV;
  long ret;
  if (attr == &dev_eraseblock_size)
    ret = sprintf(buf, "%d\n", ubi->leb_size);
  else if (attr == &dev_avail_eraseblocks)
    ret = sprintf(buf, "%d\n", ubi->avail_pebs);
  else if (attr == &dev_total_eraseblocks)
    ret = sprintf(buf, "%d\n", ubi->good_peb_count);
  else if (attr == &dev_volumes_count)
    ret = sprintf(buf, "%d\n", ubi->vol_count - UBI_INT_VOL_COUNT);
  else if (attr == &dev_max_ec)
    ret = sprintf(buf, "%d\n", ubi->max_ec);
  else if (attr == &dev_reserved_for_bad)
    ret = sprintf(buf, "%d\n", ubi->beb_rsvd_pebs);
  else if (attr == &dev_bad_peb_count)
    ret = sprintf(buf, "%d\n", ubi->bad_peb_count);
  else if (attr == &dev_max_vol_count)
    ret = sprintf(buf, "%d\n", ubi->vtbl_slots);
  else if (attr == &dev_min_io_size)
    ret = sprintf(buf, "%d\n", ubi->min_io_size);
  else if (attr == &dev_bgt_enabled)
    ret = sprintf(buf, "%d\n", ubi->thread_enabled);
  else if (attr == &dev_mtd_num)
    ret = sprintf(buf, "%d\n", ubi->mtd->index);
  else
    ret = -EINVAL;
  ubi_put_device(ubi);
  return ret;
}

void dev_release(device* dev) {
  ubi_device* ubi = container_of(dev, ubi_device, dev);
  kfree(ubi);
}

// ---- Attaching ---------------------------------------------------------------------------

int io_init(ubi_device* ubi, int max_beb_per1024) {
  mtd_device* mtd = ubi->mtd;
  if (mtd->numeraseregions != 0) {
    ubi_err("multiple regions, not implemented");
    return -EINVAL;
  }
  if (ubi->vid_hdr_offset < 0) return -EINVAL;
  ubi->peb_size = static_cast<int>(mtd->erasesize);
  if (ubi->peb_size <= 0) return -EINVAL;
  ubi->peb_count = static_cast<int>(ubi_div_u64(mtd->size, mtd->erasesize));
  ubi->flash_size = static_cast<s64>(mtd->size);
  if (mtd_can_have_bb(mtd)) {
    ubi->bad_allowed = 1;
    u64 device_pebs = ubi_div_u64(mtd_get_device_size(mtd), mtd->erasesize);
    ubi->bad_peb_limit =
        static_cast<int>(ubi_div_u64(device_pebs * static_cast<u64>(max_beb_per1024) + 1023, 1024));
  }
  if (mtd->type == MTD_NORFLASH) ubi->nor_flash = 1;

  ubi->min_io_size = static_cast<int>(mtd->writesize);
  ubi->hdrs_min_io_size = static_cast<int>(mtd->writesize >> mtd->subpage_shift);
  if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
    ubi_err("min. I/O unit (%d) is not power of 2", ubi->min_io_size);
    return -EINVAL;
  }
  if (ubi->hdrs_min_io_size <= 0) return -EINVAL;
  ubi->max_write_size = static_cast<int>(mtd->write_buffer_size ? mtd->write_buffer_size : mtd->writesize);
  if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size ||
      (ubi->max_write_size & (ubi->max_write_size - 1))) {
    ubi_err("bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
    return -EINVAL;
  }
  ubi->ec_hdr_alsize = (HDR_SIZE + ubi->hdrs_min_io_size - 1) & ~(ubi->hdrs_min_io_size - 1);
  ubi->vid_hdr_alsize = ubi->ec_hdr_alsize;
  if (ubi->vid_hdr_offset) {
    ubi->vid_hdr_aloffset = ubi->vid_hdr_offset & ~(ubi->hdrs_min_io_size - 1);
    ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
  } else {
    ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
  }
  ubi->leb_start = (ubi->vid_hdr_offset + HDR_SIZE + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
  if (ubi->vid_hdr_shift % 4) {
    ubi_err("unaligned VID header shift %d", ubi->vid_hdr_shift);
    return -EINVAL;
  }
  if (ubi->vid_hdr_offset < HDR_SIZE || ubi->leb_start < ubi->vid_hdr_offset + HDR_SIZE ||
      ubi->leb_start > ubi->peb_size - HDR_SIZE || ubi->leb_start & (ubi->min_io_size - 1)) {
    ubi_err("bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
    return -EINVAL;
  }
  ubi->max_erroneous = ubi->peb_count / 10;
  if (ubi->max_erroneous < 16) ubi->max_erroneous = 16;
  if (ubi->vid_hdr_offset + HDR_SIZE <= ubi->hdrs_min_io_size) {
    ubi_warn("EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
    ubi->ro_mode = 1;
  }
  ubi->leb_size = ubi->peb_size - ubi->leb_start;
  if (!(mtd->flags & MTD_WRITEABLE)) {
    ubi_msg("MTD device %d is write-protected, attach in read-only mode", mtd->index);
    ubi->ro_mode = 1;
  }
  return 0;
}

int autoresize(ubi_device* ubi, int vol_id) {
  ubi_volume* vol = ubi->volumes[vol_id];
  int err, old_reserved_pebs = vol->reserved_pebs;
  if (ubi->ro_mode) {
    ubi_warn("skip auto-resize because of R/O mode");
    return 0;
  }
  vtbl_record* r = &ubi->vtbl[vol_id];
  r->set_flags(r->flags() & ~VTBL_AUTORESIZE_FLG);
  if (ubi->avail_pebs == 0) {
    vtbl_record copy = *r;
    err = ubi_change_vtbl_record(ubi, vol_id, &copy);
    if (err) ubi_err("cannot clean auto-resize flag for volume %d", vol_id);
  } else {
    ubi_volume_desc desc = {vol, OPEN_EXCLUSIVE};
    err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
    if (err) ubi_err("cannot auto-resize volume %d", vol_id);
  }
  if (err) return err;
  ubi_msg("volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
          vol->reserved_pebs);
  return 0;
}

void kill_volumes(ubi_device* ubi) {
  for (int i = 0; i < ubi->vtbl_slots; i++)
    if (ubi->volumes[i]) ubi_free_volume(ubi, ubi->volumes[i]);
}

int uif_init(ubi_device* ubi, int* ref) {
  int err, i;
  *ref = 0;
  snprintf(ubi->ubi_name, sizeof(ubi->ubi_name), "ubi%d", ubi->ubi_num);
  dev_t dev;
  err = alloc_chrdev_region(&dev, 0, static_cast<u32>(ubi->vtbl_slots + 1), ubi->ubi_name);
  if (err) {
    ubi_err("cannot register UBI character devices");
    return err;
  }
  cdev_init(&ubi->cdev_, &ubi_cdev_operations);
  err = cdev_add(&ubi->cdev_, dev, 1);
  if (err) {
    ubi_err("cannot add character device");
    goto out_unreg;
  }
  ubi->dev.release = dev_release;
  ubi->dev.class_ = &ubi_class;
  ubi->dev.devt = dev;
  dev_set_name(&ubi->dev, "%s", ubi->ubi_name);
  err = device_register(&ubi->dev);
  if (err) goto out_cdev;
  *ref = 1;
  for (device_attribute* attr : dev_attributes) {
    err = device_create_file(&ubi->dev, attr);
    if (err) goto out_unregister;
  }
  for (i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i]) continue;
    err = ubi_add_volume(ubi, ubi->volumes[i]);
    if (err) {
      ubi_err("cannot add volume %d", i);
      goto out_volumes;
    }
  }
  return 0;

out_volumes:
  kill_volumes(ubi);
out_unregister:
  for (device_attribute* attr : dev_attributes) device_remove_file(&ubi->dev, attr);
  get_device(&ubi->dev);  // keep the record: the caller frees it
  device_unregister(&ubi->dev);
out_cdev:
  cdev_del(&ubi->cdev_);
out_unreg:
  unregister_chrdev_region(ubi->cdev_.dev ? ubi->cdev_.dev : dev, static_cast<u32>(ubi->vtbl_slots + 1));
  ubi_err("cannot initialize UBI %s, error %d", ubi->ubi_name, err);
  return err;
}

void uif_close(ubi_device* ubi) {
  kill_volumes(ubi);
  for (int i = static_cast<int>(sizeof(dev_attributes) / sizeof(dev_attributes[0])) - 1; i >= 0; i--)
    device_remove_file(&ubi->dev, dev_attributes[i]);
  dev_t dev = ubi->cdev_.dev;
  device_unregister(&ubi->dev);  // the caller holds a reference until it is done
  cdev_del(&ubi->cdev_);
  unregister_chrdev_region(dev, static_cast<u32>(ubi->vtbl_slots + 1));
}

void free_internal_volumes(ubi_device* ubi) {
  for (int i = ubi->vtbl_slots; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    if (!ubi->volumes[i]) continue;
    kfree(ubi->volumes[i]->eba_tbl);
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
}

void free_user_volume_records(ubi_device* ubi) {
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i]) continue;
    kfree(ubi->volumes[i]->eba_tbl);
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
}

}  // namespace

int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024) {
  if (static_cast<u32>(max_beb_per1024) > UBI_MAX_BEB_PER1024) return -EINVAL;
  if (!max_beb_per1024) max_beb_per1024 = UBI_DEFAULT_BEB_PER1024;

  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device* ubi = ubi_devices[i];
    if (ubi && mtd->index == ubi->mtd->index) {
      ubi_err("mtd%d is already attached to ubi%d", mtd->index, i);
      return -EEXIST;
    }
  }
  if (mtd->type == MTD_UBIVOLUME) {
    ubi_err("refuse attaching mtd%d - it is already emulated on top of UBI", mtd->index);
    return -EINVAL;
  }
  if (ubi_num == UBI_DEV_NUM_AUTO) {
    for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
      if (!ubi_devices[ubi_num]) break;
    if (ubi_num == UBI_MAX_DEVICES) {
      ubi_err("only %d UBI devices may be created", UBI_MAX_DEVICES);
      return -ENFILE;
    }
  } else {
    if (ubi_num >= UBI_MAX_DEVICES || ubi_num < 0) return -EINVAL;
    if (ubi_devices[ubi_num]) {
      ubi_err("ubi%d already exists", ubi_num);
      return -EEXIST;
    }
  }

  auto* ubi = static_cast<ubi_device*>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
  if (!ubi) return -ENOMEM;
  ubi->mtd = mtd;
  ubi->ubi_num = ubi_num;
  ubi->vid_hdr_offset = vid_hdr_offset;
  ubi->autoresize_vol_id = -1;
  mutex_init(&ubi->buf_mutex);
  mutex_init(&ubi->ckvol_mutex);
  mutex_init(&ubi->device_mutex);
  spin_lock_init(&ubi->volumes_lock);
  ubi_msg("attaching mtd%d to ubi%d", mtd->index, ubi_num);

  int err = io_init(ubi, max_beb_per1024);
  int ref = 0;
  if (err) goto out_free;
  err = -ENOMEM;
  ubi->peb_buf = vmalloc(static_cast<unsigned long>(ubi->peb_size));
  if (!ubi->peb_buf) goto out_free;

  err = ubi_attach(ubi, 0);
  if (err) {
    ubi_err("failed to attach mtd%d, error %d", mtd->index, err);
    goto out_free;
  }
  if (ubi->autoresize_vol_id != -1) {
    err = autoresize(ubi, ubi->autoresize_vol_id);
    if (err) goto out_detach;
  }
  err = uif_init(ubi, &ref);
  if (err) goto out_detach;

  ubi->bgt_thread = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_name);
  if (IS_ERR(ubi->bgt_thread)) {
    err = static_cast<int>(PTR_ERR(ubi->bgt_thread));
    ubi_err("cannot spawn \"%s\", error %d", ubi->bgt_name, err);
    ubi->bgt_thread = nullptr;
    goto out_uif;
  }

  ubi_msg("attached mtd%d (name \"%s\", size %llu MiB) to ubi%d", mtd->index, mtd->name,
          static_cast<unsigned long long>(ubi->flash_size >> 20), ubi_num);
  ubi_msg("PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10, ubi->leb_size);
  ubi_msg("min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
          ubi->hdrs_min_io_size);
  ubi_msg("VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset, ubi->vid_hdr_aloffset,
          ubi->leb_start);
  ubi_msg("good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
          ubi->corr_peb_count);
  ubi_msg("user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_count - UBI_INT_VOL_COUNT,
          UBI_INT_VOL_COUNT, ubi->vtbl_slots);
  ubi_msg("max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec, ubi->mean_ec,
          UBI_WL_THRESHOLD, static_cast<u32>(ubi->image_seq));
  ubi_msg("available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d", ubi->avail_pebs,
          ubi->rsvd_pebs, ubi->beb_rsvd_pebs);

  spin_lock(&ubi->wl_lock);
  ubi->thread_enabled = 1;
  wake_up_process(ubi->bgt_thread);
  spin_unlock(&ubi->wl_lock);

  ubi_devices[ubi_num] = ubi;
  ubi_notify_all(ubi, NOTIFY_ADDED, nullptr);
  return ubi_num;

out_uif:
  get_device(&ubi->dev);  // dropped with the record at out_free
  uif_close(ubi);
out_detach:
  ubi_wl_close(ubi);
  free_user_volume_records(ubi);
  free_internal_volumes(ubi);
  vfree(ubi->vtbl);
out_free:
  vfree(ubi->peb_buf);
  if (ref)
    put_device(&ubi->dev);
  else
    kfree(ubi);
  return err;
}

int ubi_detach_mtd_dev(int ubi_num, int anyway) {
  if (static_cast<u32>(ubi_num) >= UBI_MAX_DEVICES) return -EINVAL;
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return -EINVAL;

  spin_lock(&ubi_devices_lock);
  put_device(&ubi->dev);
  ubi->ref_count -= 1;
  if (ubi->ref_count) {
    if (!anyway) {
      spin_unlock(&ubi_devices_lock);
      return -EBUSY;
    }
    ubi_err("%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
  }
  ubi_devices[ubi_num] = nullptr;
  spin_unlock(&ubi_devices_lock);

  ubi_notify_all(ubi, NOTIFY_REMOVED, nullptr);
  ubi_msg("detaching mtd%d from ubi%d", ubi->mtd->index, ubi_num);

  if (ubi->bgt_thread) kthread_stop(ubi->bgt_thread);

  get_device(&ubi->dev);
  uif_close(ubi);
  ubi_wl_close(ubi);
  free_internal_volumes(ubi);
  vfree(ubi->vtbl);
  put_mtd_device(ubi->mtd);
  vfree(ubi->peb_buf);
  ubi_msg("mtd%d is detached from ubi%d", ubi->mtd->index, ubi_num);
  put_device(&ubi->dev);
  return 0;
}

// ---- Boot parameter and start-up -----------------------------------------------------------

namespace {

// A byte count with an optional K, M or G suffix; -EINVAL when malformed.
int bytes_str_to_int(const char* str) {
  char* endp;
  unsigned long result = simple_strtoul(str, &endp, 0);
  if (endp == str || result >= 0x7FFFFFFF) {
    ubi_err("UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
  }
  u32 r = static_cast<u32>(result);
  switch (*endp) {
    case 'G':
      r *= 1024;
      [[fallthrough]];
    case 'M':
      r *= 1024;
      [[fallthrough]];
    case 'K':
      r *= 1024;
      if (endp[1] == 'i' && endp[2] == 'B') endp += 2;
      endp++;
      break;
    case '\0':
      break;
    default:
      ubi_err("UBI error: incorrect bytes count: \"%s\"\n", str);
      return -EINVAL;
  }
  if (*endp) {
    ubi_err("UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
  }
  return static_cast<int>(r);
}

int param_set(const char* val, const kernel_param*) { return ubi_mtd_param_parse(val); }

const param_ops ubi_mtd_param_ops = {.set = param_set, .get = nullptr, .free = nullptr};

mtd_device* open_mtd_by_chdev(const char* mtd_dev) {
  path p;
  int err = kern_path(mtd_dev, WALK_FOLLOW, &p);
  if (err) return static_cast<mtd_device*>(ERR_PTR(err));
  inode* ino = p.dentry->d_inode;
  u32 mode = ino->i_mode;
  u32 rdev = ino->i_rdev;
  path_put(&p);
  if (MAJOR(rdev) != MTD_CHAR_MAJOR || !S_ISCHR(mode)) return static_cast<mtd_device*>(ERR_PTR(-EINVAL));
  u32 minor = MINOR(rdev);
  if (minor & 1) return static_cast<mtd_device*>(ERR_PTR(-EINVAL));  // the read-only node
  return get_mtd_device(nullptr, static_cast<int>(minor / 2));
}

mtd_device* open_mtd_device(const char* mtd_dev) {
  char* endp;
  unsigned long mtd_num = simple_strtoul(mtd_dev, &endp, 0);
  if (*endp != '\0' || mtd_dev == endp) {
    mtd_device* mtd = get_mtd_device_nm(mtd_dev);
    if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV) mtd = open_mtd_by_chdev(mtd_dev);
    return mtd;
  }
  return get_mtd_device(nullptr, static_cast<int>(mtd_num));
}

}  // namespace

__module_param_call("ubi.mtd", ubi_mtd, ubi_mtd_param_ops, nullptr, 0000, -1);

int ubi_mtd_param_parse(const char* val) {
  if (!val) return -EINVAL;
  if (mtd_devs == UBI_MAX_DEVICES) {
    printk(KERN_ERR "UBI error: %s: UBI error: too many parameters, max. is %d\n", __func__, UBI_MAX_DEVICES);
    return -EINVAL;
  }
  size_t len = strnlen(val, MTD_PARAM_LEN_MAX);
  if (len == MTD_PARAM_LEN_MAX) {
    printk(KERN_ERR "UBI error: %s: UBI error: parameter \"%s\" is too long, max. is %d\n", __func__, val,
           MTD_PARAM_LEN_MAX);
    return -EINVAL;
  }
  if (!len) {
    printk(KERN_WARNING "UBI warning: empty 'mtd=' parameter - ignored\n");
    return 0;
  }
  char buf[MTD_PARAM_LEN_MAX];
  strcpy(buf, val);
  if (buf[len - 1] == '\n') buf[len - 1] = '\0';

  char* tokens[MTD_PARAM_MAX_COUNT + 1] = {};
  char* pbuf = buf;
  for (int i = 0; i < MTD_PARAM_MAX_COUNT + 1; i++) tokens[i] = strsep(&pbuf, ",");
  if (pbuf) {
    printk(KERN_ERR "UBI error: %s: UBI error: too many arguments at \"%s\"\n", __func__, val);
    return -EINVAL;
  }
  if (tokens[MTD_PARAM_MAX_COUNT]) {
    printk(KERN_ERR "UBI error: %s: UBI error: too many arguments at \"%s\"\n", __func__, val);
    return -EINVAL;
  }
  mtd_dev_param* p = &mtd_dev_params[mtd_devs];
  *p = {};
  strcpy(p->name, tokens[0]);
  if (tokens[1]) {
    int v = bytes_str_to_int(tokens[1]);
    if (v < 0) return v;
    p->vid_hdr_offs = v;
  }
  if (tokens[2]) {
    int v;
    if (kstrtoint(tokens[2], 10, &v)) {
      printk(KERN_ERR "UBI error: %s: UBI error: bad value for max_beb_per1024 parameter: %s\n", __func__,
             tokens[2]);
      return -EINVAL;
    }
    p->max_beb_per1024 = v;
  }
  mtd_devs += 1;
  return 0;
}

int ubi_mtd_param_count() { return mtd_devs; }
void ubi_mtd_param_get(int i, const char** name, int* vid_hdr_offs, int* max_beb_per1024) {
  *name = mtd_dev_params[i].name;
  *vid_hdr_offs = mtd_dev_params[i].vid_hdr_offs;
  *max_beb_per1024 = mtd_dev_params[i].max_beb_per1024;
}
void ubi_mtd_param_reset() { mtd_devs = 0; }

int ubi_init_core() {
  if (ubi_class.p) return 0;
  spin_lock_init(&ubi_devices_lock);
  mutex_init(&ubi_devices_mutex);
  init_rwsem(&ubi_notifiers.rwsem);
  int err = class_register(&ubi_class);
  if (err) {
    ubi_err("cannot create UBI class");
    goto out;
  }
  err = class_create_file(&ubi_class, &ubi_version);
  if (err) {
    ubi_err("cannot create sysfs file");
    goto out_class;
  }
  err = ubi_ctrl_register();
  if (err) {
    ubi_err("cannot register device");
    goto out_version;
  }
  ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
  err = -ENOMEM;
  if (!ubi_wl_entry_slab) goto out_dev_unreg;
  return 0;

out_dev_unreg:
  ubi_ctrl_deregister();
out_version:
  class_remove_file(&ubi_class, &ubi_version);
out_class:
  class_unregister(&ubi_class);
out:
  printk(KERN_ERR "UBI error: %s: UBI error: cannot initialize UBI, error %d\n", "ubi_init", err);
  return err;
}

int ubi_init() {
  if (mtd_devs > UBI_MAX_DEVICES) {
    ubi_err("too many MTD devices, maximum is %d", UBI_MAX_DEVICES);
    return -EINVAL;
  }
  int err = ubi_init_core();
  if (err) return err;
  for (int i = 0; i < mtd_devs; i++) {
    mtd_dev_param* p = &mtd_dev_params[i];
    cond_resched();
    mtd_device* mtd = open_mtd_device(p->name);
    if (IS_ERR(mtd)) {
      err = static_cast<int>(PTR_ERR(mtd));
      goto out_detach;
    }
    mutex_lock(&ubi_devices_mutex);
    err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, p->vid_hdr_offs, p->max_beb_per1024);
    mutex_unlock(&ubi_devices_mutex);
    if (err < 0) {
      ubi_err("cannot attach mtd%d", mtd->index);
      put_mtd_device(mtd);
    }
  }
  return 0;

out_detach:
  for (int k = 0; k < UBI_MAX_DEVICES; k++) {
    if (!ubi_devices[k]) continue;
    mutex_lock(&ubi_devices_mutex);
    ubi_detach_mtd_dev(k, 1);
    mutex_unlock(&ubi_devices_mutex);
  }
  kmem_cache_destroy(ubi_wl_entry_slab);
  ubi_wl_entry_slab = nullptr;
  ubi_ctrl_deregister();
  class_remove_file(&ubi_class, &ubi_version);
  class_unregister(&ubi_class);
  printk(KERN_ERR "UBI error: %s: UBI error: cannot initialize UBI, error %d\n", __func__, err);
  return err;
}
late_initcall(ubi_init);

void ubi_exit() {
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    if (!ubi_devices[i]) continue;
    mutex_lock(&ubi_devices_mutex);
    ubi_detach_mtd_dev(i, 1);
    mutex_unlock(&ubi_devices_mutex);
  }
  kmem_cache_destroy(ubi_wl_entry_slab);
  ubi_ctrl_deregister();
  class_remove_file(&ubi_class, &ubi_version);
  class_unregister(&ubi_class);
}

}  // namespace zelvo
