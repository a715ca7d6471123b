/* The frame-buffer device's records and requests, for the test programs. */
#pragma once

#include <rt_check.h>
#include <sysnum.h>

#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606
#define FBIO_CURSOR 0xC0484608
#define FBIOGET_CON2FBMAP 0x460F
#define FBIOPUT_CON2FBMAP 0x4610
#define FBIOBLANK 0x4611

struct fb_var {
  unsigned res_x, res_y, virtual_x, virtual_y, offset_x, offset_y, bits_per_pixel, grayscale;
  unsigned bitfields[12];
  unsigned nonstandard, activate, height_mm, width_mm, accel_flags, pixel_clock;
  unsigned margins[4], hsync_length, vsync_length, sync_flags, vmode_flags, rotate, colorspace, reserved[4];
};
struct fb_fix {
  char id[16];
  unsigned mem_start, mem_len, type, type_detail, visual;
  unsigned short pan_step_x, pan_step_y, wrap_step_y, pad0;
  unsigned line_length, regs_start, regs_len, accel;
  unsigned short capabilities, reserved[2], pad1;
};
struct fb_cmap {
  unsigned start, len;
  unsigned short *red, *green, *blue, *alpha;
};

/* Opens the node of slot argv[1] (decimal), made at "/fb"; the descriptor
 * or the error. */
static inline long fb_open_slot(int argc, char** argv) {
  long slot = 0;
  for (const char* p = argc > 1 ? argv[1] : "0"; *p; ++p) slot = slot * 10 + (*p - '0');
  rt_sys3(SYS_mknod, (long)"/fb", 0020000 | 0600, (29 << 8) | slot);
  return rt_sys3(SYS_open, (long)"/fb", 2 /* O_RDWR */, 0);
}

static inline long fb_map(long fd, unsigned len, unsigned pgoff) {
  return rt_syscall(SYS_mips_mmap2, 0, len, 3 /* read, write */, 1 /* shared */, fd, (long)pgoff);
}
static inline int fb_mapped(long addr) { return (unsigned long)addr < 0xfffff000u; }
