// The volume interface for kernel users: opening volumes by id, name or
// node in one of three modes, the LEB operations on a descriptor with their
// argument checks, descriptions of volumes and devices, device-level sync
// and flush, and the volume notifier chain.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubi.h"

namespace zelvo {

void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di) {
  di->ubi_num = ubi->ubi_num;
  di->leb_size = ubi->leb_size;
  di->leb_start = ubi->leb_start;
  di->min_io_size = ubi->min_io_size;
  di->max_write_size = ubi->max_write_size;
  di->ro_mode = ubi->ro_mode;
  di->cdev_num = ubi->cdev_.dev;
}

int ubi_get_device_info(int ubi_num, ubi_device_info* di) {
  if (static_cast<u32>(ubi_num) >= UBI_MAX_DEVICES) return -EINVAL;
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return -ENODEV;
  ubi_do_get_device_info(ubi, di);
  ubi_put_device(ubi);
  return 0;
}

void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi) {
  vi->vol_id = vol->vol_id;
  vi->ubi_num = ubi->ubi_num;
  vi->size = vol->reserved_pebs;
  vi->used_bytes = vol->used_bytes;
  vi->used_ebs = 0;
  vi->vol_type = vol->vol_type;
  vi->corrupted = vol->corrupted;
  vi->upd_marker = vol->upd_marker;
  vi->alignment = vol->alignment;
  vi->usable_leb_size = vol->usable_leb_size;
  vi->name_len = vol->name_len;
  vi->name = vol->name;
  vi->cdev_num = vol->cdev_.dev;
}

void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi) {
  ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}

ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode) {
  if (static_cast<u32>(ubi_num) >= UBI_MAX_DEVICES) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  if (mode != OPEN_READONLY && mode != OPEN_READWRITE && mode != OPEN_EXCLUSIVE)
    return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));

  int err;
  ubi_volume* vol = nullptr;
  ubi_volume_desc* desc = nullptr;
  if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
    err = -EINVAL;
    goto out_put_ubi;
  }
  desc = static_cast<ubi_volume_desc*>(kmalloc(sizeof(ubi_volume_desc), GFP_KERNEL));
  if (!desc) {
    err = -ENOMEM;
    goto out_put_ubi;
  }
  spin_lock(&ubi->volumes_lock);
  vol = ubi->volumes[vol_id];
  err = -ENODEV;
  if (!vol) goto out_unlock;
  err = -EBUSY;
  switch (mode) {
    case OPEN_READONLY:
      if (vol->exclusive) goto out_unlock;
      vol->readers += 1;
      break;
    case OPEN_READWRITE:
      if (vol->exclusive || vol->writers > 0) goto out_unlock;
      vol->writers += 1;
      break;
    case OPEN_EXCLUSIVE:
      if (vol->exclusive || vol->writers || vol->readers) goto out_unlock;
      vol->exclusive = 1;
      break;
  }
  get_device(&vol->dev);
  vol->ref_count += 1;
  spin_unlock(&ubi->volumes_lock);

  desc->vol = vol;
  desc->mode = mode;

  mutex_lock(&ubi->ckvol_mutex);
  if (!vol->checked) {
    err = ubi_check_volume(ubi, vol_id);
    if (err < 0) {
      mutex_unlock(&ubi->ckvol_mutex);
      ubi_close_volume(desc);
      return static_cast<ubi_volume_desc*>(ERR_PTR(err));
    }
    if (err == 1) {
      ubi_warn("volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
      vol->corrupted = 1;
    }
    vol->checked = 1;
  }
  mutex_unlock(&ubi->ckvol_mutex);
  return desc;

out_unlock:
  spin_unlock(&ubi->volumes_lock);
  kfree(desc);
out_put_ubi:
  ubi_put_device(ubi);
  ubi_err("cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
  return static_cast<ubi_volume_desc*>(ERR_PTR(err));
}

ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode) {
  if (!name) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  int len = static_cast<int>(strnlen(name, UBI_VOL_NAME_MAX + 1));
  if (len > UBI_VOL_NAME_MAX) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  if (static_cast<u32>(ubi_num) >= UBI_MAX_DEVICES) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
  int vol_id = -1;
  spin_lock(&ubi->volumes_lock);
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    ubi_volume* vol = ubi->volumes[i];
    if (vol && len == vol->name_len && !strcmp(name, vol->name)) {
      vol_id = i;
      break;
    }
  }
  spin_unlock(&ubi->volumes_lock);
  ubi_volume_desc* ret = vol_id >= 0 ? ubi_open_volume(ubi_num, vol_id, mode)
                                     : static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
  ubi_put_device(ubi);
  return ret;
}

ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode) {
  if (!pathname || !*pathname) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  path p;
  int err = kern_path(pathname, WALK_FOLLOW, &p);
  if (err) return static_cast<ubi_volume_desc*>(ERR_PTR(err));
  u32 mod = p.dentry->d_inode->i_mode;
  u32 rdev = p.dentry->d_inode->i_rdev;
  path_put(&p);
  if (!S_ISCHR(mod)) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  int ubi_num = ubi_major2num(static_cast<int>(MAJOR(rdev)));
  int vol_id = static_cast<int>(MINOR(rdev)) - 1;
  if (vol_id < 0 || ubi_num < 0) return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
  return ubi_open_volume(ubi_num, vol_id, mode);
}

void ubi_close_volume(ubi_volume_desc* desc) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  spin_lock(&ubi->volumes_lock);
  switch (desc->mode) {
    case OPEN_READONLY:
      vol->readers -= 1;
      break;
    case OPEN_READWRITE:
      vol->writers -= 1;
      break;
    case OPEN_EXCLUSIVE:
      vol->exclusive = 0;
      break;
  }
  vol->ref_count -= 1;
  spin_unlock(&ubi->volumes_lock);
  kfree(desc);
  put_device(&vol->dev);
  ubi_put_device(ubi);
}

namespace {

bool valid_vol_id(const ubi_volume* vol) { return vol->vol_id >= 0 && vol->vol_id < vol->ubi->vtbl_slots; }

// The mode and type checks shared by every writing operation.
int writable(const ubi_volume_desc* desc) {
  if (desc->mode == OPEN_READONLY || desc->vol->vol_type == VOLUME_STATIC) return -EROFS;
  return 0;
}

}  // namespace

int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  int vol_id = vol->vol_id;
  if (!valid_vol_id(vol)) return -EINVAL;
  if (lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 || offset + len > vol->usable_leb_size)
    return -EINVAL;
  if (vol->vol_type == VOLUME_STATIC && lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
    return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  if (len == 0) return 0;
  int err = ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
  if (err && err == -EBADMSG && vol->vol_type == VOLUME_STATIC) {
    ubi_warn("mark volume %d as corrupted", vol_id);
    vol->corrupted = 1;
  }
  return err;
}

int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  if (!valid_vol_id(vol)) return -EINVAL;
  if (int err = writable(desc)) return err;
  if (lnum < 0 || lnum >= vol->reserved_pebs || offset < 0 || len < 0 || offset + len > vol->usable_leb_size)
    return -EINVAL;
  if ((offset & (ubi->min_io_size - 1)) || (len & (ubi->min_io_size - 1))) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  if (len == 0) return 0;
  return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  if (!valid_vol_id(vol)) return -EINVAL;
  if (int err = writable(desc)) return err;
  if (lnum < 0 || lnum >= vol->reserved_pebs || len < 0 || len > vol->usable_leb_size) return -EINVAL;
  if (len & (ubi->min_io_size - 1)) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  if (len == 0) return 0;
  return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

int ubi_leb_erase(ubi_volume_desc* desc, int lnum) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  if (int err = writable(desc)) return err;
  if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  int err = ubi_eba_unmap_leb(ubi, vol, lnum);
  if (err) return err;
  return ubi_wl_flush(ubi, vol->vol_id, lnum);
}

int ubi_leb_unmap(ubi_volume_desc* desc, int lnum) {
  ubi_volume* vol = desc->vol;
  if (int err = writable(desc)) return err;
  if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  return ubi_eba_unmap_leb(vol->ubi, vol, lnum);
}

int ubi_leb_map(ubi_volume_desc* desc, int lnum) {
  ubi_volume* vol = desc->vol;
  if (int err = writable(desc)) return err;
  if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  if (vol->eba_tbl[lnum] >= 0) return -EBADMSG;
  return ubi_eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(ubi_volume_desc* desc, int lnum) {
  ubi_volume* vol = desc->vol;
  if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
  if (vol->upd_marker) return -EBADF;
  return vol->eba_tbl[lnum] >= 0;
}

int ubi_sync(int ubi_num) {
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return -ENODEV;
  mtd_sync(ubi->mtd);
  ubi_put_device(ubi);
  return 0;
}

int ubi_flush(int ubi_num, int vol_id, int lnum) {
  ubi_device* ubi = ubi_get_device(ubi_num);
  if (!ubi) return -ENODEV;
  int err = ubi_wl_flush(ubi, vol_id, lnum);
  ubi_put_device(ubi);
  return err;
}

int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing) {
  int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
  if (err != 0) return err;
  if (ignore_existing) return 0;
  mutex_lock(&ubi_devices_mutex);
  ubi_enumerate_volumes(nb);
  mutex_unlock(&ubi_devices_mutex);
  return err;
}

int ubi_unregister_volume_notifier(notifier_block* nb) {
  return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

}  // namespace zelvo
