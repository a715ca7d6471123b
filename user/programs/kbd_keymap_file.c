/* A binary keymap file loaded into the console's keymaps through KDSKBENT,
 * entry by entry as a keymap loader does: every entry of every map the file
 * holds then reads back the same through KDGKBENT, and the same entries of
 * a second binary keymap (one dumped from the console) agree.
 *   kbd_keymap_file MAP [DUMP]
 * A binary keymap is the magic "bkeymap", one flag byte for each of 256
 * keymaps, then 128 little-endian 16-bit entries for each flagged map.
 * Entry 0 of a map is the console's allocation mark, not a key: it is
 * skipped. Prints the number of maps checked; each failed check prints a
 * line and the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_NOCTTY 0x800
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define S_IFCHR 0020000
#define HEAD (7 + 256)
#define MAX_SIZE (HEAD + 256 * 256)

struct kbentry {
  unsigned char table, index;
  unsigned short value;
};

static unsigned char file_map[MAX_SIZE], dump_map[MAX_SIZE];

/* The whole file, or -1. */
static long load(const char* path, unsigned char* buf) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return -1;
  long n = 0, got;
  while (n < MAX_SIZE && (got = rt_sys3(SYS_read, fd, (long)buf + n, MAX_SIZE - n)) > 0) n += got;
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

/* The entries of map t in a loaded binary keymap, or 0 when it has none. */
static const unsigned char* map_entries(const unsigned char* km, int t) {
  if (!km[7 + t]) return 0;
  const unsigned char* at = km + HEAD;
  for (int i = 0; i < t; ++i)
    if (km[7 + i]) at += 256;
  return at;
}

static int well_formed(const char* what, const unsigned char* km, long size) {
  int maps = 0;
  for (int t = 0; t < 256; ++t) maps += km[7 + t] != 0;
  int ok = size >= HEAD && memcmp(km, "bkeymap", 7) == 0 && size == HEAD + 256L * maps;
  rt_expect(ok, what, size);
  return ok;
}

static unsigned entry(const unsigned char* e, int k) { return e[2 * k] | e[2 * k + 1] << 8; }

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  long size = load(argv[1], file_map);
  if (!well_formed("keymap file", file_map, size)) return rt_failures;
  long dump_size = argc > 2 ? load(argv[2], dump_map) : 0;
  int with_dump = argc > 2 && well_formed("dumped keymap", dump_map, dump_size);

  rt_sys3(SYS_mknod, (long)"/tmp/tty0", S_IFCHR | 0600, 4 << 8);
  long tty = rt_sys3(SYS_open, (long)"/tmp/tty0", O_RDWR | O_NOCTTY, 0);
  rt_expect(tty >= 0, "open tty0", tty);
  for (int t = 0; t < 256; ++t) {
    const unsigned char* load = map_entries(file_map, t);
    for (int k = 0; load && k < 128; ++k) {
      struct kbentry e = {(unsigned char)t, (unsigned char)k, (unsigned short)entry(load, k)};
      rt_expect(rt_sys3(SYS_ioctl, tty, KDSKBENT, (long)&e) == 0, "entry loaded (map * 1000 + key)", t * 1000L + k);
    }
  }
  int maps = 0;
  for (int t = 0; t < 256; ++t) {
    const unsigned char* want = map_entries(file_map, t);
    if (!want) continue;
    maps++;
    const unsigned char* dumped = with_dump ? map_entries(dump_map, t) : 0;
    int wrong = 0, first = -1, dump_wrong = 0;
    for (int k = 1; k < 128; ++k) {
      struct kbentry e = {(unsigned char)t, (unsigned char)k, 0};
      long r = rt_sys3(SYS_ioctl, tty, KDGKBENT, (long)&e);
      if (r != 0 || e.value != entry(want, k)) {
        if (first < 0) first = k;
        wrong++;
      }
      if (dumped && entry(dumped, k) != entry(want, k)) dump_wrong++;
    }
    rt_expect(!wrong, "entries differ in map (map * 1000 + first key)", t * 1000L + first);
    rt_expect(!dump_wrong, "dumped entries differ in map", t);
  }
  rt_puts("maps ");
  rt_puti(maps);
  rt_nl();
  return rt_failures;
}
