/* The keyboard requests as a keymap loader uses them, through a console
 * node: keymap entries, function-key strings, accent tables, LED flags,
 * modes and scancode mappings, with hostile values among them. The kernel
 * test attaches a keyboard whose scancode n gives key code 16 + n. Each
 * failed check prints a line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NONBLOCK 0x80
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define EPERM 1
#define ENODEV 19
#define EINVAL 22
#define EFAULT 14

#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define KDKBDREP 0x4B52

struct kbentry {
  unsigned char table, index;
  unsigned short value;
};
struct kbsentry {
  unsigned char func;
  char string[512];
};
struct kbdiacr {
  unsigned char diacr, base, result;
};
struct kbdiacrs {
  unsigned count;
  struct kbdiacr kbdiacr[256];
};
struct kbdiacruc {
  unsigned diacr, base, result;
};
struct kbdiacrsuc {
  unsigned count;
  struct kbdiacruc kbdiacruc[256];
};
struct kbkeycode {
  unsigned scancode, keycode;
};

static long sc(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }
static long ioc(long fd, unsigned cmd, long arg) { return sc(SYS_ioctl, fd, cmd, arg); }

static long tty;

static int same(const char* a, const char* b) { return strlen(a) == strlen(b) && memcmp(a, b, strlen(a)) == 0; }

static long get_entry(int table, int index) {
  struct kbentry e = {(unsigned char)table, (unsigned char)index, 0};
  long r = ioc(tty, KDGKBENT, (long)&e);
  return r ? r : e.value;
}
static long set_entry(int table, int index, int value) {
  struct kbentry e = {(unsigned char)table, (unsigned char)index, (unsigned short)value};
  return ioc(tty, KDSKBENT, (long)&e);
}

static void keymaps(void) {
  rt_expect_eq("plain a", get_entry(0, 30), 0xB61);
  rt_expect_eq("shift F1", get_entry(1, 59), 0x10A);
  rt_expect_eq("no map, index 0", get_entry(3, 0), 0x27F);
  rt_expect_eq("no map, other index", get_entry(3, 5), 0x200);
  rt_expect_eq("new map", set_entry(3, 5, 0x41), 0);
  rt_expect_eq("new map entry", get_entry(3, 5), 0x41);
  rt_expect_eq("new map hole", get_entry(3, 6), 0x200);
  rt_expect_eq("new map marker", get_entry(3, 0), 0x27E);
  rt_expect_eq("index 0 stores nothing", set_entry(3, 0, 0x41), 0);
  rt_expect_eq("index 0 unchanged", get_entry(3, 0), 0x27E);
  rt_expect_eq("remove map", set_entry(3, 0, 0x27F), 0);
  rt_expect_eq("removed map", get_entry(3, 5), 0x200);
  rt_expect_eq("map 0 is never removed", set_entry(0, 0, 0x27F), 0);
  rt_expect_eq("map 0 stays", get_entry(0, 30), 0xB61);

  /* Values beyond each type's range. */
  static const unsigned short bad[] = {0x214, 0x314, 0x406, 0x604, 0x709, 0x91A, 0xA09, 0xC09, 0xE0B};
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    rt_expect_eq("out of range keysym", set_entry(0, 30, bad[i]), -EINVAL);
  }
  rt_expect_eq("unchanged after refusals", get_entry(0, 30), 0xB61);

  /* Unicode values only in unicode mode; read back as holes outside it. */
  rt_expect_eq("translate mode", ioc(tty, KDSKBMODE, 1), 0);
  rt_expect_eq("unicode value refused", set_entry(2, 16, 0x10E9), -EINVAL);
  rt_expect_eq("unicode mode", ioc(tty, KDSKBMODE, 3), 0);
  rt_expect_eq("unicode value", set_entry(2, 16, 0x10E9), 0);
  rt_expect_eq("unicode value read", get_entry(2, 16), 0x10E9);
  ioc(tty, KDSKBMODE, 1);
  rt_expect_eq("unicode value outside unicode mode", get_entry(2, 16), 0x200);
  ioc(tty, KDSKBMODE, 3);
  rt_expect_eq("restore", set_entry(2, 16, 0x200), 0);

  rt_expect_eq("bad mode", ioc(tty, KDSKBMODE, 5), -EINVAL);
  int mode = -1;
  ioc(tty, KDGKBMODE, (long)&mode);
  rt_expect_eq("mode", mode, 3);
  rt_expect_eq("bad meta", ioc(tty, KDSKBMETA, 5), -EINVAL);
  int meta = -1;
  ioc(tty, KDGKBMETA, (long)&meta);
  rt_expect_eq("meta", meta, 4);
}

static struct kbsentry s;

static long get_string(int func) {
  s.func = (unsigned char)func;
  return ioc(tty, KDGKBSENT, (long)&s);
}
static long set_string(int func, const char* text) {
  s.func = (unsigned char)func;
  memcpy(s.string, text, strlen(text) + 1);
  return ioc(tty, KDSKBSENT, (long)&s);
}

static void strings(void) {
  rt_expect_eq("F1 string", get_string(0), 0);
  rt_expect(same(s.string, "\033[[A"), "F1 text", s.string[1]);
  rt_expect_eq("grow F1", set_string(0, "\033[[A0123456789"), 0);
  rt_expect_eq("F1 grown", get_string(0), 0);
  rt_expect(same(s.string, "\033[[A0123456789"), "F1 grown text", (long)strlen(s.string));
  get_string(29);
  rt_expect(same(s.string, "\033[P"), "string 29 kept", (long)strlen(s.string));
  get_string(5);
  rt_expect(same(s.string, "\033[17~"), "string 5 kept", (long)strlen(s.string));
  rt_expect_eq("empty string", set_string(100, ""), 0);
  rt_expect_eq("absent string", get_string(101), 0);
  rt_expect_eq("absent is empty", (long)strlen(s.string), 0);

  /* A string filling the whole record, without a terminator: cut to 511. */
  for (unsigned i = 0; i < sizeof s.string; ++i) s.string[i] = 'x';
  s.func = 200;
  rt_expect_eq("unterminated string", ioc(tty, KDSKBSENT, (long)&s), 0);
  rt_expect_eq("read long string", get_string(200), 0);
  rt_expect_eq("long string cut", (long)strlen(s.string), 511);
  /* Many long strings move the buffer again and again. */
  for (int f = 201; f < 232; ++f) {
    for (unsigned i = 0; i < 511; ++i) s.string[i] = (char)('a' + f % 26);
    s.string[511] = 0;
    s.func = (unsigned char)f;
    if (ioc(tty, KDSKBSENT, (long)&s)) rt_expect(0, "long string set", f);
  }
  get_string(215);
  rt_expect(strlen(s.string) == 511 && s.string[0] == 'a' + 215 % 26, "string 215", (long)strlen(s.string));
  get_string(0);
  rt_expect(same(s.string, "\033[[A0123456789"), "F1 after growth", (long)strlen(s.string));
  rt_expect_eq("restore F1", set_string(0, "\033[[A"), 0);
  rt_expect_eq("bad record", ioc(tty, KDGKBSENT, 16), -EFAULT);
}

static struct kbdiacrs d8;
static struct kbdiacrsuc duc, saved;

static void accents(void) {
  rt_expect_eq("8-bit accents", ioc(tty, KDGKBDIACR, (long)&d8), 0);
  rt_expect_eq("default count", d8.count, 68);
  rt_expect(d8.kbdiacr[0].diacr == '`' && d8.kbdiacr[0].base == 'A' && d8.kbdiacr[0].result == 0xC0, "first accent",
            d8.kbdiacr[0].result);
  rt_expect_eq("unicode accents", ioc(tty, KDGKBDIACRUC, (long)&saved), 0);
  rt_expect_eq("unicode count", saved.count, 68);

  d8.count = 256;
  rt_expect_eq("256 accents", ioc(tty, KDSKBDIACR, (long)&d8), -EINVAL);
  duc.count = 0xFFFFFFFFu;
  rt_expect_eq("huge count", ioc(tty, KDSKBDIACRUC, (long)&duc), -EINVAL);
  duc.count = 255;
  for (unsigned i = 0; i < 255; ++i) {
    duc.kbdiacruc[i].diacr = 0x2C7;
    duc.kbdiacruc[i].base = 'a' + i % 26;
    duc.kbdiacruc[i].result = 0x100 + i;
  }
  rt_expect_eq("255 accents", ioc(tty, KDSKBDIACRUC, (long)&duc), 0);
  duc.count = 0;
  ioc(tty, KDGKBDIACRUC, (long)&duc);
  rt_expect_eq("255 read back", duc.count, 255);
  rt_expect_eq("last entry", duc.kbdiacruc[254].result, 0x100 + 254);
  rt_expect_eq("restore accents", ioc(tty, KDSKBDIACRUC, (long)&saved), 0);
}

static void leds_and_keycodes(void) {
  unsigned char led = 0;
  rt_expect_eq("set led flags", ioc(tty, KDSKBLED, 0x21), 0);
  ioc(tty, KDGKBLED, (long)&led);
  rt_expect_eq("led flags", led, 0x21);
  rt_expect_eq("kana flag", ioc(tty, KDSKBLED, 0x08), -EINVAL);
  ioc(tty, KDSKBLED, 0);

  struct kbkeycode k = {3, 0};
  rt_expect_eq("get keycode", ioc(tty, KDGETKEYCODE, (long)&k), 0);
  rt_expect_eq("keycode", k.keycode, 19);
  k.keycode = 200;
  rt_expect_eq("set keycode", ioc(tty, KDSETKEYCODE, (long)&k), 0);
  k.keycode = 0;
  ioc(tty, KDGETKEYCODE, (long)&k);
  rt_expect_eq("keycode changed", k.keycode, 200);
  k.keycode = 768;
  rt_expect_eq("keycode too large", ioc(tty, KDSETKEYCODE, (long)&k), -EINVAL);
  k.scancode = 99;
  rt_expect_eq("unknown scancode", ioc(tty, KDGETKEYCODE, (long)&k), -EINVAL);
  k.scancode = 3;
  k.keycode = 19;
  ioc(tty, KDSETKEYCODE, (long)&k);

  int rate[2] = {400, 0};
  rt_expect_eq("repeat rate", ioc(tty, KDKBDREP, (long)rate), 0);
  rt_expect(rate[0] == 400 && rate[1] > 0, "repeat values", rate[0]);
}

int main(void) {
  sc(SYS_mknod, (long)"/tty6", S_IFCHR | 0666, (4 << 8) | 6);
  tty = sc(SYS_open, (long)"/tty6", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
  if (tty < 0) {
    rt_puts("FAIL open console\n");
    return 1;
  }
  keymaps();
  strings();
  accents();
  leds_and_keycodes();
  return rt_failures;
}
