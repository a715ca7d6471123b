// Console character maps: 8-bit bytes are translated by one of four tables
// into code points, and code points are looked up in the console's unicode
// map to find a glyph of the loaded font. Maps with equal contents are
// shared between consoles; a shared map is copied before it changes.
#include <asm/uaccess.h>
#include <zelvo/console.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "vt_internal.h"

namespace zelvo {

struct uni_pagedir {
  u16** uni_pgdir[32];
  u32 refcount;
  u32 sum;
  u8* inverse_translations[4];
  u16* inverse_trans_unicode;
  int readonly;
};

namespace {

constexpr int MAX_GLYPH = 512;
constexpr u32 UNI_DIRECT_BASE = 0xF000, UNI_DIRECT_MASK = 0x1FF;

// Code page 437 with the graphic forms of the control positions.
constexpr u16 ibmpc_table[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a,
    0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190,
    0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d,
    0x007e, 0x2302, 0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c,
    0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a,
    0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// A byte or glyph with a code point.
struct pos_cp {
  u8 pos;
  u16 cp;
};
constexpr pos_cp dec_graphics[] = {
    {43, 0x2192},  {44, 0x2190},  {45, 0x2191},  {46, 0x2193},  {48, 0x2588},  {95, 0x00a0},  {96, 0x25c6},
    {97, 0x2592},  {98, 0x2409},  {99, 0x240c},  {100, 0x240d}, {101, 0x240a}, {102, 0x00b0}, {103, 0x00b1},
    {104, 0x2591}, {105, 0x240b}, {106, 0x2518}, {107, 0x2510}, {108, 0x250c}, {109, 0x2514}, {110, 0x253c},
    {111, 0x23ba}, {112, 0x23bb}, {113, 0x2500}, {114, 0x23bc}, {115, 0x23bd}, {116, 0x251c}, {117, 0x2524},
    {118, 0x2534}, {119, 0x252c}, {120, 0x2502}, {121, 0x2264}, {122, 0x2265}, {123, 0x03c0}, {124, 0x2260},
    {125, 0x00a3}, {126, 0x00b7},
};

struct translation_tables {
  u16 t[4][256];
  constexpr translation_tables() : t{} {
    for (int b = 0; b < 256; ++b) {
      t[LAT1_MAP][b] = static_cast<u16>(b);
      t[GRAF_MAP][b] = static_cast<u16>(b);
      t[IBMPC_MAP][b] = ibmpc_table[b];
      t[USER_MAP][b] = static_cast<u16>(UNI_DIRECT_BASE + b);
    }
    for (const pos_cp& e : dec_graphics) t[GRAF_MAP][e.pos] = e.cp;
  }
};
translation_tables translations;

// The built-in font's look-alikes beyond each glyph's own code point.
constexpr pos_cp dfont_extras[] = {
    {4, 0x25c6},   {15, 0x00a4},  {16, 0x25ba},  {17, 0x25c4},  {34, 0x00a8},  {39, 0x00b4},  {44, 0x00b8},
    {45, 0x00ad},  {65, 0x00c0},  {65, 0x00c1},  {65, 0x00c2},  {65, 0x00c3},  {67, 0x00a9},  {68, 0x00d0},
    {69, 0x00c8},  {69, 0x00ca},  {69, 0x00cb},  {73, 0x00cc},  {73, 0x00cd},  {73, 0x00ce},  {73, 0x00cf},
    {75, 0x212a},  {79, 0x00d2},  {79, 0x00d3},  {79, 0x00d4},  {79, 0x00d5},  {82, 0x00ae},  {85, 0x00d9},
    {85, 0x00da},  {85, 0x00db},  {89, 0x00dd},  {95, 0x23bd},  {95, 0xf804},  {97, 0x00e3},  {111, 0x00f5},
    {120, 0x00d7}, {121, 0x00fd}, {124, 0x00a6}, {143, 0x212b}, {225, 0x03b2}, {230, 0x03bc}, {232, 0x00d8}, {234, 0x2126},
    {235, 0x00f0}, {237, 0x00f8}, {238, 0x2208}, {254, 0xfffd},
};

u8 inv_translate[MAX_NR_CONSOLES];
uni_pagedir* dflt;

uni_pagedir* map_of(vc_data* vc) { return *vc->vc_uni_pagedir_loc; }

void set_inverse_transl(vc_data* vc, uni_pagedir* p, int i) {
  if (!p) return;
  u8* q = p->inverse_translations[i];
  if (!q) {
    q = static_cast<u8*>(kmalloc(MAX_GLYPH, GFP_KERNEL));
    if (!q) return;
    p->inverse_translations[i] = q;
  }
  memset(q, 0, MAX_GLYPH);
  for (int j = 0; j < 256; j++) {
    int glyph = conv_uni_to_pc(vc, translations.t[i][j]);
    if (glyph >= 0 && glyph < MAX_GLYPH && q[glyph] < 32) q[glyph] = static_cast<u8>(j);
  }
}

void set_inverse_trans_unicode(uni_pagedir* p) {
  if (!p) return;
  u16* q = p->inverse_trans_unicode;
  if (!q) {
    q = static_cast<u16*>(kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL));
    if (!q) return;
    p->inverse_trans_unicode = q;
  }
  memset(q, 0, MAX_GLYPH * sizeof(u16));
  for (u32 i = 0; i < 32; i++) {
    u16** p1 = p->uni_pgdir[i];
    if (!p1) continue;
    for (u32 j = 0; j < 32; j++) {
      u16* p2 = p1[j];
      if (!p2) continue;
      for (u32 k = 0; k < 64; k++) {
        u16 glyph = p2[k];
        // Glyphs of 512 and more name no font position: they never index
        // the inverse table.
        if (glyph < MAX_GLYPH && q[glyph] < 32) q[glyph] = static_cast<u16>((i << 11) + (j << 6) + k);
      }
    }
  }
}

void con_release_unimap(uni_pagedir* p) {
  if (p == dflt) dflt = nullptr;
  for (u16**& p1 : p->uni_pgdir) {
    if (!p1) continue;
    for (int j = 0; j < 32; j++) kfree(p1[j]);
    kfree(p1);
    p1 = nullptr;
  }
  for (u8*& t : p->inverse_translations) {
    kfree(t);
    t = nullptr;
  }
  kfree(p->inverse_trans_unicode);
  p->inverse_trans_unicode = nullptr;
}

int con_insert_unipair(uni_pagedir* p, u16 unicode, u16 fontpos) {
  u16**& p1 = p->uni_pgdir[unicode >> 11];
  if (!p1) {
    p1 = static_cast<u16**>(kzalloc(32 * sizeof(u16*), GFP_KERNEL));
    if (!p1) return -ENOMEM;
  }
  u16*& p2 = p1[(unicode >> 6) & 0x1f];
  if (!p2) {
    p2 = static_cast<u16*>(kmalloc(64 * sizeof(u16), GFP_KERNEL));
    if (!p2) return -ENOMEM;
    memset(p2, 0xff, 64 * sizeof(u16));
  }
  p2[unicode & 0x3f] = fontpos;
  p->sum += (static_cast<u32>(fontpos) << 20) + unicode;
  return 0;
}

int con_do_clear_unimap(vc_data* vc) {
  uni_pagedir* p = map_of(vc);
  if (p && p->readonly) return -EIO;
  if (!p || --p->refcount) {
    uni_pagedir* q = static_cast<uni_pagedir*>(kzalloc(sizeof(uni_pagedir), GFP_KERNEL));
    if (!q) {
      if (p) p->refcount++;
      return -ENOMEM;
    }
    q->refcount = 1;
    *vc->vc_uni_pagedir_loc = q;
  } else {
    if (p == dflt) dflt = nullptr;
    p->refcount++;
    p->sum = 0;
    con_release_unimap(p);
  }
  return 0;
}

bool leaves_equal(uni_pagedir* a, uni_pagedir* b) {
  for (int j = 0; j < 32; j++) {
    u16** p1 = a->uni_pgdir[j];
    u16** q1 = b->uni_pgdir[j];
    if (!p1 && !q1) continue;
    if (!p1 || !q1) return false;
    for (int k = 0; k < 32; k++) {
      if (!p1[k] && !q1[k]) continue;
      if (!p1[k] || !q1[k]) return false;
      if (memcmp(p1[k], q1[k], 64 * sizeof(u16))) return false;
    }
  }
  return true;
}

int con_unify_unimap(vc_data* conp, uni_pagedir* p) {
  for (int i = 0; i < MAX_NR_CONSOLES; i++) {
    if (!vc_cons_allocated(static_cast<u32>(i))) continue;
    uni_pagedir* q = map_of(vc_cons[i].d);
    if (!q || q == p || q->sum != p->sum) continue;
    if (!leaves_equal(p, q)) continue;
    q->refcount++;
    *conp->vc_uni_pagedir_loc = q;
    con_release_unimap(p);
    kfree(p);
    return 1;
  }
  return 0;
}

void build_inverse_tables(vc_data* vc, uni_pagedir* p) {
  for (int i = 0; i <= 3; i++) set_inverse_transl(vc, p, i);
  set_inverse_trans_unicode(p);
}

void update_user_maps() {
  uni_pagedir* q = nullptr;
  for (int i = 0; i < MAX_NR_CONSOLES; i++) {
    if (!vc_cons_allocated(static_cast<u32>(i))) continue;
    uni_pagedir* p = map_of(vc_cons[i].d);
    if (p && p != q) {
      set_inverse_transl(vc_cons[i].d, p, USER_MAP);
      set_inverse_trans_unicode(p);
      q = p;
    }
  }
}

}  // namespace

const u16* set_translate(int m, vc_data* vc) {
  inv_translate[vc->vc_num] = static_cast<u8>(m);
  return translations.t[m];
}

u16 inverse_translate(vc_data* vc, int glyph, int use_unicode) {
  if (glyph < 0 || glyph >= MAX_GLYPH) return 0;
  uni_pagedir* p = map_of(vc);
  if (!p) return static_cast<u16>(glyph);
  if (use_unicode) return p->inverse_trans_unicode ? p->inverse_trans_unicode[glyph] : static_cast<u16>(glyph);
  u8 m = inv_translate[vc->vc_num];
  return p->inverse_translations[m] ? p->inverse_translations[m][glyph] : static_cast<u16>(glyph);
}

int conv_uni_to_pc(vc_data* vc, long ucs) {
  if (ucs > 0xffff) return -4;
  if (ucs < 0x20) return -1;
  if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f)) return -2;
  if ((static_cast<u32>(ucs) & ~UNI_DIRECT_MASK) == UNI_DIRECT_BASE) return static_cast<int>(ucs & UNI_DIRECT_MASK);
  uni_pagedir* p = map_of(vc);
  if (!p) return -3;
  u16** p1 = p->uni_pgdir[ucs >> 11];
  if (!p1) return -4;
  u16* p2 = p1[(ucs >> 6) & 0x1f];
  if (!p2) return -4;
  u16 h = p2[ucs & 0x3f];
  return h < MAX_GLYPH ? h : -4;
}

u32 conv_8bit_to_uni(u8 c) {
  u16 uni = translations.t[USER_MAP][c];
  return uni == (0xf000 | c) ? c : uni;
}

int conv_uni_to_8bit(u32 uni) {
  if (uni >= 0x10000) return -1;
  for (int c = 0; c < 256; c++) {
    u16 t = translations.t[USER_MAP][c];
    if (t == uni || (t == (0xf000 | c) && uni == static_cast<u32>(c))) return c;
  }
  return -1;
}

int con_set_trans_old(u32 arg) {
  u8 bytes[256];
  if (copy_from_user(bytes, arg, sizeof bytes)) return -EFAULT;
  console_lock();
  for (int i = 0; i < 256; i++) translations.t[USER_MAP][i] = static_cast<u16>(UNI_DIRECT_BASE | bytes[i]);
  update_user_maps();
  console_unlock();
  return 0;
}

int con_get_trans_old(u32 arg) {
  u8 bytes[256];
  console_lock();
  vc_data* fg = vc_cons[fg_console].d;
  for (int i = 0; i < 256; i++) {
    int ch = fg ? conv_uni_to_pc(fg, translations.t[USER_MAP][i]) : -3;
    bytes[i] = static_cast<u8>((ch & ~0xff) ? 0 : ch);
  }
  console_unlock();
  return copy_to_user(arg, bytes, sizeof bytes) ? -EFAULT : 0;
}

int con_set_trans_new(u32 arg) {
  u16 table[256];
  if (copy_from_user(table, arg, sizeof table)) return -EFAULT;
  console_lock();
  memcpy(translations.t[USER_MAP], table, sizeof table);
  update_user_maps();
  console_unlock();
  return 0;
}

int con_get_trans_new(u32 arg) {
  u16 table[256];
  console_lock();
  memcpy(table, translations.t[USER_MAP], sizeof table);
  console_unlock();
  return copy_to_user(arg, table, sizeof table) ? -EFAULT : 0;
}

int con_clear_unimap(vc_data* vc) {
  console_lock();
  int ret = con_do_clear_unimap(vc);
  console_unlock();
  return ret;
}

int con_set_unimap(vc_data* vc, u16 ct, u32 list) {
  if (!ct) return 0;
  unipair* pairs = static_cast<unipair*>(kmalloc(ct * sizeof(unipair), GFP_KERNEL));
  if (!pairs) return -ENOMEM;
  if (copy_from_user(pairs, list, ct * sizeof(unipair))) {
    kfree(pairs);
    return -EFAULT;
  }
  int err = 0;
  console_lock();
  uni_pagedir* p = map_of(vc);
  if (p && p->readonly) {
    err = -EIO;
    goto out;
  }
  if (!p || p->refcount > 1) {
    // A shared map is copied before it changes; a console without a map
    // gets an empty one.
    int err1 = con_do_clear_unimap(vc);
    if (err1) {
      err = err1;
      goto out;
    }
    uni_pagedir* q = map_of(vc);
    for (u32 i = 0; p && i < 32; i++) {
      u16** p1 = p->uni_pgdir[i];
      if (!p1) continue;
      for (u32 j = 0; j < 32; j++) {
        u16* p2 = p1[j];
        if (!p2) continue;
        for (u32 k = 0; k < 64; k++) {
          if (p2[k] == 0xffff) continue;
          err1 = con_insert_unipair(q, static_cast<u16>((i << 11) + (j << 6) + k), p2[k]);
          if (err1) {
            p->refcount++;
            *vc->vc_uni_pagedir_loc = p;
            con_release_unimap(q);
            kfree(q);
            err = err1;
            goto out;
          }
        }
      }
    }
    p = q;
  } else if (p == dflt) {
    dflt = nullptr;
  }
  for (u32 i = 0; i < ct; i++) {
    int err1 = con_insert_unipair(p, pairs[i].unicode, pairs[i].fontpos);
    if (err1) err = err1;
  }
  if (!con_unify_unimap(vc, p)) build_inverse_tables(vc, p);
out:
  console_unlock();
  kfree(pairs);
  return err;
}

int con_set_default_unimap(vc_data* vc) {
  if (dflt) {
    uni_pagedir* p = map_of(vc);
    if (p == dflt) return 0;
    dflt->refcount++;
    *vc->vc_uni_pagedir_loc = dflt;
    if (p && !--p->refcount) {
      con_release_unimap(p);
      kfree(p);
    }
    return 0;
  }
  int err = con_do_clear_unimap(vc);
  if (err) return err;
  uni_pagedir* p = map_of(vc);
  int err1;
  for (int i = 0; i < 256; i++) {
    err1 = con_insert_unipair(p, ibmpc_table[i], static_cast<u16>(i));
    if (err1) err = err1;
  }
  for (const pos_cp& e : dfont_extras) {
    err1 = con_insert_unipair(p, e.cp, e.pos);
    if (err1) err = err1;
  }
  if (con_unify_unimap(vc, p)) {
    dflt = map_of(vc);
    return err;
  }
  build_inverse_tables(vc, p);
  dflt = p;
  return err;
}

int con_copy_unimap(vc_data* dst, vc_data* src) {
  uni_pagedir* q = map_of(src);
  if (!q) return -EINVAL;
  if (map_of(dst) == q) return 0;
  con_free_unimap(dst);
  q->refcount++;
  *dst->vc_uni_pagedir_loc = q;
  return 0;
}

void con_free_unimap(vc_data* vc) {
  uni_pagedir* p = map_of(vc);
  if (!p) return;
  *vc->vc_uni_pagedir_loc = nullptr;
  if (--p->refcount) return;
  con_release_unimap(p);
  kfree(p);
}

void con_share_unimap(vc_data* vc, uni_pagedir** shared) {
  con_free_unimap(vc);
  vc->vc_uni_pagedir_loc = shared;
  if (*shared) (*shared)->refcount++;
}

void con_unshare_unimap(vc_data* vc) {
  uni_pagedir** shared = vc->vc_uni_pagedir_loc;
  if (shared == &vc->vc_uni_pagedir) return;
  vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
  vc->vc_uni_pagedir = nullptr;
  uni_pagedir* p = *shared;
  if (!p || --p->refcount) return;
  *shared = nullptr;
  con_release_unimap(p);
  kfree(p);
}

int con_get_unimap(vc_data* vc, u16 ct, u32 uct, u32 list) {
  unipair* pairs = nullptr;
  if (ct) {
    pairs = static_cast<unipair*>(kmalloc(ct * sizeof(unipair), GFP_KERNEL));
    if (!pairs) return -ENOMEM;
  }
  u32 ect = 0;
  console_lock();
  uni_pagedir* p = map_of(vc);
  for (u32 i = 0; p && i < 32; i++) {
    u16** p1 = p->uni_pgdir[i];
    if (!p1) continue;
    for (u32 j = 0; j < 32; j++) {
      u16* p2 = p1[j];
      if (!p2) continue;
      for (u32 k = 0; k < 64; k++) {
        if (p2[k] >= MAX_GLYPH) continue;
        if (ect < ct) pairs[ect] = {static_cast<u16>((i << 11) + (j << 6) + k), p2[k]};
        ect++;
      }
    }
  }
  console_unlock();
  int ret = 0;
  u32 n = ect < ct ? ect : ct;
  if (put_user(static_cast<u16>(ect), uct)) ret = -EFAULT;
  if (!ret && n && copy_to_user(list, pairs, n * sizeof(unipair))) ret = -EFAULT;
  kfree(pairs);
  if (ret) return ret;
  return ect <= ct ? 0 : -ENOMEM;
}

void console_map_init() {
  for (int i = 0; i < MAX_NR_CONSOLES; i++)
    if (vc_cons_allocated(static_cast<u32>(i)) && !map_of(vc_cons[i].d)) con_set_default_unimap(vc_cons[i].d);
}

}  // namespace zelvo
