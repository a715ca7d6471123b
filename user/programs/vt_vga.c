/* Text on the VGA console as a console program draws it: loads a font of
 * block glyphs, clears the screen and writes 30 lines of coloured blocks
 * (so that the screen scrolls), then reads the screen back through vcsa.
 * Line i holds, at column i, a full block in colour 1 + i % 7 and beside it
 * an upper half block in the default colour on background 1 + (i + 3) % 7.
 * Each failed check prints a line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define KDFONTOP 0x4B72

struct font_op {
  unsigned op, flags, width, height, charcount, data;
};

static long sc(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }

static long open_node(const char* path, unsigned major, unsigned minor) {
  sc(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((major << 8) | minor));
  return sc(SYS_open, (long)path, O_RDWR | O_NOCTTY, 0);
}

static void put(long fd, const char* s) { sc(SYS_write, fd, (long)s, (long)strlen(s)); }

static unsigned char font[256 * 32];
static unsigned char dump[4 + 80 * 25 * 2];

int main(void) {
  long tty = open_node("/tty1", 4, 1);
  long vcsa = open_node("/vcsa1", 7, 129);
  rt_expect(tty >= 0 && vcsa >= 0, "open tty1 and vcsa1", tty);

  /* Glyph 0xDB is a full block, 0xDF the upper half, everything else
   * empty. */
  for (int row = 0; row < 16; ++row) font[0xDB * 32 + row] = 0xFF;
  for (int row = 0; row < 8; ++row) font[0xDF * 32 + row] = 0xFF;
  struct font_op op = {0, 0, 8, 16, 256, (unsigned)font};
  rt_expect_eq("font set", sc(SYS_ioctl, tty, KDFONTOP, (long)&op), 0);

  put(tty, "\033[H\033[J");
  for (int i = 0; i < 30; ++i) {
    char line[64];
    int n = 0;
    if (i) line[n++] = '\r', line[n++] = '\n';
    for (int k = 0; k < i; ++k) line[n++] = ' ';
    const char* parts[] = {"\033[3", "m\xE2\x96\x88\033[0;4", "m\xE2\x96\x80\033[0m"};
    for (const char* p = parts[0]; *p; ++p) line[n++] = *p;
    line[n++] = (char)('1' + i % 7);
    for (const char* p = parts[1]; *p; ++p) line[n++] = *p;
    line[n++] = (char)('1' + (i + 3) % 7);
    for (const char* p = parts[2]; *p; ++p) line[n++] = *p;
    line[n] = 0;
    put(tty, line);
  }

  long got = rt_syscall(SYS_pread64, vcsa, (long)dump, sizeof dump, 0, 0, 0);
  rt_expect_eq("vcsa size", got, sizeof dump);
  rt_expect(dump[0] == 25 && dump[1] == 80, "rows and columns", dump[0] * 1000 + dump[1]);
  rt_expect(dump[2] == 31 && dump[3] == 24, "cursor after the last line", dump[2] * 1000 + dump[3]);
  /* ANSI colour c is VGA colour index {0,4,2,6,1,5,3,7}[c]. */
  static const unsigned char vga[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int row = 0; row < 25; ++row) {
    int i = row + 5;
    const unsigned char* cell = dump + 4 + (row * 80 + i) * 2;
    rt_expect(cell[0] == 0xDB && cell[1] == vga[1 + i % 7], "full block", row * 1000 + cell[0]);
    rt_expect(cell[2] == 0xDF && cell[3] == (vga[1 + (i + 3) % 7] << 4 | 7), "half block", row * 1000 + cell[3]);
  }
  return rt_failures;
}
