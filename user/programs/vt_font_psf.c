/* A PSF (version 1) font file loaded into the foreground console through
 * PIO_FONTX (glyphs in 32-byte slots): the glyphs read back through
 * KDFONTOP and GIO_FONTX equal the file's. Then it shows the glyphs
 * through vcsa1: glyph g (attribute 7, with bit 3 for the second 256) at
 * row g / 32, column g % 32, every other cell glyph 32 in attribute 7, and
 * hides the cursor of tty1.
 *   vt_font_psf FONT
 * Each failed check prints a line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define KDFONTOP 0x4B72
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PSF1_512 1

struct font_op {
  unsigned op, flags, width, height, charcount, data;
};
struct fontdesc {
  unsigned short charcount, charheight;
  unsigned chardata;
};

static unsigned char psf[4 + 512 * 32 + 65536];
static unsigned char got[512 * 32], old[512 * 32];
static unsigned char cells[4 + 80 * 25 * 2];

static long sc(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }

static long open_node(const char* path, unsigned major, unsigned minor) {
  sc(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((major << 8) | minor));
  return sc(SYS_open, (long)path, O_RDWR | O_NOCTTY, 0);
}

/* The glyphs in 32-byte slots equal the file's rows of height bytes. */
static int same_glyphs(const unsigned char* slots, const unsigned char* rows, unsigned count, unsigned height) {
  for (unsigned g = 0; g < count; ++g)
    if (memcmp(slots + g * 32, rows + g * height, height)) return 0;
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  long fd = sc(SYS_open, (long)argv[1], O_RDONLY, 0);
  long size = 0, n;
  while (fd >= 0 && size < (long)sizeof psf && (n = sc(SYS_read, fd, (long)psf + size, sizeof psf - size)) > 0)
    size += n;
  if (!(size > 4 && psf[0] == 0x36 && psf[1] == 0x04)) {
    rt_expect(0, "a PSF version 1 file", size);
    return rt_failures;
  }
  unsigned count = psf[2] & PSF1_512 ? 512 : 256, height = psf[3];
  const unsigned char* rows = psf + 4;
  rt_expect(height && height <= 32 && size >= 4 + (long)(count * height), "glyphs in the file", size);
  if (rt_failures) return rt_failures;

  long tty = open_node("/tmp/tty1", 4, 1);
  for (unsigned g = 0; g < count; ++g) memcpy(old + g * 32, rows + g * height, height);
  struct fontdesc set = {(unsigned short)count, (unsigned short)height, (unsigned)old};
  rt_expect_eq("old-interface set", sc(SYS_ioctl, tty, PIO_FONTX, (long)&set), 0);
  memset(old, 0, sizeof old);
  struct font_op op = {1, 0, 8, 32, 512, (unsigned)got};
  rt_expect_eq("font get", sc(SYS_ioctl, tty, KDFONTOP, (long)&op), 0);
  rt_expect(op.charcount == count && op.height == height && op.width == 8, "font size",
            op.charcount * 1000L + op.height);
  rt_expect(same_glyphs(got, rows, count, height), "glyphs read back", 0);
  struct fontdesc desc = {512, 0, (unsigned)old};
  rt_expect_eq("old-interface get", sc(SYS_ioctl, tty, GIO_FONTX, (long)&desc), 0);
  rt_expect(desc.charcount == count && desc.charheight == height, "old-interface size", desc.charcount);
  rt_expect(same_glyphs(old, rows, count, height), "old-interface glyphs", 0);

  /* The picture. */
  long vcsa = open_node("/tmp/vcsa1", 7, 129);
  rt_expect(vcsa >= 0, "open vcsa1", vcsa);
  for (unsigned i = 0; i < 80 * 25; ++i) {
    unsigned row = i / 80, col = i % 80, g = row * 32 + col;
    int shown = col < 32 && g < count;
    cells[4 + 2 * i] = shown ? (unsigned char)g : 32;
    cells[5 + 2 * i] = shown && g >= 256 ? 0x0F : 0x07;
  }
  rt_expect_eq("cursor hidden", sc(SYS_write, tty, (long)"\033[?25l", 6), 6);
  rt_expect_eq("cells written", rt_syscall(SYS_pwrite64, vcsa, (long)cells + 4, 80 * 25 * 2, 0, 4, 0), 80 * 25 * 2);
  return rt_failures;
}
