/* The fair-queueing scheduler as a program sees it.
 *
 *   cfq_iosched tunables <disk>
 *       mounts sysfs on /sys; the scheduler and tunable files of the disk:
 *       defaults, clamped writes, switching to noop and back
 *   cfq_iosched shares <dev>
 *       makes the block node /cfqdisk for dev (major << 8 | minor); two
 *       children read their halves of it sequentially with O_DIRECT for
 *       1.5 s at best-effort levels 0 and 7; their counts should stand
 *       about as their slices, 180 to 40 ms
 *
 * Prints one line per failed check; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define PRIO(cls, level) (((cls) << 13) | (level))
#define BE 2
#define HALF (2048L * 1024)
#define PAGE 4096

static char text[256];

static long read_text(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long n = rt_sys3(SYS_read, fd, (long)text, sizeof text - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  text[n < 0 ? 0 : n] = 0;
  return n;
}

static long write_text(const char* path, const char* s) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  if (fd < 0) return fd;
  long len = 0;
  while (s[len]) len++;
  long n = rt_sys3(SYS_write, fd, (long)s, len);
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

static char path[128];

static const char* file_of(const char* disk, const char* name) {
  char* p = path;
  for (const char* s = "/sys/block/"; *s;) *p++ = *s++;
  for (const char* s = disk; *s;) *p++ = *s++;
  *p++ = '/';
  for (const char* s = name; *s;) *p++ = *s++;
  *p = 0;
  return path;
}

static void expect_text(const char* file, const char* want) {
  read_text(file);
  if (rt_streq(text, want)) return;
  rt_puts("FAIL ");
  rt_puts(file);
  rt_puts(": ");
  rt_puts(text);
  rt_nl();
  rt_failures++;
}

static void tunables(const char* disk) {
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  rt_expect_eq("mount sysfs", rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
  expect_text(file_of(disk, "queue/scheduler"), "noop [cfq] \n");
  static const struct {
    const char *name, *reads;
  } defaults[] = {
      {"quantum", "8\n"},       {"fifo_expire_sync", "125\n"}, {"slice_sync", "100\n"},
      {"slice_async", "40\n"},  {"slice_idle", "8\n"},         {"group_idle", "0\n"},
      {"low_latency", "1\n"},   {"target_latency", "300\n"},   {"back_seek_max", "16384\n"},
  };
  for (unsigned i = 0; i < sizeof defaults / sizeof defaults[0]; ++i) {
    char name[64] = "queue/iosched/";
    char* p = name + 14;
    for (const char* s = defaults[i].name; *s;) *p++ = *s++;
    *p = 0;
    expect_text(file_of(disk, name), defaults[i].reads);
  }
  rt_expect_eq("write quantum 0", write_text(file_of(disk, "queue/iosched/quantum"), "0"), 1);
  expect_text(file_of(disk, "queue/iosched/quantum"), "1\n");
  rt_expect_eq("write low_latency 5", write_text(file_of(disk, "queue/iosched/low_latency"), "5"), 1);
  expect_text(file_of(disk, "queue/iosched/low_latency"), "1\n");
  rt_expect_eq("switch to noop", write_text(file_of(disk, "queue/scheduler"), "noop\n"), 5);
  expect_text(file_of(disk, "queue/scheduler"), "[noop] cfq \n");
  rt_expect(read_text(file_of(disk, "queue/iosched/quantum")) < 0, "noop has no quantum", 0);
  rt_expect_eq("unknown scheduler", write_text(file_of(disk, "queue/scheduler"), "deadline"), -22);
  rt_expect_eq("back to cfq", write_text(file_of(disk, "queue/scheduler"), "cfq"), 3);
  expect_text(file_of(disk, "queue/iosched/quantum"), "8\n");
}

/* The tick count (100 a second) that times() returns: it follows the
 * kernel's jiffies. */
static long now_ms(void) {
  long tms[4];
  return rt_sys3(SYS_times, (long)tms, 0, 0) * 10;
}

static char buffer[PAGE] __attribute__((aligned(PAGE)));

/* Reads its half page by page until the deadline; writes its level and
 * count. */
static void reader(int level, long start, long deadline, int out) {
  rt_expect_eq("ioprio_set", rt_sys3(SYS_ioprio_set, 1, 0, PRIO(BE, level)), 0);
  long fd = rt_sys3(SYS_open, (long)"/cfqdisk", O_RDONLY | O_DIRECT, 0);
  rt_expect(fd >= 0, "open O_DIRECT", fd);
  long count = 0, pos = 0;
  while (fd >= 0 && now_ms() < deadline) {
    rt_sys3(SYS_lseek, fd, start + pos, 0);
    long n = rt_sys3(SYS_read, fd, (long)buffer, PAGE);
    if (n != PAGE) {
      rt_expect_eq("read", n, PAGE);
      break;
    }
    count++;
    pos = (pos + PAGE) % HALF;
  }
  long report[2] = {level, count};
  rt_sys3(SYS_write, out, (long)report, sizeof report);
  rt_exit(rt_failures);
}

static void shares(long dev) {
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/cfqdisk", S_IFBLK | 0600, dev), 0);
  int fds[2];
  rt_expect_eq("pipe", rt_pipe(fds), 0);
  long deadline = now_ms() + 1500;
  long children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = rt_sys3(SYS_fork, 0, 0, 0);
    if (children[i] == 0) reader(i ? 7 : 0, i ? HALF : 0, deadline, fds[1]);
  }
  long counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    int status = -1;
    rt_sys3(SYS_wait4, children[i], (long)&status, 0);
    rt_expect_eq("reader status", status, 0);
  }
  for (int i = 0; i < 2; ++i) {
    long report[2] = {-1, 0};
    rt_sys3(SYS_read, fds[0], (long)report, sizeof report);
    if (report[0] == 0 || report[0] == 7) counts[report[0] ? 1 : 0] = report[1];
  }
  rt_expect(counts[1] > 50, "level 7 reads", counts[1]);
  rt_expect(counts[0] * 10 > counts[1] * 35, "level 0 reads below 3.5 times level 7", counts[0]);
  rt_expect(counts[0] * 10 < counts[1] * 55, "level 0 reads above 5.5 times level 7", counts[0]);
}

static long number(const char* s) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

int main(int argc, char** argv) {
  if (argc == 3 && rt_streq(argv[1], "tunables")) tunables(argv[2]);
  else if (argc == 3 && rt_streq(argv[1], "shares")) shares(number(argv[2]));
  else rt_expect(0, "usage: cfq_iosched tunables <disk> | shares <dev>", argc);
  return rt_failures;
}
