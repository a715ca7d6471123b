/* /dev/fbN as a program sees it, against the kernel test's frame buffer:
 * 64 x 32 pixels of 32 bits, 8192 bytes of memory, a register page of 0x5a
 * bytes, vertical panning by 2 lines in a virtual height of 64. argv[1] is
 * the slot number. Each failed case prints a line; the exit status is the
 * number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>
#include <fb_user.h>

#define PAGE 4096
#define MEM 8192
#define SEEK_SET 0
#define E2BIG 7
#define EFAULT 14
#define EINVAL 22
#define ENOTTY 25
#define EFBIG 27
#define ENOSPC 28


struct con2fb {
  unsigned console, framebuffer;
};

static long fd;
static long io(unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }
static long seek(unsigned long long pos) {
  long long result;
  return rt_syscall(SYS_llseek, fd, (long)(pos >> 32), (long)(unsigned)pos, (long)&result, SEEK_SET, 0);
}
static long map(unsigned len, unsigned pgoff) { return fb_map(fd, len, pgoff); }
static int mapped(long addr) { return fb_mapped(addr); }

static unsigned char buf[MEM + 256];

int main(int argc, char** argv, char** envp) {
  (void)envp;
  fd = fb_open_slot(argc, argv);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;

  struct fb_fix fx;
  rt_expect_eq("FSCREENINFO", io(FBIOGET_FSCREENINFO, &fx), 0);
  rt_expect(rt_streq(fx.id, "testfb"), "id", 0);
  rt_expect_eq("mem_len", fx.mem_len, MEM);
  rt_expect_eq("line_length", fx.line_length, 256);
  struct fb_var v;
  rt_expect_eq("VSCREENINFO", io(FBIOGET_VSCREENINFO, &v), 0);
  rt_expect_eq("res_x", v.res_x, 64);
  rt_expect_eq("bpp", v.bits_per_pixel, 32);
  rt_expect_eq("bad address", io(FBIOGET_VSCREENINFO, (void*)16), -EFAULT);

  /* Read and write limits. */
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 7);
  rt_expect_eq("write more than the memory", rt_sys3(SYS_write, fd, (long)buf, sizeof buf), MEM);
  seek(MEM);
  rt_expect_eq("read at the end", rt_sys3(SYS_read, fd, (long)buf, 1), 0);
  rt_expect_eq("write at the end", rt_sys3(SYS_write, fd, (long)buf, 1), -ENOSPC);
  seek(MEM - 2);
  rt_expect_eq("write across the end", rt_sys3(SYS_write, fd, (long)buf, 4), 2);
  seek(MEM + 1);
  rt_expect_eq("write past the end", rt_sys3(SYS_write, fd, (long)buf, 1), -EFBIG);
  seek(1ull << 40);
  rt_expect_eq("read far away", rt_sys3(SYS_read, fd, (long)buf, 1), 0);
  rt_expect_eq("write far away", rt_sys3(SYS_write, fd, (long)buf, 1), -EFBIG);
  seek(0);
  rt_expect_eq("read to a bad address", rt_sys3(SYS_read, fd, 16, 8), -EFAULT);
  seek(100);
  unsigned char back[8];
  rt_expect_eq("read back", rt_sys3(SYS_read, fd, (long)back, 8), 8);
  rt_expect_eq("byte 100", back[0], (unsigned char)(100 * 7));

  /* The memory and, past it, the registers. */
  long mem = map(MEM, 0);
  rt_expect(mapped(mem), "map memory", mem);
  if (mapped(mem)) {
    unsigned char* m = (unsigned char*)mem;
    rt_expect_eq("mapped byte", m[101], (unsigned char)(101 * 7));
    m[PAGE + 5] = 0xc3;
    seek(PAGE + 5);
    rt_sys3(SYS_read, fd, (long)back, 1);
    rt_expect_eq("store through the map", back[0], 0xc3);
  }
  long regs = map(PAGE, 2);
  rt_expect(mapped(regs), "map registers", regs);
  if (mapped(regs)) rt_expect_eq("register byte", ((unsigned char*)regs)[17], 0x5a);
  rt_expect_eq("map past the registers", map(PAGE, 3), -EINVAL);
  rt_expect_eq("map more than the memory", map(3 * PAGE, 0), -EINVAL);
  rt_expect_eq("map at a huge offset", map(PAGE, 0xfffff), -EINVAL);

  /* Parameters: unchanged, changed, refused. */
  rt_expect_eq("put unchanged", io(FBIOPUT_VSCREENINFO, &v), 0);
  struct fb_var w = v;
  w.bits_per_pixel = 16;
  w.virtual_y = 0;
  rt_expect_eq("put 16 bits", io(FBIOPUT_VSCREENINFO, &w), 0);
  rt_expect_eq("adjusted record back", w.virtual_y, 32);
  w.bits_per_pixel = 12;
  rt_expect_eq("put 12 bits", io(FBIOPUT_VSCREENINFO, &w), -EINVAL);
  rt_expect_eq("get after", io(FBIOGET_VSCREENINFO, &w), 0);
  rt_expect_eq("16 bits kept", w.bits_per_pixel, 16);
  w.virtual_y = 64;
  w.bits_per_pixel = 32;
  rt_expect_eq("back to 32", io(FBIOPUT_VSCREENINFO, &w), 0);

  /* Panning. */
  struct { unsigned y; long want; } pans[] = {{3, -EINVAL}, {34, -EINVAL}, {0xfffffffe, -EINVAL}, {8, 0}};
  for (unsigned i = 0; i < sizeof pans / sizeof pans[0]; ++i) {
    w.offset_y = pans[i].y;
    rt_expect_eq("pan", io(FBIOPAN_DISPLAY, &w), pans[i].want);
  }

  rt_expect_eq("blank 7", io(FBIOBLANK, (void*)7), 0);

  /* Colour maps. */
  unsigned short r[16], g[16], b[16];
  struct fb_cmap c = {0, 16, r, g, b, 0};
  rt_expect_eq("get cmap", io(FBIOGETCMAP, &c), 0);
  rt_expect_eq("default red 4", r[4], 0xaaaa);
  unsigned short nr[2] = {1, 2}, ng[2] = {3, 4}, nb[2] = {5, 6};
  struct fb_cmap put = {1, 2, nr, ng, nb, 0};
  rt_expect_eq("put cmap", io(FBIOPUTCMAP, &put), 0);
  rt_expect_eq("get cmap again", io(FBIOGETCMAP, &c), 0);
  rt_expect_eq("red 1", r[1], 1);
  rt_expect_eq("blue 2", b[2], 6);
  put.len = 0;
  rt_expect_eq("put 0 entries", io(FBIOPUTCMAP, &put), -EINVAL);
  put.len = 0x40000000;
  rt_expect_eq("put 2^30 entries", io(FBIOPUTCMAP, &put), -E2BIG);
  put.len = 0xffffffff;
  rt_expect_eq("put 2^32-1 entries", io(FBIOPUTCMAP, &put), -E2BIG);
  put.len = 2;
  put.green = (unsigned short*)16;
  rt_expect_eq("put from a bad address", io(FBIOPUTCMAP, &put), -EFAULT);
  c.start = 200;
  rt_expect_eq("get without overlap", io(FBIOGETCMAP, &c), -EINVAL);
  c.start = 0;
  c.blue = (unsigned short*)16;
  rt_expect_eq("get to a bad address", io(FBIOGETCMAP, &c), -EFAULT);

  /* Console maps, and requests for the driver. */
  struct con2fb cm = {0, 0};
  rt_expect_eq("console 0", io(FBIOGET_CON2FBMAP, &cm), -EINVAL);
  cm.console = 64;
  rt_expect_eq("console 64", io(FBIOGET_CON2FBMAP, &cm), -EINVAL);
  cm.console = 1;
  rt_expect_eq("console 1", io(FBIOGET_CON2FBMAP, &cm), 0);
  rt_expect_eq("no client", cm.framebuffer, 0xffffffffu);
  cm.framebuffer = 32;
  rt_expect_eq("frame buffer 32", io(FBIOPUT_CON2FBMAP, &cm), -EINVAL);
  cm.framebuffer = 31;
  rt_expect_eq("empty frame buffer 31", io(FBIOPUT_CON2FBMAP, &cm), -EINVAL);
  rt_expect_eq("cursor", io(FBIO_CURSOR, &cm), -EINVAL);
  rt_expect_eq("driver's own request", io(0x46ff, 0), 7);
  rt_expect_eq("unknown request", io(0x4699, 0), -ENOTTY);
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  return rt_failures;
}
