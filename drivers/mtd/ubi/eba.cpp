// The eraseblock association: which PEB carries each LEB of each volume,
// and every LEB operation on top of it (read with CRC checks for static
// volumes, write with recovery from write errors, static writes, atomic
// change, unmap, and the copy used by wear levelling). Each LEB has a
// read-write lock held while it is read, written or moved.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

constexpr int EBA_RESERVED_PEBS = 1;  // the spare an atomic change needs

}  // namespace

u64 ubi_next_sqnum(ubi_device* ubi) {
  spin_lock(&ubi->ltree_lock);
  u64 sqnum = ubi->global_sqnum++;
  spin_unlock(&ubi->ltree_lock);
  return sqnum;
}

void ubi_ro_mode(ubi_device* ubi) {
  if (ubi->ro_mode) return;
  ubi->ro_mode = 1;
  ubi_warn("switch to read-only mode");
  ubi_dump_stack();
}

namespace {

int ubi_get_compat(const ubi_device*, int vol_id) { return ubi_is_layout_vol(vol_id) ? COMPAT_REJECT : 0; }

ubi_ltree_entry* ltree_lookup(ubi_device* ubi, int vol_id, int lnum) {
  rb_node* p = ubi->ltree.rb_node;
  while (p) {
    auto* le = rb_entry(p, ubi_ltree_entry, rb);
    if (vol_id < le->vol_id || (vol_id == le->vol_id && lnum < le->lnum))
      p = p->rb_left;
    else if (vol_id > le->vol_id || lnum > le->lnum)
      p = p->rb_right;
    else
      return le;
  }
  return nullptr;
}

// Finds or inserts the entry and counts the caller as a user.
ubi_ltree_entry* ltree_add_entry(ubi_device* ubi, int vol_id, int lnum) {
  auto* le = static_cast<ubi_ltree_entry*>(kmalloc(sizeof(ubi_ltree_entry), GFP_NOFS));
  if (!le) return static_cast<ubi_ltree_entry*>(ERR_PTR(-ENOMEM));
  le->users = 0;
  init_rwsem(&le->mutex);
  le->vol_id = vol_id;
  le->lnum = lnum;

  spin_lock(&ubi->ltree_lock);
  ubi_ltree_entry* le1 = ltree_lookup(ubi, vol_id, lnum);
  if (le1) {
    kfree(le);
    le = le1;
  } else {
    rb_node** p = &ubi->ltree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
      parent = *p;
      auto* e = rb_entry(parent, ubi_ltree_entry, rb);
      if (vol_id < e->vol_id || (vol_id == e->vol_id && lnum < e->lnum))
        p = &(*p)->rb_left;
      else
        p = &(*p)->rb_right;
    }
    rb_link_node(&le->rb, parent, p);
    rb_insert_color(&le->rb, &ubi->ltree);
  }
  le->users += 1;
  spin_unlock(&ubi->ltree_lock);
  return le;
}

void ltree_drop_user(ubi_device* ubi, ubi_ltree_entry* le) {
  spin_lock(&ubi->ltree_lock);
  le->users -= 1;
  ubi_assert(le->users >= 0);
  if (le->users == 0) {
    rb_erase(&le->rb, &ubi->ltree);
    kfree(le);
  }
  spin_unlock(&ubi->ltree_lock);
}

int leb_read_lock(ubi_device* ubi, int vol_id, int lnum) {
  ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le)) return static_cast<int>(PTR_ERR(le));
  down_read(&le->mutex);
  return 0;
}

ubi_ltree_entry* locked_entry(ubi_device* ubi, int vol_id, int lnum) {
  spin_lock(&ubi->ltree_lock);
  ubi_ltree_entry* le = ltree_lookup(ubi, vol_id, lnum);
  spin_unlock(&ubi->ltree_lock);
  return le;
}

void leb_read_unlock(ubi_device* ubi, int vol_id, int lnum) {
  ubi_ltree_entry* le = locked_entry(ubi, vol_id, lnum);
  up_read(&le->mutex);
  ltree_drop_user(ubi, le);
}

int leb_write_lock(ubi_device* ubi, int vol_id, int lnum) {
  ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le)) return static_cast<int>(PTR_ERR(le));
  down_write(&le->mutex);
  return 0;
}

// 0 with the lock held, 1 when busy, or a negative error.
int leb_write_trylock(ubi_device* ubi, int vol_id, int lnum) {
  ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le)) return static_cast<int>(PTR_ERR(le));
  if (down_write_trylock(&le->mutex)) return 0;
  ltree_drop_user(ubi, le);
  return 1;
}

void leb_write_unlock(ubi_device* ubi, int vol_id, int lnum) {
  ubi_ltree_entry* le = locked_entry(ubi, vol_id, lnum);
  up_write(&le->mutex);
  ltree_drop_user(ubi, le);
}

}  // namespace

int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum) {
  if (ubi->ro_mode) return -EROFS;
  int vol_id = vol->vol_id;
  int err = leb_write_lock(ubi, vol_id, lnum);
  if (err) return err;
  int pnum = vol->eba_tbl[lnum];
  if (pnum >= 0) {
    vol->eba_tbl[lnum] = UBI_LEB_UNMAPPED;
    err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
  }
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check) {
  int vol_id = vol->vol_id, scrub = 0;
  u32 crc = 0;
  int err = leb_read_lock(ubi, vol_id, lnum);
  if (err) return err;
  int pnum = vol->eba_tbl[lnum];
  if (pnum < 0) {
    leb_read_unlock(ubi, vol_id, lnum);
    memset(buf, 0xFF, static_cast<size_t>(len));
    return 0;
  }
  if (vol->vol_type == VOLUME_DYNAMIC) check = 0;

retry:
  if (check) {
    vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
    if (!vid) {
      err = -ENOMEM;
      goto out_unlock;
    }
    err = ubi_io_read_vid_hdr(ubi, pnum, vid, 1);
    if (err && err != UBI_IO_BITFLIPS) {
      if (err > 0) {
        if (err == UBI_IO_BAD_HDR_EBADMSG || err == UBI_IO_BAD_HDR) {
          ubi_warn("corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
          err = -EBADMSG;
        } else {
          // A mapped PEB without a header: the table is wrong.
          err = -EINVAL;
          ubi_ro_mode(ubi);
        }
      }
      ubi_free_vid_hdr(ubi, vid);
      goto out_unlock;
    }
    if (err == UBI_IO_BITFLIPS) scrub = 1;
    crc = vid->data_crc();
    ubi_free_vid_hdr(ubi, vid);
  }

  err = ubi_io_read_data(ubi, buf, pnum, offset, len);
  if (err) {
    if (err == UBI_IO_BITFLIPS) {
      scrub = 1;
    } else if (err == -EBADMSG) {
      if (vol->vol_type == VOLUME_DYNAMIC) goto out_unlock;
      scrub = 1;
      if (!check) {
        ubi_msg("force data checking");
        check = 1;
        goto retry;
      }
    } else {
      goto out_unlock;
    }
  }
  if (check) {
    u32 crc1 = ubi_crc32(buf, static_cast<size_t>(len));
    if (crc1 != crc) {
      ubi_warn("CRC error: calculated %#08x, must be %#08x", crc1, crc);
      err = -EBADMSG;
      goto out_unlock;
    }
  }
  err = 0;
  if (scrub) err = ubi_wl_scrub_peb(ubi, pnum);

out_unlock:
  leb_read_unlock(ubi, vol_id, lnum);
  return err;
}

namespace {

// A write into a mapped PEB failed: move what it holds, plus the new data,
// to another PEB.
int recover_peb(ubi_device* ubi, int pnum, int vol_id, int lnum, const void* buf, int offset, int len) {
  ubi_volume* vol = ubi->volumes[vol_id2idx(ubi, vol_id)];
  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) return -ENOMEM;
  int err = 0;
  for (int tries = 0;; tries++) {
    int new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) {
      ubi_free_vid_hdr(ubi, vid);
      return new_pnum;
    }
    ubi_msg("recover PEB %d, move data to PEB %d", pnum, new_pnum);
    err = ubi_io_read_vid_hdr(ubi, pnum, vid, 1);
    if (err && err != UBI_IO_BITFLIPS) {
      if (err > 0) err = -EIO;
      ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
      break;
    }
    vid->set_sqnum(ubi_next_sqnum(ubi));
    err = ubi_io_write_vid_hdr(ubi, new_pnum, vid);
    if (!err) {
      mutex_lock(&ubi->buf_mutex);
      auto* pb = static_cast<u8*>(ubi->peb_buf);
      memset(pb + offset, 0xFF, static_cast<size_t>(len));
      int rerr = offset ? ubi_io_read_data(ubi, pb, pnum, 0, offset) : 0;
      if (rerr && rerr != UBI_IO_BITFLIPS) {
        mutex_unlock(&ubi->buf_mutex);
        ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
        err = rerr;
        break;
      }
      memcpy(pb + offset, buf, static_cast<size_t>(len));
      err = ubi_io_write_data(ubi, pb, new_pnum, 0, offset + len);
      mutex_unlock(&ubi->buf_mutex);
    }
    if (!err) {
      vol->eba_tbl[lnum] = new_pnum;
      ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
      ubi_msg("data was successfully recovered");
      break;
    }
    ubi_warn("failed to write to PEB %d", new_pnum);
    ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
    if (tries + 1 >= UBI_IO_RETRIES + 1) break;
    ubi_msg("try again");
  }
  ubi_free_vid_hdr(ubi, vid);
  return err;
}

// After a failed write to a new PEB: give it back for torture and decide
// whether to try another. 0: retry; otherwise the error to return.
int write_failed(ubi_device* ubi, int err, int vol_id, int lnum, int pnum, int tries, vid_hdr* vid) {
  if (err != -EIO || !ubi->bad_allowed) {
    ubi_ro_mode(ubi);
    return err;
  }
  int perr = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
  if (perr || tries + 1 > UBI_IO_RETRIES) {
    ubi_ro_mode(ubi);
    return perr ? perr : err;
  }
  vid->set_sqnum(ubi_next_sqnum(ubi));
  ubi_msg("try another PEB");
  return 0;
}

}  // namespace

int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len) {
  int vol_id = vol->vol_id;
  if (ubi->ro_mode) return -EROFS;
  int err = leb_write_lock(ubi, vol_id, lnum);
  if (err) return err;

  int pnum = vol->eba_tbl[lnum];
  if (pnum >= 0) {
    err = ubi_io_write_data(ubi, buf, pnum, offset, len);
    if (err) {
      ubi_warn("failed to write data to PEB %d", pnum);
      if (err == -EIO && ubi->bad_allowed) err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
      if (err) ubi_ro_mode(ubi);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
  }

  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) {
    leb_write_unlock(ubi, vol_id, lnum);
    return -ENOMEM;
  }
  vid->set_vol_type(VID_DYNAMIC);
  vid->set_sqnum(ubi_next_sqnum(ubi));
  vid->set_vol_id(static_cast<u32>(vol_id));
  vid->set_lnum(static_cast<u32>(lnum));
  vid->set_compat(static_cast<u8>(ubi_get_compat(ubi, vol_id)));
  vid->set_data_pad(static_cast<u32>(vol->data_pad));

  for (int tries = 0;; tries++) {
    pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
      err = pnum;
      break;
    }
    err = ubi_io_write_vid_hdr(ubi, pnum, vid);
    if (err) {
      ubi_warn("failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
    } else if (len) {
      err = ubi_io_write_data(ubi, buf, pnum, offset, len);
      if (err) ubi_warn("failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id, lnum, pnum);
    }
    if (!err) {
      vol->eba_tbl[lnum] = pnum;
      break;
    }
    err = write_failed(ubi, err, vol_id, lnum, pnum, tries, vid);
    if (err) break;
  }
  ubi_free_vid_hdr(ubi, vid);
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

namespace {

// Gets a PEB, writes the prepared header and len bytes at offset 0, maps
// the LEB to it (putting back old_pnum when the LEB was mapped) and retries
// on write errors. The caller holds the LEB's write lock.
int write_new_peb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, vid_hdr* vid) {
  int vol_id = vol->vol_id, err = 0;
  for (int tries = 0;; tries++) {
    int pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) return pnum;
    err = ubi_io_write_vid_hdr(ubi, pnum, vid);
    if (err) {
      ubi_warn("failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
    } else {
      err = ubi_io_write_data(ubi, buf, pnum, 0, len);
      if (err) ubi_warn("failed to write %d bytes of data to PEB %d", len, pnum);
    }
    if (!err) {
      int old_pnum = vol->eba_tbl[lnum];
      if (old_pnum >= 0) {
        err = ubi_wl_put_peb(ubi, vol_id, lnum, old_pnum, 0);
        if (err) return err;
      }
      vol->eba_tbl[lnum] = pnum;
      return 0;
    }
    err = write_failed(ubi, err, vol_id, lnum, pnum, tries, vid);
    if (err) return err;
  }
}

}  // namespace

int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs) {
  int vol_id = vol->vol_id, data_size = len;
  if (ubi->ro_mode) return -EROFS;
  if (lnum == used_ebs - 1)
    len = (len + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);  // the tail is padded by the caller
  else
    ubi_assert(!(len & (ubi->min_io_size - 1)));

  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) return -ENOMEM;
  int err = leb_write_lock(ubi, vol_id, lnum);
  if (err) {
    ubi_free_vid_hdr(ubi, vid);
    return err;
  }
  vid->set_sqnum(ubi_next_sqnum(ubi));
  vid->set_vol_id(static_cast<u32>(vol_id));
  vid->set_lnum(static_cast<u32>(lnum));
  vid->set_compat(static_cast<u8>(ubi_get_compat(ubi, vol_id)));
  vid->set_data_pad(static_cast<u32>(vol->data_pad));
  vid->set_vol_type(VID_STATIC);
  vid->set_data_size(static_cast<u32>(data_size));
  vid->set_used_ebs(static_cast<u32>(used_ebs));
  vid->set_data_crc(ubi_crc32(buf, static_cast<size_t>(data_size)));

  ubi_assert(vol->eba_tbl[lnum] < 0);
  err = write_new_peb(ubi, vol, lnum, buf, len, vid);
  leb_write_unlock(ubi, vol_id, lnum);
  ubi_free_vid_hdr(ubi, vid);
  return err;
}

int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len) {
  int vol_id = vol->vol_id;
  if (ubi->ro_mode) return -EROFS;
  if (len == 0) {
    // Nothing to keep: unmap, then map to a PEB holding only a header.
    int err = ubi_eba_unmap_leb(ubi, vol, lnum);
    if (err) return err;
    return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
  }
  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) return -ENOMEM;
  mutex_lock(&ubi->alc_mutex);
  int err = leb_write_lock(ubi, vol_id, lnum);
  if (err) goto out_mutex;
  vid->set_sqnum(ubi_next_sqnum(ubi));
  vid->set_vol_id(static_cast<u32>(vol_id));
  vid->set_lnum(static_cast<u32>(lnum));
  vid->set_compat(static_cast<u8>(ubi_get_compat(ubi, vol_id)));
  vid->set_data_pad(static_cast<u32>(vol->data_pad));
  vid->set_vol_type(VID_DYNAMIC);
  vid->set_data_size(static_cast<u32>(len));
  vid->set_copy_flag(1);
  vid->set_data_crc(ubi_crc32(buf, static_cast<size_t>(len)));
  err = write_new_peb(ubi, vol, lnum, buf, (len + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1), vid);
  leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
  mutex_unlock(&ubi->alc_mutex);
  ubi_free_vid_hdr(ubi, vid);
  return err;
}

namespace {

int map_read_back_error(int err) {
  if (err == -EIO || err == -ENOMEM || err == -ETIMEDOUT || err == UBI_IO_BAD_HDR || err == UBI_IO_BAD_HDR_EBADMSG)
    return err;
  return MOVE_TARGET_RD_ERR;
}

}  // namespace

int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, vid_hdr* vid) {
  int vol_id = static_cast<int>(vid->vol_id()), lnum = static_cast<int>(vid->lnum());
  int data_size, aldata_size, err;
  if (vid->vol_type() == VID_STATIC) {
    data_size = static_cast<int>(vid->data_size());
    aldata_size = (data_size + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
  } else {
    data_size = aldata_size = ubi->leb_size - static_cast<int>(vid->data_pad());
  }

  int idx = vol_id2idx(ubi, vol_id);
  spin_lock(&ubi->volumes_lock);
  ubi_volume* vol = idx >= 0 && idx < UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT ? ubi->volumes[idx] : nullptr;
  spin_unlock(&ubi->volumes_lock);
  if (!vol) return MOVE_CANCEL_RACE;  // the volume is being removed

  err = leb_write_trylock(ubi, vol_id, lnum);
  if (err) return err < 0 ? err : MOVE_RETRY;
  if (lnum >= vol->reserved_pebs || vol->eba_tbl[lnum] != from) {
    // The LEB was unmapped or changed meanwhile.
    leb_write_unlock(ubi, vol_id, lnum);
    return MOVE_CANCEL_RACE;
  }

  mutex_lock(&ubi->buf_mutex);
  err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
  if (err && err != UBI_IO_BITFLIPS) {
    ubi_warn("error %d while reading data from PEB %d", err, from);
    err = MOVE_SOURCE_RD_ERR;
    goto out_unlock_buf;
  }
  if (vid->vol_type() == VID_DYNAMIC) aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);
  cond_resched();

  {
    u32 crc = ubi_crc32(ubi->peb_buf, static_cast<size_t>(data_size));
    if (data_size > 0) {
      vid->set_copy_flag(1);
      vid->set_data_size(static_cast<u32>(data_size));
      vid->set_data_crc(crc);
    }
    vid->set_sqnum(ubi_next_sqnum(ubi));
    err = ubi_io_write_vid_hdr(ubi, to, vid);
    if (err) {
      if (err == -EIO) err = MOVE_TARGET_WR_ERR;
      goto out_unlock_buf;
    }
    cond_resched();
    err = ubi_io_read_vid_hdr(ubi, to, vid, 1);
    if (err) {
      if (err != UBI_IO_BITFLIPS) {
        ubi_warn("error %d while reading VID header back from PEB %d", err, to);
        err = map_read_back_error(err);
      } else {
        err = MOVE_TARGET_BITFLIPS;
      }
      goto out_unlock_buf;
    }
    if (data_size > 0) {
      err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
      if (err) {
        if (err == -EIO) err = MOVE_TARGET_WR_ERR;
        goto out_unlock_buf;
      }
      cond_resched();
      memset(ubi->peb_buf, 0xFF, static_cast<size_t>(aldata_size));
      err = ubi_io_read_data(ubi, ubi->peb_buf, to, 0, aldata_size);
      if (err) {
        if (err != UBI_IO_BITFLIPS) {
          ubi_warn("error %d while reading data back from PEB %d", err, to);
          err = map_read_back_error(err);
        } else {
          err = MOVE_TARGET_BITFLIPS;
        }
        goto out_unlock_buf;
      }
      cond_resched();
      if (crc != ubi_crc32(ubi->peb_buf, static_cast<size_t>(data_size))) {
        ubi_warn("read data back from PEB %d and it is different", to);
        err = -EINVAL;
        goto out_unlock_buf;
      }
    }
  }
  vol->eba_tbl[lnum] = to;

out_unlock_buf:
  mutex_unlock(&ubi->buf_mutex);
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai) {
  spin_lock_init(&ubi->ltree_lock);
  mutex_init(&ubi->alc_mutex);
  ubi->ltree = rb_root{};
  ubi->global_sqnum = ai->max_sqnum + 1;
  int num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;
  int i;
  for (i = 0; i < num_volumes; i++) {
    ubi_volume* vol = ubi->volumes[i];
    if (!vol) continue;
    cond_resched();
    vol->eba_tbl = static_cast<int*>(kmalloc(static_cast<size_t>(vol->reserved_pebs) * sizeof(int), GFP_KERNEL));
    if (!vol->eba_tbl) goto out_free;
    for (int j = 0; j < vol->reserved_pebs; j++) vol->eba_tbl[j] = UBI_LEB_UNMAPPED;
    ubi_ainf_volume* av = ubi_find_av(ai, idx2vol_id(ubi, i));
    if (!av) continue;
    rb_node* rb = rb_first(&av->root);
    while (rb) {
      auto* aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
      rb = rb_next(rb);
      if (aeb->lnum >= vol->reserved_pebs) {
        // The volume was shrunk; the PEB goes to the erase list. Wear
        // levelling is already built, so hand it over there.
        rb_erase(&aeb->u.rb, &av->root);
        ubi_wl_put_peb(ubi, aeb->vol_id, aeb->lnum, aeb->pnum, 0);
        kmem_cache_free(ai->aeb_slab_cache, aeb);
        continue;
      }
      vol->eba_tbl[aeb->lnum] = aeb->pnum;
    }
  }

  if (ubi->avail_pebs < EBA_RESERVED_PEBS) {
    ubi_err("no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, EBA_RESERVED_PEBS);
    if (ubi->corr_peb_count) ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
    i = num_volumes;
    goto out_enospc;
  }
  ubi->avail_pebs -= EBA_RESERVED_PEBS;
  ubi->rsvd_pebs += EBA_RESERVED_PEBS;

  if (ubi->bad_allowed) {
    ubi_calculate_reserved(ubi);
    if (ubi->avail_pebs < ubi->beb_rsvd_level) {
      ubi->beb_rsvd_pebs = ubi->avail_pebs;
      bool much_written = ai->max_sqnum > (1ull << 18);
      int tenth = ubi->beb_rsvd_level / 10 ?: 1;
      if (!(much_written && ubi->beb_rsvd_pebs > tenth)) {
        ubi_warn("cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d", ubi->beb_rsvd_pebs,
                 ubi->beb_rsvd_level);
        if (ubi->corr_peb_count) ubi_warn("%d PEBs are corrupted and not used", ubi->corr_peb_count);
      }
    } else {
      ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
    }
    ubi->avail_pebs -= ubi->beb_rsvd_pebs;
    ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
  }
  return 0;

out_enospc:
  for (int k = 0; k < i; k++) {
    if (!ubi->volumes[k]) continue;
    kfree(ubi->volumes[k]->eba_tbl);
    ubi->volumes[k]->eba_tbl = nullptr;
  }
  return -ENOSPC;
out_free:
  for (int k = 0; k < i; k++) {
    if (!ubi->volumes[k]) continue;
    kfree(ubi->volumes[k]->eba_tbl);
    ubi->volumes[k]->eba_tbl = nullptr;
  }
  return -ENOMEM;
}

}  // namespace zelvo
