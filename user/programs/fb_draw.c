/* Draws a test pattern on the board's display through /dev/fbN (argv[1] is
 * the slot): 64 x 48 pixels at 8 bits through a colour map of red, green,
 * blue and white; rows 0-39 show the four colours as 16-pixel bars from the
 * left, rows 40-47 in the reverse order. On the way it pans and blanks and
 * reads the display's own registers through the register mapping. Each
 * failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>
#include <fb_user.h>

#define PAGE 4096


/* The display's registers. */
#define R_DEPTH 2
#define R_LINE 3
#define R_START 4
#define R_BLANK 5


static long fd;
static long io(unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }
static long map(unsigned len, unsigned pgoff) { return fb_map(fd, len, pgoff); }
static int mapped(long addr) { return fb_mapped(addr); }

int main(int argc, char** argv, char** envp) {
  (void)envp;
  fd = fb_open_slot(argc, argv);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;

  struct fb_var v;
  rt_expect_eq("get var", io(FBIOGET_VSCREENINFO, &v), 0);
  v.bits_per_pixel = 8;
  v.virtual_y = 96;
  rt_expect_eq("8 bits", io(FBIOPUT_VSCREENINFO, &v), 0);
  struct fb_fix f;
  rt_expect_eq("get fix", io(FBIOGET_FSCREENINFO, &f), 0);
  rt_expect_eq("line length", f.line_length, 64);

  unsigned short r[4] = {0xffff, 0, 0, 0xffff}, g[4] = {0, 0xffff, 0, 0xffff}, b[4] = {0, 0, 0xffff, 0xffff};
  struct fb_cmap c = {0, 4, r, g, b, 0};
  rt_expect_eq("colour map", io(FBIOPUTCMAP, &c), 0);

  long mem = map(2 * PAGE, 0);
  long regs = map(PAGE, (f.mem_len + PAGE - 1) / PAGE);
  rt_expect(mapped(mem), "map memory", mem);
  rt_expect(mapped(regs), "map registers", regs);
  if (!mapped(mem) || !mapped(regs)) return rt_failures;
  volatile unsigned* reg = (volatile unsigned*)regs;
  rt_expect_eq("depth register", reg[R_DEPTH], 8);
  rt_expect_eq("line register", reg[R_LINE], 64);

  unsigned char* px = (unsigned char*)mem;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) px[y * 64 + x] = (unsigned char)(y < 40 ? x / 16 : 3 - x / 16);

  v.offset_y = 8;
  rt_expect_eq("pan to 8", io(FBIOPAN_DISPLAY, &v), 0);
  rt_expect_eq("start register", reg[R_START], 8 * 64);
  rt_expect_eq("blank", io(FBIOBLANK, (void*)1), 0);
  rt_expect_eq("blank register", reg[R_BLANK], 1);
  rt_expect_eq("unblank", io(FBIOBLANK, (void*)0), 0);
  rt_expect_eq("unblank register", reg[R_BLANK], 0);
  v.offset_y = 0;
  rt_expect_eq("pan back", io(FBIOPAN_DISPLAY, &v), 0);
  rt_expect_eq("start register back", reg[R_START], 0);
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  return rt_failures;
}
