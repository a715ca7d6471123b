// The boot-time description of the screen, as a platform's start-up fills it
// (all zero when nothing describes a display).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct screen_info {
  u8 orig_x;              // cursor column
  u8 orig_y;              // cursor row
  u16 ext_mem_k;
  u16 orig_video_page;
  u8 orig_video_mode;
  u8 orig_video_cols;
  u8 flags;               // bit 0: no cursor wanted
  u8 unused2;
  u16 orig_video_ega_bx;  // low byte 0x10: a plain MDA or CGA
  u16 unused3;
  u8 orig_video_lines;
  u8 orig_video_isVGA;    // 0 EGA, non-zero VGA, 0x23 linear frame buffer, 0x70 EFI frame buffer
  u16 orig_video_points;  // font height
};
static_assert(sizeof(screen_info) == 18);
static_assert(__builtin_offsetof(screen_info, orig_video_mode) == 6);
static_assert(__builtin_offsetof(screen_info, orig_video_ega_bx) == 10);
static_assert(__builtin_offsetof(screen_info, orig_video_lines) == 14);
static_assert(__builtin_offsetof(screen_info, orig_video_points) == 16);

inline constexpr u8 VIDEO_FLAGS_NOCURSOR = 1;
inline constexpr u8 VIDEO_TYPE_VLFB = 0x23, VIDEO_TYPE_EFI = 0x70;

extern struct screen_info screen_info;

// 1 when "nomodeset" was given: display drivers that honour it leave the
// display alone.
int vgacon_text_force();

}  // namespace zelvo
