// Console character maps: the four 8-bit translation tables and the
// per-console unicode-to-glyph maps with their inverse tables.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct uni_pagedir;
struct vc_data;

// One {code point, glyph} pair of the map ioctls.
struct unipair {
  u16 unicode;
  u16 fontpos;
};

const u16* set_translate(int m, vc_data* vc);
int conv_uni_to_pc(vc_data* vc, long ucs);
u16 inverse_translate(vc_data* vc, int glyph, int use_unicode);
u32 conv_8bit_to_uni(u8 c);
int conv_uni_to_8bit(u32 uni);
int con_set_trans_old(u32 arg);
int con_get_trans_old(u32 arg);
int con_set_trans_new(u32 arg);
int con_get_trans_new(u32 arg);
int con_clear_unimap(vc_data* vc);
int con_set_unimap(vc_data* vc, u16 ct, u32 list);
int con_get_unimap(vc_data* vc, u16 ct, u32 uct, u32 list);
int con_set_default_unimap(vc_data* vc);
int con_copy_unimap(vc_data* dst, vc_data* src);
void con_free_unimap(vc_data* vc);
// Makes vc use the map at *shared (a map a display driver shares between
// its consoles), dropping its own; takes a reference when there is one.
void con_share_unimap(vc_data* vc, uni_pagedir** shared);
// Gives a console sharing a map its own (empty) slot back, dropping its
// reference to the shared map (freed, and the shared slot cleared, with
// the last one).
void con_unshare_unimap(vc_data* vc);
void console_map_init();

}  // namespace zelvo
