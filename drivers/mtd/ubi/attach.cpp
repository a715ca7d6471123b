// The attach scan: read both headers of every PEB, sort each PEB into a
// volume's LEB or the free, erase, corrupted or alien list, settle which of
// two copies of a LEB is current, and build the volume table, wear
// levelling and the eraseblock association from the result. Also the small
// helpers used around attaching (early PEBs, the bad-PEB reserve, data
// lengths, static-volume checks).
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/math64.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

constexpr int UNKNOWN_EC = -1;

// The attach in progress owns these header buffers (attaches are serialised).
ec_hdr* scan_ech;
vid_hdr* scan_vidh;

int add_to_list(ubi_attach_info* ai, int pnum, int vol_id, int lnum, int ec, bool to_head, list_head* list) {
  auto* aeb = static_cast<ubi_ainf_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
  if (!aeb) return -ENOMEM;
  aeb->pnum = pnum;
  aeb->vol_id = vol_id;
  aeb->lnum = lnum;
  aeb->ec = ec;
  if (to_head)
    list_add(&aeb->u.list, list);
  else
    list_add_tail(&aeb->u.list, list);
  return 0;
}

int add_corrupted(ubi_attach_info* ai, int pnum, int ec) {
  auto* aeb = static_cast<ubi_ainf_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
  if (!aeb) return -ENOMEM;
  ai->corr_peb_count++;
  aeb->pnum = pnum;
  aeb->ec = ec;
  list_add(&aeb->u.list, &ai->corr);
  return 0;
}

int validate_vid_hdr_against_av(const vid_hdr* vid, const ubi_ainf_volume* av, int pnum) {
  int vol_type = vid->vol_type() == VID_DYNAMIC ? VOLUME_DYNAMIC : VOLUME_STATIC;
  const char* what = nullptr;
  if (av->leb_count == 0) return 0;
  if (static_cast<int>(vid->vol_id()) != av->vol_id)
    what = "inconsistent vol_id";
  else if (vol_type != av->vol_type)
    what = "inconsistent vol_type";
  else if (static_cast<int>(vid->used_ebs()) != av->used_ebs)
    what = "inconsistent used_ebs";
  else if (static_cast<int>(vid->data_pad()) != av->data_pad)
    what = "inconsistent data_pad";
  if (!what) return 0;
  ubi_err("%s", what);
  ubi_err("inconsistent VID header at PEB %d", pnum);
  ubi_dump_vid_hdr(vid);
  ubi_dump_av(av);
  return -EINVAL;
}

ubi_ainf_volume* add_volume(ubi_attach_info* ai, int vol_id, const vid_hdr* vid) {
  rb_node** p = &ai->volumes.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* av = rb_entry(parent, ubi_ainf_volume, rb);
    if (vol_id == av->vol_id) return av;
    p = vol_id > av->vol_id ? &(*p)->rb_left : &(*p)->rb_right;
  }
  auto* av = static_cast<ubi_ainf_volume*>(kzalloc(sizeof(ubi_ainf_volume), GFP_KERNEL));
  if (!av) return static_cast<ubi_ainf_volume*>(ERR_PTR(-ENOMEM));
  av->highest_lnum = av->leb_count = 0;
  av->vol_id = vol_id;
  av->root = rb_root{};
  av->used_ebs = static_cast<int>(vid->used_ebs());
  av->data_pad = static_cast<int>(vid->data_pad());
  av->compat = vid->compat();
  av->vol_type = vid->vol_type() == VID_DYNAMIC ? VOLUME_DYNAMIC : VOLUME_STATIC;
  if (vol_id > ai->highest_vol_id) ai->highest_vol_id = vol_id;
  rb_link_node(&av->rb, parent, p);
  rb_insert_color(&av->rb, &ai->volumes);
  ai->vols_found++;
  return av;
}

// Which of two PEBs of one LEB is current: bit 0 the new one, bit 1 scrub
// the winner, bit 2 the loser is corrupted.
int ubi_compare_lebs(ubi_device* ubi, const ubi_ainf_peb* aeb, int pnum, const vid_hdr* vid) {
  u64 sqnum2 = vid->sqnum();
  if (sqnum2 == aeb->sqnum) {
    ubi_err("unsupported on-flash UBI format");
    return -EINVAL;
  }
  int second_is_newer = sqnum2 > aeb->sqnum;
  if (second_is_newer) {
    if (!vid->copy_flag()) return 1;
  } else {
    if (!aeb->copy_flag) return 0;
  }
  int bitflips = 0;
  const vid_hdr* newer = vid;
  vid_hdr* old_vid = nullptr;
  int check_pnum = pnum;
  if (!second_is_newer) {
    check_pnum = aeb->pnum;
    old_vid = ubi_zalloc_vid_hdr(ubi);
    if (!old_vid) return -ENOMEM;
    int err = ubi_io_read_vid_hdr(ubi, check_pnum, old_vid, 0);
    if (err) {
      if (err == UBI_IO_BITFLIPS) {
        bitflips = 1;
      } else {
        ubi_err("VID of PEB %d header is bad, but it was OK earlier, err %d", check_pnum, err);
        ubi_free_vid_hdr(ubi, old_vid);
        return err > 0 ? -EIO : err;
      }
    }
    newer = old_vid;
  }
  int len = static_cast<int>(newer->data_size());
  int result;
  mutex_lock(&ubi->buf_mutex);
  if (len > ubi->leb_size) len = ubi->leb_size;  // a forged size never reads past the PEB
  int err = ubi_io_read_data(ubi, ubi->peb_buf, check_pnum, 0, len);
  if (err && err != UBI_IO_BITFLIPS && err != -EBADMSG) {
    mutex_unlock(&ubi->buf_mutex);
    ubi_free_vid_hdr(ubi, old_vid);
    return err;
  }
  u32 crc = ubi_crc32(ubi->peb_buf, static_cast<size_t>(len));
  if (crc == newer->data_crc()) {
    bitflips |= err != 0;
    result = second_is_newer | (bitflips << 1);
  } else {
    // The newer copy was cut short: the older one stays.
    result = (!second_is_newer) | 4;
  }
  mutex_unlock(&ubi->buf_mutex);
  ubi_free_vid_hdr(ubi, old_vid);
  return result;
}

}  // namespace

int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const vid_hdr* vid, int bitflips) {
  int vol_id = static_cast<int>(vid->vol_id()), lnum = static_cast<int>(vid->lnum());
  u64 sqnum = vid->sqnum();
  ubi_ainf_volume* av = add_volume(ai, vol_id, vid);
  if (IS_ERR(av)) return static_cast<int>(PTR_ERR(av));
  if (ai->max_sqnum < sqnum) ai->max_sqnum = sqnum;

  rb_node** p = &av->root.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* aeb = rb_entry(parent, ubi_ainf_peb, u.rb);
    if (lnum != aeb->lnum) {
      p = lnum < aeb->lnum ? &(*p)->rb_left : &(*p)->rb_right;
      continue;
    }
    if (aeb->sqnum == sqnum && sqnum != 0) {
      ubi_err("two LEBs with same sequence number %llu", static_cast<unsigned long long>(sqnum));
      ubi_dump_aeb(aeb, 0);
      ubi_dump_vid_hdr(vid);
      return -EINVAL;
    }
    int cmp_res = ubi_compare_lebs(ubi, aeb, pnum, vid);
    if (cmp_res < 0) return cmp_res;
    if (cmp_res & 1) {
      int err = validate_vid_hdr_against_av(vid, av, pnum);
      if (err) return err;
      err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase);
      if (err) return err;
      aeb->ec = ec;
      aeb->pnum = pnum;
      aeb->scrub = (cmp_res & 2) || bitflips;
      aeb->copy_flag = vid->copy_flag();
      aeb->sqnum = sqnum;
      if (av->highest_lnum == lnum) av->last_data_size = static_cast<int>(vid->data_size());
      return 0;
    }
    return add_to_list(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase);
  }

  int err = validate_vid_hdr_against_av(vid, av, pnum);
  if (err) return err;
  auto* aeb = static_cast<ubi_ainf_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
  if (!aeb) return -ENOMEM;
  aeb->ec = ec;
  aeb->pnum = pnum;
  aeb->vol_id = vol_id;
  aeb->lnum = lnum;
  aeb->scrub = bitflips;
  aeb->copy_flag = vid->copy_flag();
  aeb->sqnum = sqnum;
  if (av->highest_lnum <= lnum) {
    av->highest_lnum = lnum;
    av->last_data_size = static_cast<int>(vid->data_size());
  }
  av->leb_count++;
  rb_link_node(&aeb->u.rb, parent, p);
  rb_insert_color(&aeb->u.rb, &av->root);
  return 0;
}

ubi_ainf_volume* ubi_find_av(const ubi_attach_info* ai, int vol_id) {
  rb_node* p = ai->volumes.rb_node;
  while (p) {
    auto* av = rb_entry(p, ubi_ainf_volume, rb);
    if (vol_id == av->vol_id) return av;
    p = vol_id > av->vol_id ? p->rb_left : p->rb_right;
  }
  return nullptr;
}

void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_volume* av) {
  rb_node* rb;
  while ((rb = rb_first(&av->root))) {
    auto* aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
    rb_erase(&aeb->u.rb, &av->root);
    list_add_tail(&aeb->u.list, &ai->erase);
  }
  rb_erase(&av->rb, &ai->volumes);
  kfree(av);
  ai->vols_found--;
}

namespace {

int early_erase_peb(ubi_device* ubi, int pnum, int ec) {
  if (ec >= UBI_MAX_ERASECOUNTER) {
    ubi_err("erase counter overflow at PEB %d, EC %d", pnum, ec);
    return -EINVAL;
  }
  ec_hdr* h = ubi_zalloc_ec_hdr(ubi);
  if (!h) return -ENOMEM;
  h->set_ec(static_cast<u64>(ec));
  int err = ubi_io_sync_erase(ubi, pnum, 0);
  if (err >= 0) err = ubi_io_write_ec_hdr(ubi, pnum, h);
  kfree(h);
  return err;
}

}  // namespace

ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai) {
  if (!list_empty(&ai->free)) {
    auto* aeb = list_entry((&ai->free)->next, ubi_ainf_peb, u.list);
    list_del(&aeb->u.list);
    return aeb;
  }
  ubi_ainf_peb *aeb, *tmp;
  list_for_each_entry_safe(aeb, tmp, &ai->erase, u.list) {
    if (aeb->ec == UNKNOWN_EC) aeb->ec = ai->mean_ec;
    int err = early_erase_peb(ubi, aeb->pnum, aeb->ec + 1);
    if (err) continue;
    aeb->ec += 1;
    list_del(&aeb->u.list);
    return aeb;
  }
  ubi_err("no free eraseblocks");
  return static_cast<ubi_ainf_peb*>(ERR_PTR(-ENOSPC));
}

namespace {

// A PEB whose VID header is damaged behind a good EC header: damage from a
// power cut if its data area is empty or unreadable, else real corruption.
int check_corruption(ubi_device* ubi, const vid_hdr* vid, int pnum) {
  mutex_lock(&ubi->buf_mutex);
  memset(ubi->peb_buf, 0, static_cast<size_t>(ubi->leb_size));
  int err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
  if (err == UBI_IO_BITFLIPS || err == -EBADMSG) {
    err = 0;
    goto out;
  }
  if (err) goto out;
  if (ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->leb_size)) goto out;
  ubi_err("PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
  ubi_err("this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
  ubi_dump_vid_hdr(vid);
  printk(KERN_DEBUG "hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buf, static_cast<size_t>(ubi->leb_size), true);
  err = 1;
out:
  mutex_unlock(&ubi->buf_mutex);
  return err;
}

void add_ec_statistics(ubi_attach_info* ai, int ec) {
  ai->ec_sum += ec;
  ai->ec_count++;
  if (ec > ai->max_ec) ai->max_ec = ec;
  if (ec < ai->min_ec) ai->min_ec = ec;
}

int scan_peb(ubi_device* ubi, ubi_attach_info* ai, int pnum) {
  int ec_err = 0, bitflips = 0, ec = UNKNOWN_EC;
  int err = ubi_io_is_bad(ubi, pnum);
  if (err < 0) return err;
  if (err) {
    ai->bad_peb_count++;
    return 0;
  }
  err = ubi_io_read_ec_hdr(ubi, pnum, scan_ech, 0);
  if (err < 0) return err;
  switch (err) {
    case 0:
      break;
    case UBI_IO_BITFLIPS:
      bitflips = 1;
      break;
    case UBI_IO_PEB_EMPTY:
    case UBI_IO_PEB_EMPTY_BITFLIPS:
      ai->empty_peb_count++;
      return add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, UNKNOWN_EC, err == UBI_IO_PEB_EMPTY_BITFLIPS,
                         &ai->erase);
    case UBI_IO_BAD_HDR_EBADMSG:
    case UBI_IO_BAD_HDR:
      ec_err = err;
      bitflips = 1;
      break;
    default:
      ubi_err("'ubi_io_read_ec_hdr()' returned unknown code %d", err);
      return -EINVAL;
  }
  if (!ec_err) {
    if (scan_ech->version() != UBI_VERSION) {
      ubi_err("this UBI version is %d, image version is %d", UBI_VERSION, scan_ech->version());
      return -EINVAL;
    }
    u64 ec64 = scan_ech->ec();
    if (ec64 > UBI_MAX_ERASECOUNTER) {
      ubi_err("erase counter overflow, max is %d", UBI_MAX_ERASECOUNTER);
      ubi_dump_ec_hdr(scan_ech);
      return -EINVAL;
    }
    ec = static_cast<int>(ec64);
    int image_seq = static_cast<int>(scan_ech->image_seq());
    if (!ubi->image_seq) ubi->image_seq = image_seq;
    if (image_seq && ubi->image_seq != image_seq) {
      ubi_err("bad image sequence number %d in PEB %d, expected %d", image_seq, pnum, ubi->image_seq);
      ubi_dump_ec_hdr(scan_ech);
      return -EINVAL;
    }
  }

  err = ubi_io_read_vid_hdr(ubi, pnum, scan_vidh, 0);
  if (err < 0) return err;
  switch (err) {
    case 0:
      break;
    case UBI_IO_BITFLIPS:
      bitflips = 1;
      break;
    case UBI_IO_BAD_HDR_EBADMSG:
    case UBI_IO_BAD_HDR:
      if (err == UBI_IO_BAD_HDR_EBADMSG && ec_err == UBI_IO_BAD_HDR_EBADMSG) {
        ai->maybe_bad_peb_count++;
        err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 1, &ai->erase);
      } else if (ec_err) {
        // Both headers gone: a power cut while erasing.
        err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 1, &ai->erase);
      } else {
        err = check_corruption(ubi, scan_vidh, pnum);
        if (err < 0) return err;
        if (!err)
          err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 1, &ai->erase);
        else
          err = add_corrupted(ai, pnum, ec);
      }
      if (err) return err;
      goto adjust_mean_ec;
    case UBI_IO_PEB_EMPTY_BITFLIPS:
      err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 1, &ai->erase);
      if (err) return err;
      goto adjust_mean_ec;
    case UBI_IO_PEB_EMPTY:
      if (ec_err || bitflips)
        err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 1, &ai->erase);
      else
        err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, ec, 0, &ai->free);
      if (err) return err;
      goto adjust_mean_ec;
    default:
      ubi_err("'ubi_io_read_vid_hdr()' returned unknown code %d", err);
      return -EINVAL;
  }

  {
    int vol_id = static_cast<int>(scan_vidh->vol_id());
    if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
      int lnum = static_cast<int>(scan_vidh->lnum());
      switch (scan_vidh->compat()) {
        case COMPAT_DELETE:
          if (vol_id != UBI_INTERNAL_VOL_START + 1 && vol_id != UBI_INTERNAL_VOL_START + 2)
            ubi_msg("\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
          return add_to_list(ai, pnum, vol_id, lnum, ec, 1, &ai->erase);
        case COMPAT_RO:
          ubi_msg("read-only compatible internal volume %d:%d found, switch to read-only mode", vol_id, lnum);
          ubi->ro_mode = 1;
          break;
        case COMPAT_PRESERVE:
          ubi_msg("\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
          err = add_to_list(ai, pnum, vol_id, lnum, ec, 0, &ai->alien);
          if (err) return err;
          ai->alien_peb_count++;
          return 0;
        case COMPAT_REJECT:
          ubi_err("incompatible internal volume %d:%d found", vol_id, lnum);
          return -EINVAL;
      }
    }
    if (ec_err) ubi_warn("valid VID header but corrupted EC header at PEB %d", pnum);
    err = ubi_add_to_av(ubi, ai, pnum, ec, scan_vidh, bitflips);
    if (err) return err;
    if (ec_err) return 0;
  }

adjust_mean_ec:
  if (!ec_err) add_ec_statistics(ai, ec);
  return 0;
}

int late_analysis(ubi_device* ubi, ubi_attach_info* ai) {
  int peb_count = ubi->peb_count - ai->bad_peb_count - ai->alien_peb_count;
  int max_corr = peb_count / 20 ?: 8;
  if (ai->corr_peb_count) {
    ubi_err("%d PEBs are corrupted and preserved", ai->corr_peb_count);
    ubi_ainf_peb* aeb;
    char line[160];
    int n = snprintf(line, sizeof line, "Corrupted PEBs are:");
    list_for_each_entry(aeb, &ai->corr, u.list) {
      if (n < static_cast<int>(sizeof line) - 12) n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %d", aeb->pnum);
    }
    printk(KERN_ERR "%s\n", line);
    if (ai->corr_peb_count >= max_corr) {
      ubi_err("too many corrupted PEBs, refusing");
      return -EINVAL;
    }
  }
  if (ai->empty_peb_count + ai->maybe_bad_peb_count == peb_count) {
    if (ai->maybe_bad_peb_count <= 2) {
      ai->is_empty = 1;
      ubi_msg("empty MTD device detected");
      get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
    } else {
      ubi_err("MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
      return -EINVAL;
    }
  }
  return 0;
}

void destroy_av(ubi_attach_info* ai, ubi_ainf_volume* av) {
  rb_node* rb;
  while ((rb = rb_first(&av->root))) {
    auto* aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
    rb_erase(rb, &av->root);
    kmem_cache_free(ai->aeb_slab_cache, aeb);
  }
  kfree(av);
}

void destroy_list(ubi_attach_info* ai, list_head* list) {
  ubi_ainf_peb *aeb, *tmp;
  list_for_each_entry_safe(aeb, tmp, list, u.list) {
    list_del(&aeb->u.list);
    kmem_cache_free(ai->aeb_slab_cache, aeb);
  }
}

void destroy_ai(ubi_attach_info* ai) {
  destroy_list(ai, &ai->alien);
  destroy_list(ai, &ai->erase);
  destroy_list(ai, &ai->corr);
  destroy_list(ai, &ai->free);
  rb_node* rb;
  while ((rb = rb_first(&ai->volumes))) {
    auto* av = rb_entry(rb, ubi_ainf_volume, rb);
    rb_erase(rb, &ai->volumes);
    destroy_av(ai, av);
  }
  if (ai->aeb_slab_cache) kmem_cache_destroy(ai->aeb_slab_cache);
  kfree(ai);
}

ubi_attach_info* alloc_ai() {
  auto* ai = static_cast<ubi_attach_info*>(kzalloc(sizeof(ubi_attach_info), GFP_KERNEL));
  if (!ai) return nullptr;
  INIT_LIST_HEAD(&ai->corr);
  INIT_LIST_HEAD(&ai->free);
  INIT_LIST_HEAD(&ai->erase);
  INIT_LIST_HEAD(&ai->alien);
  ai->volumes = rb_root{};
  ai->aeb_slab_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(ubi_ainf_peb), 0, 0, nullptr);
  if (!ai->aeb_slab_cache) {
    kfree(ai);
    return nullptr;
  }
  return ai;
}

void set_unknown_ec(ubi_attach_info* ai, ubi_ainf_peb* aeb) {
  if (aeb->ec == UNKNOWN_EC) aeb->ec = ai->mean_ec;
}

int scan_all(ubi_device* ubi, ubi_attach_info* ai) {
  ai->min_ec = UBI_MAX_ERASECOUNTER;
  scan_ech = ubi_zalloc_ec_hdr(ubi);
  scan_vidh = ubi_zalloc_vid_hdr(ubi);
  int err = scan_ech && scan_vidh ? 0 : -ENOMEM;
  for (int pnum = 0; !err && pnum < ubi->peb_count; pnum++) {
    cond_resched();
    err = scan_peb(ubi, ai, pnum);
  }
  ubi_free_vid_hdr(ubi, scan_vidh);
  kfree(scan_ech);
  scan_vidh = nullptr;
  scan_ech = nullptr;
  if (err) return err;

  ubi_msg("scanning is finished");
  if (ai->ec_count) ai->mean_ec = static_cast<int>(ubi_div_u64(static_cast<u64>(ai->ec_sum), static_cast<u32>(ai->ec_count)));
  err = late_analysis(ubi, ai);
  if (err) return err;

  rb_node* rb1 = rb_first(&ai->volumes);
  for (; rb1; rb1 = rb_next(rb1)) {
    auto* av = rb_entry(rb1, ubi_ainf_volume, rb);
    for (rb_node* rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2))
      set_unknown_ec(ai, rb_entry(rb2, ubi_ainf_peb, u.rb));
  }
  ubi_ainf_peb* aeb;
  list_for_each_entry(aeb, &ai->free, u.list) set_unknown_ec(ai, aeb);
  list_for_each_entry(aeb, &ai->corr, u.list) set_unknown_ec(ai, aeb);
  list_for_each_entry(aeb, &ai->erase, u.list) set_unknown_ec(ai, aeb);
  return 0;
}

}  // namespace

int ubi_attach(ubi_device* ubi, int) {
  ubi_attach_info* ai = alloc_ai();
  if (!ai) return -ENOMEM;
  int err = scan_all(ubi, ai);
  if (err) goto out_ai;

  ubi->bad_peb_count = ai->bad_peb_count;
  ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
  ubi->corr_peb_count = ai->corr_peb_count;
  ubi->max_ec = ai->max_ec;
  ubi->mean_ec = ai->mean_ec;

  err = ubi_read_volume_table(ubi, ai);
  if (err) goto out_ai;
  err = ubi_wl_init(ubi, ai);
  if (err) goto out_vtbl;
  err = ubi_eba_init(ubi, ai);
  if (err) goto out_wl;
  destroy_ai(ai);
  return 0;

out_wl:
  ubi_wl_close(ubi);
out_vtbl:
  for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    ubi_volume* vol = ubi->volumes[i];
    if (!vol) continue;
    kfree(vol->eba_tbl);
    kfree(vol);
    ubi->volumes[i] = nullptr;
  }
  vfree(ubi->vtbl);
  ubi->vtbl = nullptr;
out_ai:
  destroy_ai(ai);
  return err;
}

// ---- Helpers used around attaching -----------------------------------------------------------

void ubi_calculate_reserved(ubi_device* ubi) {
  ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
  if (ubi->beb_rsvd_level < 0) {
    ubi->beb_rsvd_level = 0;
    ubi_warn("number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
             "handling, will use available PEBs (if any)",
             ubi->bad_peb_count, ubi->bad_peb_limit);
  }
}

void ubi_update_reserved(ubi_device* ubi) {
  int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
  if (ubi->avail_pebs <= 0 || need <= 0) return;
  need = need < ubi->avail_pebs ? need : ubi->avail_pebs;
  ubi->avail_pebs -= need;
  ubi->rsvd_pebs += need;
  ubi->beb_rsvd_pebs += need;
  ubi_msg("reserved more %d PEBs for bad PEB handling", need);
}

int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length) {
  ubi_assert(!(length & (ubi->min_io_size - 1)));
  const auto* b = static_cast<const u8*>(buf);
  int i = length - 1;
  for (; i >= 0; i--)
    if (b[i] != 0xFF) break;
  // The resulting length must be aligned to the minimum flash I/O size.
  return (i + 1 + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
}

int ubi_check_pattern(const void* buf, u8 patt, int size) {
  const auto* b = static_cast<const u8*>(buf);
  for (int i = 0; i < size; i++)
    if (b[i] != patt) return 0;
  return 1;
}

int ubi_check_volume(ubi_device* ubi, int vol_id) {
  ubi_volume* vol = ubi->volumes[vol_id];
  if (vol->vol_type != VOLUME_STATIC) return 0;
  void* buf = vmalloc(static_cast<unsigned long>(vol->usable_leb_size));
  if (!buf) return -ENOMEM;
  int err = 0;
  for (int i = 0; i < vol->used_ebs; i++) {
    cond_resched();
    int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
    err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
    if (err) {
      if (err == -EBADMSG) err = 1;
      break;
    }
  }
  vfree(buf);
  return err;
}

}  // namespace zelvo
