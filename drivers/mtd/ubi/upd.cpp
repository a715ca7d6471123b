// Whole-volume updates and atomic LEB changes fed by writes to a volume's
// character device. An update sets the update marker in the volume table
// before the first LEB is touched and clears it after the last byte is on
// flash, so an interrupted update leaves a volume that reports itself
// damaged; a LEB change collects the new contents and hands them to the
// atomic change in one piece.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/mtd/ubi_user.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

int set_update_marker(ubi_device* ubi, ubi_volume* vol) {
  if (vol->upd_marker) {
    ubi_assert(ubi->vtbl[vol->vol_id].upd_marker());
    return 0;
  }
  vtbl_record r = ubi->vtbl[vol->vol_id];
  r.set_upd_marker(1);
  mutex_lock(&ubi->device_mutex);
  int err = ubi_change_vtbl_record(ubi, vol->vol_id, &r);
  vol->upd_marker = 1;
  mutex_unlock(&ubi->device_mutex);
  return err;
}

int clear_update_marker(ubi_device* ubi, ubi_volume* vol, s64 bytes) {
  ubi_assert(vol->upd_marker && ubi->vtbl[vol->vol_id].upd_marker());
  vtbl_record r = ubi->vtbl[vol->vol_id];
  r.set_upd_marker(0);
  if (vol->vol_type == VOLUME_STATIC) {
    vol->corrupted = 0;
    vol->used_bytes = bytes;
    u32 rem = 0;
    u64 q = ubi_div_u64_rem(static_cast<u64>(bytes), static_cast<u32>(vol->usable_leb_size), &rem);
    vol->used_ebs = static_cast<int>(q);
    if (rem) {
      vol->used_ebs += 1;
      vol->last_eb_bytes = static_cast<int>(rem);
    } else {
      vol->last_eb_bytes = vol->usable_leb_size;
    }
  }
  mutex_lock(&ubi->device_mutex);
  int err = ubi_change_vtbl_record(ubi, vol->vol_id, &r);
  vol->upd_marker = 0;
  mutex_unlock(&ubi->device_mutex);
  return err;
}

int round_up_io(const ubi_device* ubi, int len) { return (len + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1); }

int write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int len, int used_ebs) {
  if (vol->vol_type == VOLUME_DYNAMIC) {
    int l = round_up_io(ubi, len);
    memset(static_cast<u8*>(buf) + len, 0xFF, static_cast<size_t>(l - len));
    len = ubi_calc_data_len(ubi, buf, l);
    if (len == 0) return 0;  // all 0xFF: the LEB stays unmapped
    return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
  }
  // Static volumes keep the exact length; the padding is zeroes.
  memset(static_cast<u8*>(buf) + len, 0, static_cast<size_t>(vol->usable_leb_size - len));
  return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

}  // namespace

int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes) {
  ubi_assert(!vol->updating && !vol->changing_leb);
  vol->updating = 1;
  int err = set_update_marker(ubi, vol);
  if (err) return err;
  for (int i = 0; i < vol->reserved_pebs; i++) {
    err = ubi_eba_unmap_leb(ubi, vol, i);
    if (err) return err;
  }
  if (bytes == 0) {
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err) return err;
    err = clear_update_marker(ubi, vol, 0);
    if (err) return err;
    vol->updating = 0;
    return 0;
  }
  vol->upd_buf = vmalloc(static_cast<unsigned long>(ubi->leb_size));
  if (!vol->upd_buf) return -ENOMEM;
  vol->upd_ebs = static_cast<int>(
      ubi_div_u64(static_cast<u64>(bytes) + vol->usable_leb_size - 1, static_cast<u32>(vol->usable_leb_size)));
  vol->upd_bytes = bytes;
  vol->upd_received = 0;
  return 0;
}

int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_change_request* req) {
  ubi_assert(!vol->updating && !vol->changing_leb);
  if (req->bytes == 0) return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);
  vol->upd_bytes = req->bytes;
  vol->upd_received = 0;
  vol->changing_leb = 1;
  vol->ch_lnum = req->lnum;
  vol->upd_buf = vmalloc(static_cast<unsigned long>(round_up_io(ubi, req->bytes)));
  if (!vol->upd_buf) return -ENOMEM;
  return 0;
}

int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, u32 buf, int count) {
  if (ubi->ro_mode) return -EROFS;
  u32 offs32 = 0;
  int lnum = static_cast<int>(ubi_div_u64_rem(static_cast<u64>(vol->upd_received),
                                          static_cast<u32>(vol->usable_leb_size), &offs32));
  int offs = static_cast<int>(offs32);
  if (vol->upd_received + count > vol->upd_bytes) count = static_cast<int>(vol->upd_bytes - vol->upd_received);
  int to_write = count, err = 0;
  auto* ubuf = static_cast<u8*>(vol->upd_buf);

  if (offs != 0) {
    // A LEB is partly collected: fill it up first.
    int len = vol->usable_leb_size - offs;
    if (len > count) len = count;
    if (copy_from_user(ubuf + offs, buf, static_cast<u32>(len))) return -EFAULT;
    if (offs + len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
      int flush_len = offs + len;
      ubi_assert(flush_len <= vol->usable_leb_size);
      err = write_leb(ubi, vol, lnum, ubuf, flush_len, vol->upd_ebs);
      if (err) return err;
    }
    vol->upd_received += len;
    count -= len;
    buf += static_cast<u32>(len);
    lnum += 1;
  }
  while (count) {
    int len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
    if (copy_from_user(ubuf, buf, static_cast<u32>(len))) return -EFAULT;
    if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
      err = write_leb(ubi, vol, lnum, ubuf, len, vol->upd_ebs);
      if (err) break;
    }
    vol->upd_received += len;
    count -= len;
    lnum += 1;
    buf += static_cast<u32>(len);
  }
  ubi_assert(vol->upd_received <= vol->upd_bytes);
  if (vol->upd_received == vol->upd_bytes) {
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err) return err;
    err = clear_update_marker(ubi, vol, vol->upd_bytes);
    if (err) return err;
    vol->updating = 0;
    err = to_write;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  }
  return err;
}

int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, u32 buf, int count) {
  if (ubi->ro_mode) return -EROFS;
  if (vol->upd_received + count > vol->upd_bytes) count = static_cast<int>(vol->upd_bytes - vol->upd_received);
  auto* ubuf = static_cast<u8*>(vol->upd_buf);
  if (copy_from_user(ubuf + vol->upd_received, buf, static_cast<u32>(count))) return -EFAULT;
  vol->upd_received += count;
  if (vol->upd_received == vol->upd_bytes) {
    int len = round_up_io(ubi, static_cast<int>(vol->upd_bytes));
    memset(ubuf + vol->upd_bytes, 0xFF, static_cast<size_t>(len - vol->upd_bytes));
    len = ubi_calc_data_len(ubi, ubuf, len);
    int err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, ubuf, len);
    if (err) return err;
  }
  ubi_assert(vol->upd_received <= vol->upd_bytes);
  if (vol->upd_received == vol->upd_bytes) {
    vol->changing_leb = 0;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
    return count;
  }
  return 0;
}

}  // namespace zelvo
