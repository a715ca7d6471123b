// Volume management: creating, removing, resizing and renaming the user
// volumes of an attached device, in memory and in the volume table, with
// exact PEB accounting; and each volume's node, character device and
// attributes.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/math64.h>
#include <zelvo/mtd/ubi_user.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

long vol_attribute_show(device* dev, device_attribute* attr, char* buf);

device_attribute attr_vol_reserved_ebs = {{"reserved_ebs", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_type = {{"type", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_name = {{"name", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_corrupted = {{"corrupted", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_alignment = {{"alignment", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_usable_eb_size = {{"usable_eb_size", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_data_bytes = {{"data_bytes", 0444}, vol_attribute_show, nullptr};
device_attribute attr_vol_upd_marker = {{"upd_marker", 0444}, vol_attribute_show, nullptr};

device_attribute* const vol_attributes[] = {
    &attr_vol_reserved_ebs, &attr_vol_type,           &attr_vol_name,       &attr_vol_corrupted,
    &attr_vol_alignment,    &attr_vol_usable_eb_size, &attr_vol_data_bytes, &attr_vol_upd_marker,
};
constexpr int VOL_ATTR_COUNT = sizeof(vol_attributes) / sizeof(vol_attributes[0]);

long vol_attribute_show(device* dev, device_attribute* attr, char* buf) {
  ubi_volume* vol = container_of(dev, ubi_volume, dev);
  ubi_device* ubi = ubi_get_device(vol->ubi->ubi_num);
  if (!ubi) return -ENODEV;
  spin_lock(&ubi->volumes_lock);
  if (!ubi->volumes[vol->vol_id]) {
    spin_unlock(&ubi->volumes_lock);
    ubi_put_device(ubi);
    return -ENODEV;
  }
  vol->ref_count += 1;
  spin_unlock(&ubi->volumes_lock);

  long ret;
  if (attr == &attr_vol_reserved_ebs)
    ret = sprintf(buf, "%d\n", vol->reserved_pebs);
  else if (attr == &attr_vol_type)
    ret = sprintf(buf, "%s\n", vol->vol_type == VOLUME_DYNAMIC ? "dynamic" : "static");
  else if (attr == &attr_vol_name)
    ret = sprintf(buf, "%s\n", vol->name);
  else if (attr == &attr_vol_corrupted)
    ret = sprintf(buf, "%d\n", vol->corrupted);
  else if (attr == &attr_vol_alignment)
    ret = sprintf(buf, "%d\n", vol->alignment);
  else if (attr == &attr_vol_usable_eb_size)
    ret = sprintf(buf, "%d\n", vol->usable_leb_size);
  else if (attr == &attr_vol_data_bytes)
    ret = sprintf(buf, "%lld\n", static_cast<long long>(vol->used_bytes));
  else if (attr == &attr_vol_upd_marker)
    ret = sprintf(buf, "%d\n", vol->upd_marker);
  else
    ret = -EINVAL;

  spin_lock(&ubi->volumes_lock);
  vol->ref_count -= 1;
  ubi_assert(vol->ref_count >= 0);
  spin_unlock(&ubi->volumes_lock);
  ubi_put_device(ubi);
  return ret;
}

void volume_create_attributes_remove(ubi_volume* vol, int created) {
  for (int i = created - 1; i >= 0; i--) device_remove_file(&vol->dev, vol_attributes[i]);
}

int volume_create_attributes(ubi_volume* vol) {
  for (int i = 0; i < VOL_ATTR_COUNT; i++) {
    int err = device_create_file(&vol->dev, vol_attributes[i]);
    if (err) {
      volume_create_attributes_remove(vol, i);
      return err;
    }
  }
  return 0;
}

void vol_release(device* dev) {
  ubi_volume* vol = container_of(dev, ubi_volume, dev);
  kfree(vol->eba_tbl);
  kfree(vol);
}

void init_vol_dev(ubi_device* ubi, ubi_volume* vol) {
  vol->dev.release = vol_release;
  vol->dev.parent = &ubi->dev;
  vol->dev.devt = MKDEV(MAJOR(ubi->cdev_.dev), static_cast<u32>(vol->vol_id + 1));
  vol->dev.class_ = &ubi_class;
  dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
}

void give_back_pebs(ubi_device* ubi, int pebs) {
  spin_lock(&ubi->volumes_lock);
  ubi->rsvd_pebs -= pebs;
  ubi->avail_pebs += pebs;
  spin_unlock(&ubi->volumes_lock);
}

}  // namespace

int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req) {
  int i, err, vol_id = req->vol_id, do_free = 1;
  if (ubi->ro_mode) return -EROFS;
  auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
  if (!vol) return -ENOMEM;

  spin_lock(&ubi->volumes_lock);
  if (vol_id == UBI_VOL_NUM_AUTO) {
    err = -ENFILE;
    for (i = 0; i < ubi->vtbl_slots; i++)
      if (!ubi->volumes[i]) {
        vol_id = i;
        break;
      }
    if (vol_id == UBI_VOL_NUM_AUTO) {
      ubi_err("out of volume IDs");
      goto out_unlock;
    }
    req->vol_id = vol_id;
  }
  err = -EEXIST;
  if (ubi->volumes[vol_id]) {
    ubi_err("volume %d already exists", vol_id);
    goto out_unlock;
  }
  for (i = 0; i < ubi->vtbl_slots; i++) {
    ubi_volume* v = ubi->volumes[i];
    if (v && v->name_len == req->name_len && !strcmp(v->name, req->name)) {
      ubi_err("volume \"%s\" exists (ID %d)", req->name, i);
      goto out_unlock;
    }
  }
  vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
  vol->reserved_pebs = static_cast<int>(ubi_div_u64(static_cast<u64>(req->bytes) + vol->usable_leb_size - 1,
                                                static_cast<u32>(vol->usable_leb_size)));
  if (vol->reserved_pebs > ubi->avail_pebs) {
    ubi_err("not enough PEBs, only %d available", ubi->avail_pebs);
    if (ubi->corr_peb_count) ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
    err = -ENOSPC;
    goto out_unlock;
  }
  ubi->avail_pebs -= vol->reserved_pebs;
  ubi->rsvd_pebs += vol->reserved_pebs;
  spin_unlock(&ubi->volumes_lock);

  vol->vol_id = vol_id;
  vol->alignment = req->alignment;
  vol->data_pad = ubi->leb_size % vol->alignment;
  vol->vol_type = req->vol_type;
  vol->name_len = req->name_len;
  memcpy(vol->name, req->name, static_cast<size_t>(vol->name_len));
  vol->ubi = ubi;

  // Erasures still pending for an earlier volume with this id must be done.
  err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
  if (err) goto out_acc;
  err = -ENOMEM;
  vol->eba_tbl = static_cast<int*>(kmalloc(static_cast<size_t>(vol->reserved_pebs) * sizeof(int), GFP_KERNEL));
  if (!vol->eba_tbl) goto out_acc;
  for (i = 0; i < vol->reserved_pebs; i++) vol->eba_tbl[i] = UBI_LEB_UNMAPPED;

  if (vol->vol_type == VOLUME_DYNAMIC) {
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = static_cast<s64>(vol->used_ebs) * vol->usable_leb_size;
  } else {
    vol->used_bytes = 0;
    vol->used_ebs = 0;
    vol->last_eb_bytes = vol->usable_leb_size;
  }

  cdev_init(&vol->cdev_, &ubi_vol_cdev_operations);
  err = cdev_add(&vol->cdev_, MKDEV(MAJOR(ubi->cdev_.dev), static_cast<u32>(vol_id + 1)), 1);
  if (err) {
    ubi_err("cannot add character device");
    goto out_mapping;
  }
  init_vol_dev(ubi, vol);
  err = device_register(&vol->dev);
  if (err) {
    ubi_err("cannot register device");
    goto out_cdev;
  }
  do_free = 0;  // the node's release frees the record from here on
  err = volume_create_attributes(vol);
  if (err) goto out_sysfs;

  {
    vtbl_record r = {};
    r.set_reserved_pebs(static_cast<u32>(vol->reserved_pebs));
    r.set_alignment(static_cast<u32>(vol->alignment));
    r.set_data_pad(static_cast<u32>(vol->data_pad));
    r.set_name_len(static_cast<u16>(vol->name_len));
    r.set_vol_type(vol->vol_type == VOLUME_DYNAMIC ? VID_DYNAMIC : VID_STATIC);
    memcpy(r.name(), vol->name, static_cast<size_t>(vol->name_len));
    err = ubi_change_vtbl_record(ubi, vol_id, &r);
    if (err) goto out_attrs;
  }

  spin_lock(&ubi->volumes_lock);
  ubi->volumes[vol_id] = vol;
  ubi->vol_count += 1;
  spin_unlock(&ubi->volumes_lock);
  ubi_volume_notify(ubi, vol, NOTIFY_ADDED);
  return 0;

out_attrs:
  volume_create_attributes_remove(vol, VOL_ATTR_COUNT);
out_sysfs:
  give_back_pebs(ubi, vol->reserved_pebs);
  cdev_del(&vol->cdev_);
  device_unregister(&vol->dev);
  ubi_err("cannot create volume %d, error %d", vol_id, err);
  return err;
out_cdev:
  cdev_del(&vol->cdev_);
out_mapping:
  kfree(vol->eba_tbl);
  vol->eba_tbl = nullptr;
out_acc:
  give_back_pebs(ubi, vol->reserved_pebs);
  if (do_free) kfree(vol);
  ubi_err("cannot create volume %d, error %d", vol_id, err);
  return err;
out_unlock:
  spin_unlock(&ubi->volumes_lock);
  kfree(vol);
  ubi_err("cannot create volume %d, error %d", vol_id, err);
  return err;
}

int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  int i, err, vol_id = vol->vol_id, reserved_pebs = vol->reserved_pebs;
  if (ubi->ro_mode) return -EROFS;

  spin_lock(&ubi->volumes_lock);
  if (vol->ref_count > 1) {
    spin_unlock(&ubi->volumes_lock);
    return -EBUSY;
  }
  ubi->volumes[vol_id] = nullptr;
  spin_unlock(&ubi->volumes_lock);

  if (!no_vtbl) {
    err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
    if (err) goto out_err;
  }
  for (i = 0; i < vol->reserved_pebs; i++) {
    err = ubi_eba_unmap_leb(ubi, vol, i);
    if (err) goto out_err;
  }

  cdev_del(&vol->cdev_);
  volume_create_attributes_remove(vol, VOL_ATTR_COUNT);
  device_unregister(&vol->dev);  // the descriptor's reference frees the record

  spin_lock(&ubi->volumes_lock);
  ubi->rsvd_pebs -= reserved_pebs;
  ubi->avail_pebs += reserved_pebs;
  ubi_update_reserved(ubi);
  ubi->vol_count -= 1;
  spin_unlock(&ubi->volumes_lock);
  ubi_volume_notify(ubi, vol, NOTIFY_REMOVED);
  return 0;

out_err:
  ubi_err("cannot remove volume %d, error %d", vol_id, err);
  spin_lock(&ubi->volumes_lock);
  ubi->volumes[vol_id] = vol;
  spin_unlock(&ubi->volumes_lock);
  return err;
}

int ubi_resize_volume(ubi_volume_desc* desc, int reserved_pebs) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  int i, err, pebs, vol_id = vol->vol_id;
  if (ubi->ro_mode) return -EROFS;
  if (vol->vol_type == VOLUME_STATIC && reserved_pebs < vol->used_ebs) {
    ubi_err("too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
    return -EINVAL;
  }
  if (reserved_pebs == vol->reserved_pebs) return 0;

  auto* new_mapping = static_cast<int*>(kmalloc(static_cast<size_t>(reserved_pebs) * sizeof(int), GFP_KERNEL));
  if (!new_mapping) return -ENOMEM;
  for (i = 0; i < reserved_pebs; i++) new_mapping[i] = UBI_LEB_UNMAPPED;

  spin_lock(&ubi->volumes_lock);
  if (vol->ref_count > 1) {
    spin_unlock(&ubi->volumes_lock);
    err = -EBUSY;
    goto out_free;
  }
  spin_unlock(&ubi->volumes_lock);

  pebs = reserved_pebs - vol->reserved_pebs;
  if (pebs > 0) {
    spin_lock(&ubi->volumes_lock);
    if (pebs > ubi->avail_pebs) {
      ubi_err("not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
      if (ubi->corr_peb_count) ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
      spin_unlock(&ubi->volumes_lock);
      err = -ENOSPC;
      goto out_free;
    }
    ubi->avail_pebs -= pebs;
    ubi->rsvd_pebs += pebs;
    for (i = 0; i < vol->reserved_pebs; i++) new_mapping[i] = vol->eba_tbl[i];
    kfree(vol->eba_tbl);
    vol->eba_tbl = new_mapping;
    new_mapping = nullptr;
    spin_unlock(&ubi->volumes_lock);
  }

  {
    vtbl_record r = ubi->vtbl[vol_id];
    r.set_reserved_pebs(static_cast<u32>(reserved_pebs));
    err = ubi_change_vtbl_record(ubi, vol_id, &r);
    if (err) goto out_acc;
  }

  if (pebs < 0) {
    for (i = 0; i < -pebs; i++) {
      err = ubi_eba_unmap_leb(ubi, vol, reserved_pebs + i);
      if (err) goto out_acc;
    }
    spin_lock(&ubi->volumes_lock);
    ubi->rsvd_pebs += pebs;
    ubi->avail_pebs -= pebs;
    ubi_update_reserved(ubi);
    for (i = 0; i < reserved_pebs; i++) new_mapping[i] = vol->eba_tbl[i];
    kfree(vol->eba_tbl);
    vol->eba_tbl = new_mapping;
    new_mapping = nullptr;
    spin_unlock(&ubi->volumes_lock);
  }

  vol->reserved_pebs = reserved_pebs;
  if (vol->vol_type == VOLUME_DYNAMIC) {
    vol->used_ebs = reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = static_cast<s64>(vol->used_ebs) * vol->usable_leb_size;
  }
  ubi_volume_notify(ubi, vol, NOTIFY_RESIZED);
  return 0;

out_acc:
  if (pebs > 0) give_back_pebs(ubi, pebs);
out_free:
  kfree(new_mapping);
  return err;
}

int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list) {
  int err = ubi_vtbl_rename_volumes(ubi, rename_list);
  if (err) return err;
  ubi_rename_entry* re;
  list_for_each_entry(re, rename_list, list) {
    if (re->remove) {
      err = ubi_remove_volume(re->desc, 1);
      if (err) break;
    } else {
      ubi_volume* vol = re->desc->vol;
      spin_lock(&ubi->volumes_lock);
      vol->name_len = re->new_name_len;
      memcpy(vol->name, re->new_name, static_cast<size_t>(re->new_name_len) + 1);
      spin_unlock(&ubi->volumes_lock);
      ubi_volume_notify(ubi, vol, NOTIFY_RENAMED);
    }
  }
  return err;
}

int ubi_add_volume(ubi_device* ubi, ubi_volume* vol) {
  int err, vol_id = vol->vol_id;
  cdev_init(&vol->cdev_, &ubi_vol_cdev_operations);
  err = cdev_add(&vol->cdev_, MKDEV(MAJOR(ubi->cdev_.dev), static_cast<u32>(vol_id + 1)), 1);
  if (err) {
    ubi_err("cannot add character device for volume %d, error %d", vol_id, err);
    return err;
  }
  init_vol_dev(ubi, vol);
  err = device_register(&vol->dev);
  if (err) {
    // Keep the record: the attach code frees it.
    get_device(&vol->dev);
    cdev_del(&vol->cdev_);
    return err;
  }
  err = volume_create_attributes(vol);
  if (err) {
    get_device(&vol->dev);
    device_unregister(&vol->dev);
    cdev_del(&vol->cdev_);
    return err;
  }
  return 0;
}

void ubi_free_volume(ubi_device* ubi, ubi_volume* vol) {
  ubi->volumes[vol->vol_id] = nullptr;
  cdev_del(&vol->cdev_);
  volume_create_attributes_remove(vol, VOL_ATTR_COUNT);
  device_unregister(&vol->dev);
}

}  // namespace zelvo
