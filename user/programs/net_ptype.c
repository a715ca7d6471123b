/* /proc/net/ptype as a program reads it, a few bytes per read: the header,
 * then one line per packet-type handler ("ALL " or the four-digit type, the
 * device name padded to 8 characters, the receive function), the taps for
 * all protocols before the handlers of one type.
 *   net_ptype PREFIX...
 * Each PREFIX is the start of a line that must be there, in this order
 * among the lines. Prints "net_ptype: ok" or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

static char text[8192];

static int starts_with(const char* line, const char* prefix) {
  while (*prefix && *line == *prefix) ++line, ++prefix;
  return !*prefix;
}

static int is_hex4(const char* s) {
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}

/* The file read whole through reads of 7 bytes: its length. */
static long read_small(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, 0 /* O_RDONLY */, 0);
  if (fd < 0) return fd;
  long total = 0, got;
  while (total + 7 < (long)sizeof text && (got = rt_sys3(SYS_read, fd, (long)(text + total), 7)) > 0) total += got;
  rt_sys3(SYS_close, fd, 0, 0);
  text[total] = 0;
  return got < 0 ? got : total;
}

int main(int argc, char** argv) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  long len = read_small("/proc/net/ptype");
  rt_expect(len > 0, "read", len);
  const char* header = "Type Device      Function\n";
  rt_expect(starts_with(text, header), "header", len);

  int wanted = 1, seen_typed = 0;
  for (char* line = text + strlen(header); len > 0 && *line; ) {
    char* end = line;
    while (*end && *end != '\n') ++end;
    rt_expect(*end == '\n', "line ends", end - text);
    *end = 0;
    int all = starts_with(line, "ALL ");
    rt_expect(all || is_hex4(line), "type column", line - text);
    rt_expect(!(all && seen_typed), "taps come first", line - text);
    seen_typed |= !all;
    /* type, space, device padded to 8 (or longer), space, a function name */
    char* f = end - line > 14 ? line + 13 : end;
    while (*f && *f != ' ') ++f;
    rt_expect(line[4] == ' ' && *f == ' ' && f[1] && f[1] != ' ', "columns", line - text);
    if (wanted < argc && starts_with(line, argv[wanted])) ++wanted;
    line = end + 1;
  }
  rt_expect(wanted == argc, "expected lines in order, found", wanted - 1);
  if (!rt_failures) rt_puts("net_ptype: ok\n");
  return rt_failures;
}
