// The UBI character devices: the control device (attach, detach), one
// device per UBI device (create, remove, resize, rename volumes) and one per
// volume (read, direct write, whole-volume update, LEB change, erase, map,
// unmap, properties).
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/miscdevice.h>
#include <zelvo/mtd/ubi_user.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubi.h"

namespace zelvo {

namespace {

ubi_volume_desc* desc_of(file* f) { return static_cast<ubi_volume_desc*>(f->private_data); }

// Gives the caller the volume alone for an update or LEB change; the old
// mode, or -EBUSY when someone else has it open.
int get_exclusive(ubi_volume_desc* desc) {
  ubi_volume* vol = desc->vol;
  spin_lock(&vol->ubi->volumes_lock);
  int users = vol->readers + vol->writers + vol->exclusive;
  ubi_assert(users > 0);
  int err;
  if (users > 1) {
    ubi_err("%d users for volume %d", users, vol->vol_id);
    err = -EBUSY;
  } else {
    vol->readers = vol->writers = 0;
    vol->exclusive = 1;
    err = desc->mode;
    desc->mode = OPEN_EXCLUSIVE;
  }
  spin_unlock(&vol->ubi->volumes_lock);
  return err;
}

void revoke_exclusive(ubi_volume_desc* desc) {
  ubi_volume* vol = desc->vol;
  spin_lock(&vol->ubi->volumes_lock);
  ubi_assert(vol->exclusive == 1 && desc->mode == OPEN_EXCLUSIVE);
  vol->exclusive = 0;
  vol->writers = 1;
  desc->mode = OPEN_READWRITE;
  spin_unlock(&vol->ubi->volumes_lock);
}

// ---- Volume devices ----------------------------------------------------------------------

int vol_cdev_open(inode* node, file* f) {
  int ubi_num = ubi_major2num(static_cast<int>(MAJOR(node->i_rdev)));
  if (ubi_num < 0) return ubi_num;
  int vol_id = static_cast<int>(MINOR(node->i_rdev)) - 1;
  int mode = (f->f_mode & FM_WRITE) ? OPEN_READWRITE : OPEN_READONLY;
  ubi_volume_desc* desc = ubi_open_volume(ubi_num, vol_id, mode);
  if (IS_ERR(desc)) return static_cast<int>(PTR_ERR(desc));
  f->private_data = desc;
  return 0;
}

int vol_cdev_release(inode*, file* f) {
  ubi_volume_desc* desc = desc_of(f);
  ubi_volume* vol = desc->vol;
  if (vol->updating) {
    ubi_warn("update of volume %d not finished, volume is damaged", vol->vol_id);
    ubi_assert(!vol->changing_leb);
    vol->updating = 0;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  } else if (vol->changing_leb) {
    vol->changing_leb = 0;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  }
  ubi_close_volume(desc);
  return 0;
}

s64 vol_cdev_llseek(file* f, s64 offset, int whence) {
  ubi_volume* vol = desc_of(f)->vol;
  if (vol->updating) {
    ubi_err("updating");
    return -EBUSY;
  }
  s64 new_offset;
  switch (whence) {
    case 0:
      new_offset = offset;
      break;
    case 1:
      new_offset = f->f_pos + offset;
      break;
    case 2:
      new_offset = vol->used_bytes + offset;
      break;
    default:
      return -EINVAL;
  }
  if (new_offset < 0 || new_offset > vol->used_bytes) {
    ubi_err("bad seek %lld", static_cast<long long>(new_offset));
    return -EINVAL;
  }
  f->f_pos = new_offset;
  return new_offset;
}

int vol_cdev_fsync(file* f, s64, s64, int) {
  ubi_volume_desc* desc = desc_of(f);
  inode* node = file_inode(f);
  mutex_lock(&node->i_mutex);
  int err = ubi_sync(desc->vol->ubi->ubi_num);
  mutex_unlock(&node->i_mutex);
  return err;
}

// A bounce buffer for count bytes: a whole LEB, or the count rounded up.
void* alloc_bounce(const ubi_device* ubi, const ubi_volume* vol, size_t count, int* size) {
  int tbuf_size = vol->usable_leb_size;
  if (count < static_cast<size_t>(tbuf_size))
    tbuf_size = (static_cast<int>(count) + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
  *size = tbuf_size;
  return vmalloc(static_cast<unsigned long>(tbuf_size));
}

ssize_t vol_cdev_read(file* f, u32 buf, size_t count, s64* offp) {
  ubi_volume* vol = desc_of(f)->vol;
  ubi_device* ubi = vol->ubi;
  if (vol->updating) {
    ubi_err("updating");
    return -EBUSY;
  }
  if (vol->upd_marker) {
    ubi_err("damaged volume, update marker is set");
    return -EBADF;
  }
  if (*offp == vol->used_bytes || count == 0) return 0;
  if (*offp < 0 || *offp > vol->used_bytes) return -EINVAL;
  if (static_cast<u64>(*offp) + count > static_cast<u64>(vol->used_bytes))
    count = static_cast<size_t>(vol->used_bytes - *offp);

  int tbuf_size;
  void* tbuf = alloc_bounce(ubi, vol, count, &tbuf_size);
  if (!tbuf) return -ENOMEM;
  u32 off32;
  int lnum = static_cast<int>(ubi_div_u64_rem(static_cast<u64>(*offp), static_cast<u32>(vol->usable_leb_size), &off32));
  int off = static_cast<int>(off32);
  size_t left = count;
  int err = 0;
  do {
    cond_resched();
    int len = left > static_cast<size_t>(tbuf_size) ? tbuf_size : static_cast<int>(left);
    if (off + len >= vol->usable_leb_size) len = vol->usable_leb_size - off;
    err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
    if (err) break;
    off += len;
    if (off == vol->usable_leb_size) {
      lnum += 1;
      off -= vol->usable_leb_size;
    }
    left -= static_cast<size_t>(len);
    *offp += len;
    if (copy_to_user(buf, tbuf, static_cast<u32>(len))) {
      err = -EFAULT;
      break;
    }
    buf += static_cast<u32>(len);
  } while (left);
  vfree(tbuf);
  return err ? err : static_cast<ssize_t>(count - left);
}

// A plain write, only with direct writes allowed: whole minimal I/O units.
ssize_t vol_cdev_direct_write(file* f, u32 buf, size_t count, s64* offp) {
  ubi_volume* vol = desc_of(f)->vol;
  ubi_device* ubi = vol->ubi;
  if (!vol->direct_writes) return -EPERM;
  if (vol->vol_type == VOLUME_STATIC) return -EROFS;
  if (*offp < 0 || *offp > vol->used_bytes) return -EINVAL;
  u32 off32;
  int lnum = static_cast<int>(ubi_div_u64_rem(static_cast<u64>(*offp), static_cast<u32>(vol->usable_leb_size), &off32));
  int off = static_cast<int>(off32);
  if (off & (ubi->min_io_size - 1)) {
    ubi_err("unaligned position");
    return -EINVAL;
  }
  if (static_cast<u64>(*offp) + count > static_cast<u64>(vol->used_bytes))
    count = static_cast<size_t>(vol->used_bytes - *offp);
  if (count & static_cast<size_t>(ubi->min_io_size - 1)) {
    ubi_err("unaligned write length");
    return -EINVAL;
  }
  if (!count) return 0;
  int tbuf_size;
  void* tbuf = alloc_bounce(ubi, vol, count, &tbuf_size);
  if (!tbuf) return -ENOMEM;
  size_t left = count;
  int err = 0;
  while (left) {
    cond_resched();
    int len = left > static_cast<size_t>(tbuf_size) ? tbuf_size : static_cast<int>(left);
    if (off + len >= vol->usable_leb_size) len = vol->usable_leb_size - off;
    if (copy_from_user(tbuf, buf, static_cast<u32>(len))) {
      err = -EFAULT;
      break;
    }
    err = ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
    if (err) break;
    off += len;
    if (off == vol->usable_leb_size) {
      lnum += 1;
      off -= vol->usable_leb_size;
    }
    left -= static_cast<size_t>(len);
    *offp += len;
    buf += static_cast<u32>(len);
  }
  vfree(tbuf);
  return err ? err : static_cast<ssize_t>(count - left);
}

ssize_t vol_cdev_write(file* f, u32 buf, size_t count, s64* offp) {
  ubi_volume_desc* desc = desc_of(f);
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  if (!vol->updating && !vol->changing_leb) return vol_cdev_direct_write(f, buf, count, offp);
  int n = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  bool updating = vol->updating;
  int err = updating ? ubi_more_update_data(ubi, vol, buf, n) : ubi_more_leb_change_data(ubi, vol, buf, n);
  if (err < 0) {
    ubi_err("cannot accept more %zu bytes of data, error %d", count, err);
    return err;
  }
  if (!err) return static_cast<ssize_t>(count);
  // The update or change is complete: err bytes of this write were taken.
  count = static_cast<size_t>(err);
  if (updating) {
    err = ubi_check_volume(ubi, vol->vol_id);
    if (err < 0) return err;
    if (err) {
      ubi_warn("volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
      vol->corrupted = 1;
    }
    vol->checked = 1;
    ubi_volume_notify(ubi, vol, NOTIFY_UPDATED);
  }
  revoke_exclusive(desc);
  return static_cast<ssize_t>(count);
}

int vol_start_update(file* f, ubi_volume_desc* desc, u32 argp) {
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  s64 bytes;
  if (copy_from_user(&bytes, argp, sizeof(bytes))) return -EFAULT;
  if (desc->mode == OPEN_READONLY) return -EROFS;
  s64 rsvd_bytes = static_cast<s64>(vol->reserved_pebs) * vol->usable_leb_size;
  if (bytes < 0 || bytes > rsvd_bytes) return -EINVAL;
  int err = get_exclusive(desc);
  if (err < 0) return err;
  err = ubi_start_update(ubi, vol, bytes);
  if (bytes == 0) revoke_exclusive(desc);
  (void)f;
  return err;
}

s32 vol_cdev_ioctl(file* f, u32 cmd, u32 argp) {
  ubi_volume_desc* desc = desc_of(f);
  ubi_volume* vol = desc->vol;
  ubi_device* ubi = vol->ubi;
  switch (cmd) {
    case VOL_START_UPDATE:
      return vol_start_update(f, desc, argp);
    case VOL_CHANGE_LEB: {
      ubi_change_request req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      if (desc->mode == OPEN_READONLY || vol->vol_type == VOLUME_STATIC) return -EROFS;
      if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
        return -EINVAL;
      int err = get_exclusive(desc);
      if (err < 0) return err;
      err = ubi_start_leb_change(ubi, vol, &req);
      if (req.bytes == 0) revoke_exclusive(desc);
      return err;
    }
    case VOL_ERASE_LEB: {
      s32 lnum;
      if (copy_from_user(&lnum, argp, sizeof(lnum))) return -EFAULT;
      if (desc->mode == OPEN_READONLY || vol->vol_type == VOLUME_STATIC) return -EROFS;
      if (lnum < 0 || lnum >= vol->reserved_pebs) return -EINVAL;
      int err = ubi_eba_unmap_leb(ubi, vol, lnum);
      if (err) return err;
      return ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    }
    case VOL_MAP_LEB: {
      ubi_map_request req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      return ubi_leb_map(desc, req.lnum);
    }
    case VOL_UNMAP_LEB: {
      s32 lnum;
      if (copy_from_user(&lnum, argp, sizeof(lnum))) return -EFAULT;
      return ubi_leb_unmap(desc, lnum);
    }
    case VOL_IS_MAPPED: {
      s32 lnum;
      if (copy_from_user(&lnum, argp, sizeof(lnum))) return -EFAULT;
      return ubi_is_mapped(desc, lnum);
    }
    case VOL_SET_PROPERTY: {
      ubi_property_request req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      if (req.property != PROPERTY_DIRECT_WRITE) return -EINVAL;
      mutex_lock(&ubi->device_mutex);
      vol->direct_writes = req.value != 0;
      mutex_unlock(&ubi->device_mutex);
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

// ---- UBI devices ------------------------------------------------------------------------

int verify_mkvol_req(const ubi_device* ubi, const ubi_mkvol_req* req) {
  int err = -EINVAL;
  if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0) goto bad;
  if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != UBI_VOL_NUM_AUTO) goto bad;
  if (req->alignment == 0 || req->bytes == 0) goto bad;
  if (req->vol_type != VOLUME_DYNAMIC && req->vol_type != VOLUME_STATIC) goto bad;
  if (req->alignment > ubi->leb_size) goto bad;
  if (req->alignment != 1 && (req->alignment & (ubi->min_io_size - 1))) goto bad;
  if (req->name[0] == '\0' || req->name_len == 0) goto bad;
  if (req->name_len > UBI_VOL_NAME_MAX) {
    err = -ENAMETOOLONG;
    goto bad;
  }
  if (static_cast<int>(strnlen(req->name, static_cast<size_t>(req->name_len) + 1)) != req->name_len) goto bad;
  return 0;
bad:
  ubi_err("bad volume creation request");
  printk(KERN_ERR "Volume creation request dump:\n");
  printk(KERN_ERR "\tvol_id    %d\n", req->vol_id);
  printk(KERN_ERR "\talignment %d\n", req->alignment);
  printk(KERN_ERR "\tbytes     %lld\n", static_cast<long long>(req->bytes));
  printk(KERN_ERR "\tvol_type  %d\n", req->vol_type);
  printk(KERN_ERR "\tname_len  %d\n", req->name_len);
  printk(KERN_ERR "\t1st 16 characters of name: %.16s\n", req->name);
  return err;
}

void free_rename_list(list_head* list) {
  ubi_rename_entry *re, *re1;
  list_for_each_entry_safe(re, re1, list, list) {
    ubi_close_volume(re->desc);
    list_del(&re->list);
    kfree(re);
  }
}

int rename_volumes(ubi_device* ubi, ubi_rename_request* req) {
  int i, n, err;
  list_head rename_list;
  INIT_LIST_HEAD(&rename_list);
  if (static_cast<u32>(req->count) > UBI_MAX_RNVOL) return -EINVAL;
  if (req->count == 0) return 0;
  for (i = 0; i < req->count; i++) {
    ubi_rename_entry_req* e = &req->ents[i];
    if (e->vol_id < 0 || e->vol_id >= ubi->vtbl_slots) return -EINVAL;
    if (e->name_len < 0) return -EINVAL;
    if (e->name_len > UBI_VOL_NAME_MAX) return -ENAMETOOLONG;
    e->name[e->name_len] = '\0';
    if (static_cast<int>(strlen(e->name)) != e->name_len) return -EINVAL;
  }
  for (i = 0; i < req->count - 1; i++) {
    for (n = i + 1; n < req->count; n++) {
      if (req->ents[i].vol_id == req->ents[n].vol_id) {
        ubi_err("duplicated volume id %d", req->ents[i].vol_id);
        return -EINVAL;
      }
      if (!strcmp(req->ents[i].name, req->ents[n].name)) {
        ubi_err("duplicated volume name \"%s\"", req->ents[i].name);
        return -EINVAL;
      }
    }
  }
  for (i = 0; i < req->count; i++) {
    int vol_id = req->ents[i].vol_id, name_len = req->ents[i].name_len;
    const char* name = req->ents[i].name;
    auto* re = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
    if (!re) {
      err = -ENOMEM;
      goto out_free;
    }
    re->desc = ubi_open_volume(ubi->ubi_num, vol_id, OPEN_EXCLUSIVE);
    if (IS_ERR(re->desc)) {
      err = static_cast<int>(PTR_ERR(re->desc));
      ubi_err("cannot open volume %d, error %d", vol_id, err);
      kfree(re);
      goto out_free;
    }
    if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, static_cast<size_t>(name_len))) {
      ubi_close_volume(re->desc);
      kfree(re);
      continue;
    }
    re->new_name_len = name_len;
    memcpy(re->new_name, name, static_cast<size_t>(name_len));
    list_add_tail(&re->list, &rename_list);
  }
  if (list_empty(&rename_list)) return 0;

  {
    ubi_rename_entry* re;
    list_for_each_entry(re, &rename_list, list) {
      bool no_remove_needed = false;
      ubi_rename_entry* re1;
      // A volume that holds the new name and is itself renamed needs nothing.
      list_for_each_entry(re1, &rename_list, list) {
        if (re->new_name_len == re1->desc->vol->name_len &&
            !memcmp(re->new_name, re1->desc->vol->name, static_cast<size_t>(re1->desc->vol->name_len))) {
          no_remove_needed = true;
          break;
        }
      }
      if (no_remove_needed) continue;
      ubi_volume_desc* desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, OPEN_EXCLUSIVE);
      if (IS_ERR(desc)) {
        err = static_cast<int>(PTR_ERR(desc));
        if (err == -ENODEV) continue;
        ubi_err("cannot open volume \"%s\", error %d", re->new_name, err);
        goto out_free;
      }
      auto* re2 = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
      if (!re2) {
        err = -ENOMEM;
        ubi_close_volume(desc);
        goto out_free;
      }
      re2->remove = 1;
      re2->desc = desc;
      list_add(&re2->list, &rename_list);
    }
  }
  mutex_lock(&ubi->device_mutex);
  err = ubi_rename_volumes(ubi, &rename_list);
  mutex_unlock(&ubi->device_mutex);
out_free:
  free_rename_list(&rename_list);
  return err;
}

s32 ubi_cdev_ioctl_dev(ubi_device* ubi, u32 cmd, u32 argp) {
  switch (cmd) {
    case DEV_CREATE_VOLUME: {
      ubi_mkvol_req req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      int err = verify_mkvol_req(ubi, &req);
      if (err) return err;
      mutex_lock(&ubi->device_mutex);
      err = ubi_create_volume(ubi, &req);
      mutex_unlock(&ubi->device_mutex);
      if (err) return err;
      return put_user(req.vol_id, argp) ? -EFAULT : 0;
    }
    case DEV_REMOVE_VOLUME: {
      s32 vol_id;
      if (copy_from_user(&vol_id, argp, sizeof(vol_id))) return -EFAULT;
      ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, vol_id, OPEN_EXCLUSIVE);
      if (IS_ERR(desc)) return static_cast<int>(PTR_ERR(desc));
      mutex_lock(&ubi->device_mutex);
      int err = ubi_remove_volume(desc, 0);
      mutex_unlock(&ubi->device_mutex);
      ubi_close_volume(desc);
      return err;
    }
    case DEV_RESIZE_VOLUME: {
      ubi_resize_request req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) return -EINVAL;
      ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, req.vol_id, OPEN_EXCLUSIVE);
      if (IS_ERR(desc)) return static_cast<int>(PTR_ERR(desc));
      int pebs = static_cast<int>(ubi_div_u64(static_cast<u64>(req.bytes) + desc->vol->usable_leb_size - 1,
                                              static_cast<u32>(desc->vol->usable_leb_size)));
      mutex_lock(&ubi->device_mutex);
      int err = ubi_resize_volume(desc, pebs);
      mutex_unlock(&ubi->device_mutex);
      ubi_close_volume(desc);
      return err;
    }
    case DEV_RENAME_VOLUMES: {
      auto* req = static_cast<ubi_rename_request*>(kmalloc(sizeof(ubi_rename_request), GFP_KERNEL));
      if (!req) return -ENOMEM;
      int err = copy_from_user(req, argp, sizeof(*req)) ? -EFAULT : rename_volumes(ubi, req);
      kfree(req);
      return err;
    }
    default:
      return -ENOTTY;
  }
}

s32 ubi_cdev_ioctl(file* f, u32 cmd, u32 argp) {
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  ubi_device* ubi = ubi_get_by_major(static_cast<int>(MAJOR(file_inode(f)->i_rdev)));
  if (!ubi) return -ENODEV;
  s32 err = ubi_cdev_ioctl_dev(ubi, cmd, argp);
  ubi_put_device(ubi);
  return err;
}

// ---- Control device ---------------------------------------------------------------------

s32 ctrl_cdev_ioctl(file*, u32 cmd, u32 argp) {
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  switch (cmd) {
    case CTRL_ATTACH: {
      ubi_attach_request req;
      if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
      if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO)) return -EINVAL;
      mtd_device* mtd = get_mtd_device(nullptr, req.mtd_num);
      if (IS_ERR(mtd)) return static_cast<int>(PTR_ERR(mtd));
      mutex_lock(&ubi_devices_mutex);
      int err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
      mutex_unlock(&ubi_devices_mutex);
      if (err < 0) {
        put_mtd_device(mtd);
        return err;
      }
      return put_user(err, argp) ? -EFAULT : 0;
    }
    case CTRL_DETACH: {
      s32 ubi_num;
      if (copy_from_user(&ubi_num, argp, sizeof(ubi_num))) return -EFAULT;
      mutex_lock(&ubi_devices_mutex);
      int err = ubi_detach_mtd_dev(ubi_num, 0);
      mutex_unlock(&ubi_devices_mutex);
      return err;
    }
    default:
      return -ENOTTY;
  }
}

s64 no_seek(file*, s64, int) { return -ESPIPE; }

}  // namespace

const file_operations ubi_vol_cdev_operations = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

const file_operations ubi_cdev_operations = {
    .llseek = no_seek,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .llseek = no_seek,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

// The control device is a misc device with a dynamic minor.
namespace {
miscdevice ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_cdev_operations,
    .list = {},
    .parent = nullptr,
    .dev = nullptr,
    .nodename = nullptr,
    .mode = 0,
};
}  // namespace

dev_t ubi_ctrl_devt() { return MKDEV(MISC_MAJOR, static_cast<u32>(ubi_ctrl_cdev.minor)); }

int ubi_ctrl_register() {
  ubi_ctrl_cdev.minor = MISC_DYNAMIC_MINOR;
  return misc_register(&ubi_ctrl_cdev);
}

void ubi_ctrl_deregister() { misc_deregister(&ubi_ctrl_cdev); }

}  // namespace zelvo
