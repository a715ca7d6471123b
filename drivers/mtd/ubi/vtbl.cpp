// The volume table: two copies in the two LEBs of the layout volume. At
// attach both copies are read and checked, a damaged one is restored from
// the other, and the volume records are built and checked against the
// scan; at run time every change rewrites both copies, LEB 0 first, so a
// power cut always leaves one good copy.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

vtbl_record make_empty_record() {
  vtbl_record r = {};
  r.set_crc(ubi_crc32(&r, VTBL_RECORD_SIZE_CRC));
  return r;
}

int write_both_copies(ubi_device* ubi) {
  ubi_volume* layout = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
  for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
    int err = ubi_eba_unmap_leb(ubi, layout, i);
    if (err) return err;
    err = ubi_eba_write_leb(ubi, layout, i, ubi->vtbl, 0, ubi->vtbl_size);
    if (err) return err;
  }
  return 0;
}

}  // namespace

const vtbl_record ubi_empty_vtbl_record = make_empty_record();

int ubi_change_vtbl_record(ubi_device* ubi, int idx, const vtbl_record* rec) {
  ubi_assert(idx >= 0 && idx < ubi->vtbl_slots);
  vtbl_record r = rec ? *rec : ubi_empty_vtbl_record;
  r.set_crc(ubi_crc32(&r, VTBL_RECORD_SIZE_CRC));
  ubi->vtbl[idx] = r;
  return write_both_copies(ubi);
}

int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list) {
  ubi_rename_entry* re;
  list_for_each_entry(re, rename_list, list) {
    ubi_volume* vol = re->desc->vol;
    vtbl_record* r = &ubi->vtbl[vol->vol_id];
    if (re->remove) {
      *r = ubi_empty_vtbl_record;
      continue;
    }
    r->set_name_len(static_cast<u16>(re->new_name_len));
    memset(r->name(), 0, UBI_VOL_NAME_MAX + 1);
    memcpy(r->name(), re->new_name, static_cast<size_t>(re->new_name_len));
    r->set_crc(ubi_crc32(r, VTBL_RECORD_SIZE_CRC));
  }
  return write_both_copies(ubi);
}

namespace {

// 0 good, 1 a CRC error (the copy is corrupted), -EINVAL inconsistent.
int vtbl_check(const ubi_device* ubi, const vtbl_record* vtbl) {
  int i, err = 0;
  for (i = 0; i < ubi->vtbl_slots; i++) {
    const vtbl_record* r = &vtbl[i];
    int reserved_pebs = static_cast<s32>(r->reserved_pebs());
    int alignment = static_cast<s32>(r->alignment());
    int data_pad = static_cast<s32>(r->data_pad());
    int upd_marker = r->upd_marker(), vol_type = r->vol_type(), name_len = r->name_len();
    u32 crc = ubi_crc32(r, VTBL_RECORD_SIZE_CRC);
    if (crc != r->crc()) {
      ubi_err("bad CRC at record %u: %#08x, not %#08x", i, crc, r->crc());
      ubi_dump_vtbl_record(r, i);
      return 1;
    }
    if (reserved_pebs == 0) {
      if (memcmp(r, &ubi_empty_vtbl_record, VTBL_RECORD_SIZE)) {
        err = 2;
        goto bad;
      }
      continue;
    }
    if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
      err = 3;
      goto bad;
    }
    if (alignment > ubi->leb_size || alignment == 0) {
      err = 4;
      goto bad;
    }
    if (alignment != 1 && (alignment & (ubi->min_io_size - 1))) {
      err = 5;
      goto bad;
    }
    if (ubi->leb_size % alignment != data_pad) {
      ubi_err("bad data_pad, has to be %d", ubi->leb_size % alignment);
      err = 6;
      goto bad;
    }
    if (vol_type != VID_DYNAMIC && vol_type != VID_STATIC) {
      err = 7;
      goto bad;
    }
    if (upd_marker != 0 && upd_marker != 1) {
      err = 8;
      goto bad;
    }
    if (reserved_pebs > ubi->good_peb_count) {
      ubi_err("too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
      err = 9;
      goto bad;
    }
    if (name_len > UBI_VOL_NAME_MAX) {
      err = 10;
      goto bad;
    }
    if (r->name()[0] == '\0') {
      err = 11;
      goto bad;
    }
    if (name_len != static_cast<int>(strnlen(r->name(), static_cast<size_t>(name_len) + 1))) {
      err = 12;
      goto bad;
    }
  }
  for (i = 0; i < ubi->vtbl_slots - 1; i++) {
    for (int n = i + 1; n < ubi->vtbl_slots; n++) {
      const vtbl_record *a = &vtbl[i], *b = &vtbl[n];
      int len1 = a->name_len(), len2 = b->name_len();
      if (len1 > 0 && len1 == len2 && !strncmp(a->name(), b->name(), static_cast<size_t>(len1))) {
        ubi_err("volumes %d and %d have the same name \"%s\"", i, n, a->name());
        ubi_dump_vtbl_record(a, i);
        ubi_dump_vtbl_record(b, n);
        return -EINVAL;
      }
    }
  }
  return 0;

bad:
  ubi_err("volume table check failed: record %d, error %d", i, err);
  ubi_dump_vtbl_record(&vtbl[i], i);
  return -EINVAL;
}

// Writes copy number copy of the table into a PEB taken from the attach
// lists, and records it as that LEB of the layout volume.
int create_vtbl(ubi_device* ubi, ubi_attach_info* ai, int copy, const void* vtbl) {
  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) return -ENOMEM;
  int err = -EIO;
  for (int tries = 0; tries < 6; tries++) {
    ubi_ainf_peb* new_aeb = ubi_early_get_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
      err = static_cast<int>(PTR_ERR(new_aeb));
      break;
    }
    memset(vid, 0, HDR_SIZE);
    vid->set_vol_type(VID_DYNAMIC);
    vid->set_vol_id(UBI_LAYOUT_VOLUME_ID);
    vid->set_compat(COMPAT_REJECT);
    vid->set_lnum(static_cast<u32>(copy));
    vid->set_sqnum(++ai->max_sqnum);
    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vid);
    if (!err) err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
    if (!err) {
      err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid, 0);
      kmem_cache_free(ai->aeb_slab_cache, new_aeb);
      break;
    }
    if (err != -EIO) {
      kmem_cache_free(ai->aeb_slab_cache, new_aeb);
      break;
    }
    // A bad PEB: erase it later and try another.
    list_add(&new_aeb->u.list, &ai->erase);
  }
  ubi_free_vid_hdr(ubi, vid);
  return err;
}

vtbl_record* process_lvol(ubi_device* ubi, ubi_attach_info* ai, ubi_ainf_volume* av) {
  void* leb[UBI_LAYOUT_VOLUME_EBS] = {};
  int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};
  int err = 0;
  for (rb_node* rb = rb_first(&av->root); rb; rb = rb_next(rb)) {
    auto* aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
    // Only two copies exist; anything else in the layout volume is refused
    // before it can index the copies.
    if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) {
      ubi_err("bad LEB %d in layout volume", aeb->lnum);
      err = -EINVAL;
      goto out_free;
    }
    leb[aeb->lnum] = vzalloc(static_cast<unsigned long>(ubi->vtbl_size));
    if (!leb[aeb->lnum]) {
      err = -ENOMEM;
      goto out_free;
    }
    err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
    if (err == UBI_IO_BITFLIPS || err == -EBADMSG) {
      aeb->scrub = 1;
      err = 0;
    } else if (err) {
      goto out_free;
    }
  }
  if (leb[0]) {
    leb_corrupted[0] = vtbl_check(ubi, static_cast<vtbl_record*>(leb[0]));
    if (leb_corrupted[0] < 0) {
      err = leb_corrupted[0];
      goto out_free;
    }
  }
  if (!leb_corrupted[0]) {
    if (leb[1]) leb_corrupted[1] = memcmp(leb[0], leb[1], static_cast<size_t>(ubi->vtbl_size));
    if (leb_corrupted[1]) {
      ubi_warn("volume table copy #2 is corrupted");
      err = create_vtbl(ubi, ai, 1, leb[0]);
      if (err) goto out_free;
      ubi_msg("volume table was restored");
    }
    vfree(leb[1]);
    return static_cast<vtbl_record*>(leb[0]);
  }
  if (leb[1]) {
    leb_corrupted[1] = vtbl_check(ubi, static_cast<vtbl_record*>(leb[1]));
    if (leb_corrupted[1] < 0) {
      err = leb_corrupted[1];
      goto out_free;
    }
  }
  if (leb_corrupted[1]) {
    ubi_err("both volume tables are corrupted");
    err = -EINVAL;
    goto out_free;
  }
  ubi_warn("volume table copy #1 is corrupted");
  err = create_vtbl(ubi, ai, 0, leb[1]);
  if (err) goto out_free;
  ubi_msg("volume table was restored");
  vfree(leb[0]);
  return static_cast<vtbl_record*>(leb[1]);

out_free:
  vfree(leb[0]);
  vfree(leb[1]);
  return static_cast<vtbl_record*>(ERR_PTR(err));
}

vtbl_record* create_empty_lvol(ubi_device* ubi, ubi_attach_info* ai) {
  auto* vtbl = static_cast<vtbl_record*>(vzalloc(static_cast<unsigned long>(ubi->vtbl_size)));
  if (!vtbl) return static_cast<vtbl_record*>(ERR_PTR(-ENOMEM));
  for (int i = 0; i < ubi->vtbl_slots; i++) vtbl[i] = ubi_empty_vtbl_record;
  for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
    int err = create_vtbl(ubi, ai, i, vtbl);
    if (err) {
      vfree(vtbl);
      return static_cast<vtbl_record*>(ERR_PTR(err));
    }
  }
  return vtbl;
}

void set_sizes_from_scan(ubi_volume* vol, const ubi_ainf_volume* av) {
  vol->used_ebs = av->used_ebs;
  vol->used_bytes = static_cast<s64>(vol->used_ebs - 1) * vol->usable_leb_size;
  vol->used_bytes += av->last_data_size;
  vol->last_eb_bytes = av->last_data_size;
}

int init_volumes(ubi_device* ubi, const ubi_attach_info* ai, const vtbl_record* vtbl) {
  int reserved_pebs = 0;
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    const vtbl_record* r = &vtbl[i];
    if (r->reserved_pebs() == 0) continue;
    auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol) return -ENOMEM;
    vol->reserved_pebs = static_cast<int>(r->reserved_pebs());
    vol->alignment = static_cast<int>(r->alignment());
    vol->data_pad = static_cast<int>(r->data_pad());
    vol->upd_marker = r->upd_marker() & 1;
    vol->vol_type = r->vol_type() == VID_DYNAMIC ? VOLUME_DYNAMIC : VOLUME_STATIC;
    vol->name_len = r->name_len();
    vol->usable_leb_size = ubi->leb_size - vol->data_pad;
    memcpy(vol->name, r->name(), static_cast<size_t>(vol->name_len));
    vol->name[vol->name_len] = '\0';
    vol->vol_id = i;
    if (r->flags() & VTBL_AUTORESIZE_FLG) {
      if (ubi->autoresize_vol_id != -1) {
        ubi_err("more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
        kfree(vol);
        return -EINVAL;
      }
      ubi->autoresize_vol_id = i;
    }
    ubi->volumes[i] = vol;
    ubi->vol_count++;
    vol->ubi = ubi;
    reserved_pebs += vol->reserved_pebs;

    if (vol->vol_type == VOLUME_DYNAMIC) {
      vol->used_ebs = vol->reserved_pebs;
      vol->last_eb_bytes = vol->usable_leb_size;
      vol->used_bytes = static_cast<s64>(vol->used_ebs) * vol->usable_leb_size;
      continue;
    }
    const ubi_ainf_volume* av = ubi_find_av(ai, i);
    if (!av || !av->leb_count) continue;  // no data yet
    if (av->leb_count != av->used_ebs) {
      ubi_warn("static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
      vol->corrupted = 1;
      continue;
    }
    set_sizes_from_scan(vol, av);
  }

  auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
  if (!vol) return -ENOMEM;
  vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
  vol->alignment = 1;
  vol->vol_type = VOLUME_DYNAMIC;
  vol->name_len = sizeof(UBI_LAYOUT_VOLUME_NAME) - 1;
  memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, sizeof(UBI_LAYOUT_VOLUME_NAME));
  vol->usable_leb_size = ubi->leb_size;
  vol->used_ebs = vol->reserved_pebs;
  vol->last_eb_bytes = vol->reserved_pebs;
  vol->last_eb_bytes = ubi->leb_size;
  vol->used_bytes = static_cast<s64>(vol->used_ebs) * (ubi->leb_size - vol->data_pad);
  vol->vol_id = UBI_LAYOUT_VOLUME_ID;
  vol->ref_count = 1;
  vol->ubi = ubi;
  ubi->volumes[vol_id2idx(ubi, vol->vol_id)] = vol;
  reserved_pebs += vol->reserved_pebs;
  ubi->vol_count++;

  ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;
  if (reserved_pebs > ubi->avail_pebs) {
    ubi_err("not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
    if (ubi->corr_peb_count) ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
  }
  ubi->rsvd_pebs += reserved_pebs;
  ubi->avail_pebs -= reserved_pebs;
  return 0;
}

int check_av(const ubi_volume* vol, const ubi_ainf_volume* av) {
  int err = 0;
  if (av->highest_lnum >= vol->reserved_pebs)
    err = 1;
  else if (av->leb_count > vol->reserved_pebs)
    err = 2;
  else if (av->vol_type != vol->vol_type)
    err = 3;
  else if (av->used_ebs > vol->reserved_pebs)
    err = 4;
  else if (av->data_pad != vol->data_pad)
    err = 5;
  if (!err) return 0;
  ubi_err("bad attaching information, error %d", err);
  ubi_dump_av(av);
  ubi_dump_vol_info(vol);
  return -EINVAL;
}

int check_attaching_info(const ubi_device* ubi, ubi_attach_info* ai) {
  if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
    ubi_err("found %d volumes while attaching, maximum is %d + %d", ai->vols_found, UBI_INT_VOL_COUNT,
            ubi->vtbl_slots);
    return -EINVAL;
  }
  if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
    ubi_err("too large volume ID %d found", ai->highest_vol_id);
    return -EINVAL;
  }
  for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    cond_resched();
    ubi_ainf_volume* av = ubi_find_av(ai, idx2vol_id(ubi, i));
    ubi_volume* vol = ubi->volumes[i];
    if (!vol) {
      if (av) ubi_remove_av(ai, av);
      continue;
    }
    if (vol->reserved_pebs == 0) {
      if (av) ubi_remove_av(ai, av);
      continue;
    }
    if (av) {
      int err = check_av(vol, av);
      if (err) return err;
    }
  }
  return 0;
}

void free_volumes(ubi_device* ubi) {
  for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
}

}  // namespace

int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai) {
  ubi->vtbl_slots = ubi->leb_size / VTBL_RECORD_SIZE;
  if (ubi->vtbl_slots > UBI_MAX_VOLUMES) ubi->vtbl_slots = UBI_MAX_VOLUMES;
  ubi->vtbl_size = ubi->vtbl_slots * VTBL_RECORD_SIZE;
  ubi->vtbl_size = (ubi->vtbl_size + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);

  ubi_ainf_volume* av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
  if (!av) {
    if (ai->is_empty) {
      ubi->vtbl = create_empty_lvol(ubi, ai);
      if (IS_ERR(ubi->vtbl)) {
        int err = static_cast<int>(PTR_ERR(ubi->vtbl));
        ubi->vtbl = nullptr;
        return err;
      }
    } else {
      ubi_err("the layout volume was not found");
      return -EINVAL;
    }
  } else {
    if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
      ubi_err("too many LEBs (%d) in layout volume", av->leb_count);
      return -EINVAL;
    }
    ubi->vtbl = process_lvol(ubi, ai, av);
    if (IS_ERR(ubi->vtbl)) {
      int err = static_cast<int>(PTR_ERR(ubi->vtbl));
      ubi->vtbl = nullptr;
      return err;
    }
  }
  ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;
  int err = init_volumes(ubi, ai, ubi->vtbl);
  if (!err) err = check_attaching_info(ubi, ai);
  if (err) {
    free_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
  }
  return err;
}

}  // namespace zelvo
