// Colour maps of frame buffers: allocation with a default palette, copies
// between maps that overlap by palette index, loading into the driver, and
// the user-space side of the colour-map ioctls.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

const fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
const fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
const fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
const fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};

// Where two maps overlap by palette index: the offsets into each and the
// number of entries, false when they do not overlap.
bool overlap(const fb_cmap* from, u32 to_start, u32 to_len, u32* fromoff, u32* tooff, u32* n) {
  *fromoff = *tooff = 0;
  if (to_start > from->start)
    *fromoff = to_start - from->start;
  else
    *tooff = from->start - to_start;
  if (*fromoff >= from->len || *tooff >= to_len) return false;
  u32 a = from->len - *fromoff, b = to_len - *tooff;
  *n = a < b ? a : b;
  return true;
}

}  // namespace

int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, u32 flags) {
  u32 n = static_cast<u32>(len);
  if (cmap->len != n) {
    fb_dealloc_cmap(cmap);
    if (!n) return 0;
    // Counts from user space reach here too: the array size must not wrap.
    if (n > 0x7fffffffu / 2) return -ENOMEM;
    u32 size = n * 2;
    cmap->red = static_cast<u16*>(kmalloc(size, flags));
    cmap->green = static_cast<u16*>(kmalloc(size, flags));
    cmap->blue = static_cast<u16*>(kmalloc(size, flags));
    cmap->alpha = transp ? static_cast<u16*>(kmalloc(size, flags)) : nullptr;
    if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->alpha)) {
      fb_dealloc_cmap(cmap);
      return -ENOMEM;
    }
  }
  cmap->start = 0;
  cmap->len = n;
  if (fb_copy_cmap(fb_default_cmap(len), cmap)) {
    fb_dealloc_cmap(cmap);
    return -EINVAL;
  }
  return 0;
}

int fb_alloc_cmap(fb_cmap* cmap, int len, int transp) { return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC); }

void fb_dealloc_cmap(fb_cmap* cmap) {
  kfree(cmap->red);
  kfree(cmap->green);
  kfree(cmap->blue);
  kfree(cmap->alpha);
  cmap->red = cmap->green = cmap->blue = cmap->alpha = nullptr;
  cmap->len = 0;
}

int fb_copy_cmap(const fb_cmap* from, fb_cmap* to) {
  u32 fromoff, tooff, n;
  if (!overlap(from, to->start, to->len, &fromoff, &tooff, &n)) return -EINVAL;
  u32 size = n * 2;
  memcpy(to->red + tooff, from->red + fromoff, size);
  memcpy(to->green + tooff, from->green + fromoff, size);
  memcpy(to->blue + tooff, from->blue + fromoff, size);
  if (from->alpha && to->alpha) memcpy(to->alpha + tooff, from->alpha + fromoff, size);
  return 0;
}

int fb_cmap_to_user(const fb_cmap* from, fb_cmap_user* to) {
  u32 fromoff, tooff, n;
  if (!overlap(from, to->start, to->len, &fromoff, &tooff, &n)) return -EINVAL;
  u32 size = n * 2;
  if (copy_to_user(to->red + tooff * 2, from->red + fromoff, size) ||
      copy_to_user(to->green + tooff * 2, from->green + fromoff, size) ||
      copy_to_user(to->blue + tooff * 2, from->blue + fromoff, size))
    return -EFAULT;
  if (from->alpha && to->alpha && copy_to_user(to->alpha + tooff * 2, from->alpha + fromoff, size)) return -EFAULT;
  return 0;
}

int fb_set_cmap(fb_cmap* cmap, fb_info* info) {
  // The start is a signed number for drivers: one with bit 31 set is negative.
  if (static_cast<s32>(cmap->start) < 0 || !info->ops || (!info->ops->setcolreg && !info->ops->setcmap))
    return -EINVAL;
  int rc = 0;
  if (info->ops->setcmap) {
    rc = info->ops->setcmap(cmap, info);
  } else {
    for (u32 i = 0; i < cmap->len; ++i) {
      u32 alpha = cmap->alpha ? cmap->alpha[i] : 0xffff;
      if (info->ops->setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i], alpha, info)) break;
    }
  }
  if (!rc) fb_copy_cmap(cmap, &info->cmap);
  return rc;
}

int fb_set_user_cmap(fb_cmap_user* cmap, fb_info* info) {
  if (cmap->len & 0xc0000000u) return -E2BIG;
  fb_cmap umap = {};
  int rc = fb_alloc_cmap_gfp(&umap, static_cast<int>(cmap->len), cmap->alpha != 0, GFP_KERNEL);
  if (rc) return rc;
  u32 size = cmap->len * 2;
  if (copy_from_user(umap.red, cmap->red, size) || copy_from_user(umap.green, cmap->green, size) ||
      copy_from_user(umap.blue, cmap->blue, size) || (cmap->alpha && copy_from_user(umap.alpha, cmap->alpha, size))) {
    rc = -EFAULT;
  } else {
    umap.start = cmap->start;
    if (!lock_fb_info(info)) {
      rc = -ENODEV;
    } else {
      if (!info->ops->setcolreg && !info->ops->setcmap)
        rc = -EINVAL;
      else
        rc = fb_set_cmap(&umap, info);
      unlock_fb_info(info);
    }
  }
  fb_dealloc_cmap(&umap);
  return rc;
}

const fb_cmap* fb_default_cmap(int len) {
  if (len <= 2) return &default_2_colors;
  if (len <= 4) return &default_4_colors;
  if (len <= 8) return &default_8_colors;
  return &default_16_colors;
}

void fb_invert_cmaps() {
  const fb_cmap* maps[] = {&default_2_colors, &default_4_colors, &default_8_colors, &default_16_colors};
  for (const fb_cmap* m : maps) {
    for (u32 i = 0; i < m->len; ++i) {
      m->red[i] = static_cast<u16>(~m->red[i]);
      m->green[i] = static_cast<u16>(~m->green[i]);
      m->blue[i] = static_cast<u16>(~m->blue[i]);
    }
  }
}

}  // namespace zelvo
