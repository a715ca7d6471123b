/* The virtual consoles as a console program sees them, through the nodes
 * it makes in its own root: switching (automatic and process-controlled
 * with release and acquire signals), the event wait, deallocation,
 * resizes, display mode, the screen-dump devices, font and unicode-map
 * limits, colour maps, selection and paste. Each failed check prints a
 * line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NONBLOCK 0x80
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define SEEK_END 2
#define EPERM 1
#define EIO 5
#define ENXIO 6
#define ENOMEM 12
#define EBUSY 16
#define EINVAL 22
#define ENOSYS 89
#define ENOTTY 25
#define SIGUSR1 16
#define SIGUSR2 17
#define TCGETS 0x540d
#define TCSETS 0x540e
#define TIOCGWINSZ 0x40087468
#define ICANON 2
#define ECHO 0x8
#define ISIG 1
#define ICRNL 0x100

#define KDGKBTYPE 0x4B33
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72
#define TIOCZELVO 0x5483
#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define VT_WAITEVENT 0x560E

struct termios {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line, c_cc[23];
};
struct vt_mode {
  char mode, waitv;
  short relsig, acqsig, frsig;
};
struct vt_stat {
  unsigned short active, signal, state;
};
struct vt_event {
  unsigned event, oldev, newev, pad[4];
};
struct font_op {
  unsigned op, flags, width, height, charcount, data;
};
struct unipair {
  unsigned short unicode, fontpos;
};
struct unimapdesc {
  unsigned short count, pad;
  struct unipair* entries;
};

static long sc(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }
static long ioc(long fd, unsigned cmd, long arg) { return sc(SYS_ioctl, fd, cmd, arg); }
static long pread_at(long fd, void* buf, long n, long off) { return rt_syscall(SYS_pread64, fd, (long)buf, n, 0, off, 0); }
static long pwrite_at(long fd, const void* buf, long n, long off) {
  return rt_syscall(SYS_pwrite64, fd, (long)buf, n, 0, off, 0);
}

/* A node of the given major and minor, opened. */
static long open_node(const char* path, unsigned major, unsigned minor, int flags) {
  sc(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((major << 8) | minor));
  return sc(SYS_open, (long)path, flags, 0);
}

/* Gives the kernel's work items and other processes turns (the tests'
 * clock does not move on its own, so sleeping is no way to wait). */
static void yield_turns(unsigned turns) {
  for (unsigned i = 0; i < turns * 10; ++i) sc(SYS_sched_yield, 0, 0, 0);
}

static volatile int released, acquired;
static void on_release(int sig) { released += sig == SIGUSR1; }
static void on_acquire(int sig) { acquired += sig == SIGUSR2; }

/* Waits until a signal handler moved a counter past a value: a wait for
 * console events that do not come here sleeps until the signal ends it. */
static long wait_fd;
static int wait_for(volatile int* counter, int past) {
  for (int i = 0; i < 4 && *counter <= past; ++i) {
    struct vt_event ev = {8};
    ioc(wait_fd, VT_WAITEVENT, (long)&ev);
  }
  return *counter > past;
}

static int fg_console(long fd) {
  char sub = 12;
  return (int)ioc(fd, TIOCZELVO, (long)&sub);
}

static void raw(long fd) {
  struct termios t;
  ioc(fd, TCGETS, (long)&t);
  t.c_lflag &= ~(ICANON | ECHO | ISIG);
  t.c_iflag &= ~ICRNL;
  t.c_cc[4] = 0; /* VMIN */
  t.c_cc[5] = 0; /* VTIME */
  ioc(fd, TCSETS, (long)&t);
}

static void put(long fd, const char* s) { sc(SYS_write, fd, (long)s, (long)strlen(s)); }

static void switching(long tty2, long tty3) {
  rt_expect_eq("activate 64", ioc(tty2, VT_ACTIVATE, 64), -ENXIO);
  rt_expect_eq("activate 0", ioc(tty2, VT_ACTIVATE, 0), -ENXIO);
  rt_expect_eq("activate tty2", ioc(tty2, VT_ACTIVATE, 2), 0);
  rt_expect_eq("wait active tty2", ioc(tty2, VT_WAITACTIVE, 2), 0);
  rt_expect_eq("foreground 0-based", fg_console(tty2), 1);
  struct vt_stat st = {0, 0xabcd, 0};
  rt_expect_eq("get state", ioc(tty2, VT_GETSTATE, (long)&st), 0);
  rt_expect_eq("active 1-based", st.active, 2);
  rt_expect_eq("signal field untouched", st.signal, 0xabcd);
  rt_expect((st.state & 0xd) == 0xd, "tty2 and tty3 open, bit 0 set", st.state);
  long q = 0;
  ioc(tty2, VT_OPENQRY, (long)&q);
  rt_expect(q >= 1 && q != 2 && q != 3, "open query skips open consoles", q);

}

static void process_mode(long tty3) {
  /* tty3 under process control. */
  unsigned act1[6] = {0, (unsigned)on_release, 0, 0, 0, 0};
  unsigned act2[6] = {0, (unsigned)on_acquire, 0, 0, 0, 0};
  rt_syscall(SYS_rt_sigaction, SIGUSR1, (long)act1, 0, 16, 0, 0);
  rt_syscall(SYS_rt_sigaction, SIGUSR2, (long)act2, 0, 16, 0, 0);
  struct vt_mode bad = {2, 0, 0, 0, 0};
  rt_expect_eq("mode 2 refused", ioc(tty3, VT_SETMODE, (long)&bad), -EINVAL);
  struct vt_mode m = {1, 0, SIGUSR1, SIGUSR2, 9};
  rt_expect_eq("set process mode", ioc(tty3, VT_SETMODE, (long)&m), 0);
  struct vt_mode got = {0};
  ioc(tty3, VT_GETMODE, (long)&got);
  rt_expect(got.mode == 1 && got.relsig == SIGUSR1 && got.acqsig == SIGUSR2 && got.frsig == 0, "mode read back",
            got.frsig);
  rt_expect_eq("release without a pending switch", ioc(tty3, VT_RELDISP, 1), -EINVAL);
  rt_expect_eq("acknowledge without a pending switch", ioc(tty3, VT_RELDISP, 2), 0);

  int a = acquired;
  ioc(tty3, VT_ACTIVATE, 3);
  rt_expect_eq("tty3 in front", ioc(tty3, VT_WAITACTIVE, 3), 0);
  rt_expect(wait_for(&acquired, a), "acquire signal on the switch to tty3", acquired);
  rt_expect_eq("acknowledge acquire", ioc(tty3, VT_RELDISP, 2), 0);

  int r = released;
  ioc(tty3, VT_ACTIVATE, 2);
  rt_expect(wait_for(&released, r), "release signal", released);
  rt_expect_eq("display stays until released", fg_console(tty3), 2);
  rt_expect_eq("refuse the release", ioc(tty3, VT_RELDISP, 0), 0);
  rt_expect_eq("refused switch is no longer pending", ioc(tty3, VT_RELDISP, 1), -EINVAL);
  rt_expect_eq("still in front", fg_console(tty3), 2);

  r = released;
  ioc(tty3, VT_ACTIVATE, 2);
  rt_expect(wait_for(&released, r), "second release signal", released);
  rt_expect_eq("release", ioc(tty3, VT_RELDISP, 1), 0);
  rt_expect_eq("switched after the release", fg_console(tty3), 1);

  struct vt_mode autom = {0, 0, 0, 0, 0};
  ioc(tty3, VT_SETMODE, (long)&autom);
}

static void events(long tty2) {
  /* The event wait. */
  struct vt_event ev = {16};
  rt_expect_eq("event mask 16", ioc(tty2, VT_WAITEVENT, (long)&ev), -EINVAL);
  ioc(tty2, VT_ACTIVATE, 3);
  rt_expect_eq("wait active tty3", ioc(tty2, VT_WAITACTIVE, 3), 0);
  ioc(tty2, VT_ACTIVATE, 2);
  ioc(tty2, VT_WAITACTIVE, 2);
}

static void display_mode(long tty2) {
  long mode = -1;
  rt_expect_eq("text mode 2 taken as text", ioc(tty2, KDSETMODE, 2), 0);
  ioc(tty2, KDGETMODE, (long)&mode);
  rt_expect_eq("get mode text", mode, 0);
  rt_expect_eq("mode 4", ioc(tty2, KDSETMODE, 4), -EINVAL);
  rt_expect_eq("graphics", ioc(tty2, KDSETMODE, 1), 0);
  ioc(tty2, KDGETMODE, (long)&mode);
  rt_expect_eq("get mode graphics", mode, 1);
  struct font_op op = {0, 0, 8, 16, 256, 0x1000};
  rt_expect_eq("font set in graphics", ioc(tty2, KDFONTOP, (long)&op), -EINVAL);
  rt_expect_eq("back to text", ioc(tty2, KDSETMODE, 0), 0);
  unsigned char type = 0;
  ioc(tty2, KDGKBTYPE, (long)&type);
  rt_expect_eq("keyboard type", type, 2);
  long kbmode = -1;
  ioc(tty2, KDGKBMODE, (long)&kbmode);
  rt_expect_eq("unicode keyboard mode", kbmode, 3);
  rt_expect_eq("keyboard mode 5", ioc(tty2, KDSKBMODE, 5), -EINVAL);
}

static void resizes(long tty2) {
  unsigned short sz[3] = {30, 100, 0};
  rt_expect_eq("resize all", ioc(tty2, VT_RESIZE, (long)sz), 0);
  unsigned short ws[4] = {0};
  ioc(tty2, TIOCGWINSZ, (long)ws);
  rt_expect(ws[0] == 30 && ws[1] == 100, "window size follows", ws[0] * 1000 + ws[1]);
  unsigned char head[4] = {0};
  long vcsa2 = open_node("/vcsa2", 7, 130, O_RDWR);
  pread_at(vcsa2, head, 4, 0);
  rt_expect(head[0] == 30 && head[1] == 100, "vcsa header size", head[0] * 1000 + head[1]);
  unsigned short x1[6] = {20, 0, 480, 16, 0, 0};
  rt_expect_eq("pixel resize with mismatching rows", ioc(tty2, VT_RESIZEX, (long)x1), -EINVAL);
  unsigned short x2[6] = {0, 0, 0, 33, 0, 0};
  rt_expect_eq("character height 33", ioc(tty2, VT_RESIZEX, (long)x2), -EINVAL);
  unsigned short huge[3] = {25, 32768, 0};
  rt_expect_eq("oversized resize errors are ignored", ioc(tty2, VT_RESIZE, (long)huge), 0);
  pread_at(vcsa2, head, 4, 0);
  rt_expect(head[0] == 30 && head[1] == 100, "oversized resize changed nothing", head[1]);
  unsigned short back[3] = {25, 80, 0};
  ioc(tty2, VT_RESIZE, (long)back);
  sc(SYS_close, vcsa2, 0, 0);
}

static void screen_dumps(long tty2) {
  put(tty2, "\033c\033[Hhello");
  long vcs2 = open_node("/vcs2", 7, 2, O_RDWR);
  long vcsa2 = open_node("/vcsa2", 7, 130, O_RDWR);
  long vcsa = open_node("/vcsa", 7, 128, O_RDWR);
  char text[6] = {0};
  pread_at(vcs2, text, 5, 0);
  rt_expect(rt_streq(text, "hello"), "vcs2 glyphs", text[0]);
  rt_expect_eq("vcs size", sc(SYS_lseek, vcs2, 0, SEEK_END), 2000);
  rt_expect_eq("vcsa size", sc(SYS_lseek, vcsa2, 0, SEEK_END), 4004);
  unsigned char head[4];
  pread_at(vcsa2, head, 4, 0);
  rt_expect(head[0] == 25 && head[1] == 80 && head[2] == 5 && head[3] == 0, "vcsa header", head[2]);
  unsigned char cell[2];
  pread_at(vcsa2, cell, 2, 4);
  rt_expect(cell[0] == 'h' && cell[1] == 7, "first cell", cell[1]);
  unsigned char pos[2] = {10, 3};
  rt_expect_eq("write cursor", pwrite_at(vcsa2, pos, 2, 2), 2);
  pread_at(vcsa2, head, 4, 0);
  rt_expect(head[2] == 10 && head[3] == 3, "cursor moved", head[2]);
  unsigned char pos2[2] = {20, 9};
  pwrite_at(vcsa, pos2, 2, 2);
  pread_at(vcsa2, head, 4, 0);
  rt_expect(head[2] == 10 && head[3] == 3, "foreground alias leaves the cursor", head[2]);
  unsigned char at = 0x1f;
  pwrite_at(vcsa2, &at, 1, 5);
  pread_at(vcsa2, cell, 2, 4);
  rt_expect(cell[0] == 'h' && cell[1] == 0x1f, "odd offset changes the attribute", cell[0]);
  rt_expect_eq("past the end", pread_at(vcs2, cell, 2, 2000), 0);
  rt_expect_eq("vcs of a missing console", open_node("/vcs40", 7, 40, O_RDWR), -ENXIO);
  sc(SYS_close, vcs2, 0, 0);
  sc(SYS_close, vcsa2, 0, 0);
  sc(SYS_close, vcsa, 0, 0);
}

static void fonts_and_maps(long tty1, long tty2) {
  static unsigned char glyphs[64 * 32 * 4];
  struct font_op ops[] = {
      {0, 0, 8, 16, 513, (unsigned)glyphs}, {0, 0, 33, 16, 1, (unsigned)glyphs}, {0, 0, 8, 33, 1, (unsigned)glyphs},
      {0, 0, 0, 16, 1, (unsigned)glyphs},   {0, 0, 8, 0, 1, (unsigned)glyphs},   {0, 0, 8, 16, 1, 0},
  };
  for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; ++i)
    rt_expect(ioc(tty2, KDFONTOP, (long)&ops[i]) == -EINVAL, "bad font refused", (long)i);
  struct font_op zeros = {0, 0x80000000u, 8, 0, 1, (unsigned)glyphs};
  rt_expect_eq("old-interface font of blank glyphs", ioc(tty2, KDFONTOP, (long)&zeros), -EINVAL);
  struct font_op other = {7, 0, 8, 16, 1, (unsigned)glyphs};
  rt_expect_eq("unknown font operation", ioc(tty2, KDFONTOP, (long)&other), -ENOSYS);
  struct font_op copy = {3, 0, 0, 63, 0, 0};
  rt_expect_eq("copy from console 64", ioc(tty2, KDFONTOP, (long)&copy), -ENOTTY);
  rt_expect_eq("font reset", ioc(tty2, PIO_FONTRESET, 0), -ENOSYS);

  static struct unipair pairs[400];
  struct unimapdesc d = {1, 0, pairs};
  rt_expect_eq("short unimap read", ioc(tty2, GIO_UNIMAP, (long)&d), -ENOMEM);
  rt_expect_eq("full count reported", d.count, 303);
  d.count = 400;
  rt_expect_eq("unimap read", ioc(tty2, GIO_UNIMAP, (long)&d), 0);
  int found = 0;
  for (unsigned i = 0; i < d.count; ++i) found += pairs[i].unicode == 0xfffd && pairs[i].fontpos == 254;
  rt_expect_eq("U+FFFD on glyph 254", found, 1);
  struct unipair add[2] = {{0x20ac, 0x41}, {0x20ad, 600}};
  struct unimapdesc set = {2, 0, add};
  rt_expect_eq("load pairs", ioc(tty2, PIO_UNIMAP, (long)&set), 0);
  d.count = 400;
  ioc(tty2, GIO_UNIMAP, (long)&d);
  rt_expect_eq("one more pair; glyph 600 is not one", d.count, 304);
  d.count = 400;
  ioc(tty1, GIO_UNIMAP, (long)&d);
  rt_expect_eq("the shared map was copied, not changed", d.count, 303);
  put(tty2, "\033c\xe2\x82\xac");
  unsigned char cell[2];
  long vcsa2 = open_node("/vcsa2", 7, 130, O_RDWR);
  pread_at(vcsa2, cell, 2, 4);
  rt_expect_eq("loaded pair draws", cell[0], 0x41);
  sc(SYS_close, vcsa2, 0, 0);
  rt_expect_eq("clear map", ioc(tty2, 0x4B68, (long)add), 0);
  d.count = 400;
  ioc(tty2, GIO_UNIMAP, (long)&d);
  rt_expect_eq("cleared map", d.count, 0);

  unsigned char cmap[48], mine[48], back[48];
  rt_expect_eq("get colour map", ioc(tty2, GIO_CMAP, (long)cmap), 0);
  rt_expect(cmap[3] == 170 && cmap[4] == 0 && cmap[5] == 0, "entry 1 red", cmap[3]);
  memcpy(mine, cmap, 48);
  mine[3] = 200;
  rt_expect_eq("set colour map", ioc(tty2, PIO_CMAP, (long)mine), 0);
  ioc(tty1, GIO_CMAP, (long)back);
  rt_expect_eq("colour map shared", back[3], 200);
  ioc(tty2, PIO_CMAP, (long)cmap);
}

static void selection(long tty2) {
  raw(tty2);
  put(tty2, "\033c\033[2;1Hfoo_bar baz\r\n\033[3;1Hline two   ");
  char buf[64];
  while (sc(SYS_read, tty2, (long)buf, sizeof buf) > 0) {
  }
  /* Word selection with the pointer on the a of bar (column 6, row 2). */
  unsigned char sel[11] = {2, 6, 0, 2, 0, 6, 0, 2, 0, 1, 0};
  rt_expect_eq("select word", ioc(tty2, TIOCZELVO, (long)sel), 0);
  char paste = 3;
  rt_expect_eq("paste", ioc(tty2, TIOCZELVO, (long)&paste), 0);
  long n = sc(SYS_read, tty2, (long)buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  rt_expect(rt_streq(buf, "foo_bar"), "word pasted", n);
  /* Line selection of two rows: each text ends with a return. */
  unsigned char lines[11] = {2, 1, 0, 2, 0, 1, 0, 3, 0, 2, 0};
  ioc(tty2, TIOCZELVO, (long)lines);
  ioc(tty2, TIOCZELVO, (long)&paste);
  n = sc(SYS_read, tty2, (long)buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  rt_expect(rt_streq(buf, "foo_bar baz\rline two\r"), "lines pasted", n);
  unsigned char badmode[11] = {2, 1, 0, 1, 0, 1, 0, 1, 0, 9, 0};
  rt_expect_eq("selection mode 9", ioc(tty2, TIOCZELVO, (long)badmode), -EINVAL);
  /* With mouse reports on, a mouse event becomes a report. */
  put(tty2, "\033[?1000h");
  unsigned char mouse[11] = {2, 3, 0, 4, 0, 3, 0, 4, 0, 17, 0};
  ioc(tty2, TIOCZELVO, (long)mouse);
  n = sc(SYS_read, tty2, (long)buf, sizeof buf - 1);
  rt_expect(n == 6 && buf[0] == 033 && buf[2] == 'M' && buf[3] == ' ' + 1 && buf[4] == '!' + 2 && buf[5] == '!' + 3,
            "mouse report", n);
  put(tty2, "\033c");
  char sub = 7;
  ioc(tty2, TIOCZELVO, (long)&sub);
  rt_expect_eq("mouse reporting off after reset", sub, 0);
}

static void deallocation(long tty2, long* tty3) {
  rt_expect_eq("console 1 is never freed", ioc(tty2, VT_DISALLOCATE, 1), 0);
  rt_expect_eq("foreground busy", ioc(tty2, VT_DISALLOCATE, 2), -EBUSY);
  rt_expect_eq("open console busy", ioc(tty2, VT_DISALLOCATE, 3), -EBUSY);
  rt_expect_eq("deallocate 64", ioc(tty2, VT_DISALLOCATE, 64), -ENXIO);
  sc(SYS_close, *tty3, 0, 0);
  *tty3 = -1;
  yield_turns(5);
  rt_expect_eq("deallocate closed tty3", ioc(tty2, VT_DISALLOCATE, 3), 0);
  rt_expect_eq("its vcs is gone", open_node("/vcs3b", 7, 3, O_RDWR), -ENXIO);
}

int main(void) {
  long tty1 = open_node("/tty1", 4, 1, O_RDWR | O_NOCTTY | O_NONBLOCK);
  long tty2 = open_node("/tty2", 4, 2, O_RDWR | O_NOCTTY | O_NONBLOCK);
  long tty3 = open_node("/tty3", 4, 3, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (tty1 < 0 || tty2 < 0 || tty3 < 0) {
    rt_puts("FAIL open consoles\n");
    return 1;
  }
  wait_fd = tty3;
  switching(tty2, tty3);
  display_mode(tty2);
  resizes(tty2);
  screen_dumps(tty2);
  fonts_and_maps(tty1, tty2);
  selection(tty2);
  events(tty2);
  process_mode(tty3);
  sc(SYS_close, tty1, 0, 0);
  deallocation(tty2, &tty3);
  ioc(tty2, VT_ACTIVATE, 1);
  ioc(tty2, VT_WAITACTIVE, 1);
  return rt_failures;
}
