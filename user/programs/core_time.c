/* The time-of-day, sysinfo and nanosleep calls as a program sees them.
 * argv[1] picks the table to run: "tod", "sysinfo" or "sleep". Every
 * failed check prints one line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EFAULT 14
#define EINVAL 22
#define EPERM 1
#define EINTR 4
#define SIGALRM 14
#define SIGSTOP 23
#define SIGCONT 25
#define BAD_ADDR 0x80000000L /* kernel space: every copy faults */

static long sc(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }

struct timeval32 {
  long sec, usec;
};
struct timespec32 {
  long sec, nsec;
};
struct timezone32 {
  int minuteswest, dsttime;
};

static long long now_ns(void) {
  struct timespec32 ts;
  sc(SYS_clock_gettime, 1 /* monotonic */, (long)&ts, 0, 0);
  return ts.sec * 1000000000ll + ts.nsec;
}

static long seconds(void) { return sc(SYS_time, 0, 0, 0, 0); }

static int near(long a, long b) { return a - b <= 1 && b - a <= 1; }

/* Drops CAP_SYS_TIME (25) from the effective set. */
static void drop_sys_time(void) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  sc(SYS_capget, (long)header, (long)data, 0, 0);
  data[0] &= ~(1u << 25);
  rt_expect(sc(SYS_capset, (long)header, (long)data, 0, 0) == 0, "capset", 0);
}

static void time_of_day(void) {
  long t = seconds(), stored = 0;
  long r = sc(SYS_time, (long)&stored, 0, 0, 0);
  rt_expect(r >= t && stored == r, "time stores its result", stored);
  rt_expect(sc(SYS_time, BAD_ADDR, 0, 0, 0) == -EFAULT, "time faulting store", 0);

  struct timeval32 tv;
  struct timezone32 tz = {99, 99};
  rt_expect(sc(SYS_gettimeofday, (long)&tv, (long)&tz, 0, 0) == 0, "gettimeofday", 0);
  rt_expect(near(tv.sec, seconds()) && tv.usec >= 0 && tv.usec < 1000000, "gettimeofday time", tv.sec);
  rt_expect(tz.minuteswest == 0 && tz.dsttime == 0, "zone at boot", tz.minuteswest);
  rt_expect(sc(SYS_gettimeofday, 0, 0, 0, 0) == 0, "gettimeofday without pointers", 0);
  rt_expect(sc(SYS_gettimeofday, BAD_ADDR, 0, 0, 0) == -EFAULT, "gettimeofday faulting time", 0);
  rt_expect(sc(SYS_gettimeofday, 0, BAD_ADDR, 0, 0) == -EFAULT, "gettimeofday faulting zone", 0);

  static const struct {
    struct timeval32 tv;
    long result;
    long seconds; /* the clock afterwards, when accepted */
  } settings[] = {
      {{1000000000, 5}, 0, 1000000000},
      {{1000000000, 1000000}, -EINVAL, 0},  /* 10^9 ns */
      {{-1, 0}, -EINVAL, 0},
      {{1100000000, 4294968}, 0, 1100000000}, /* x 1000 wraps to 704 ns */
  };
  for (unsigned i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
    long got = sc(SYS_settimeofday, (long)&settings[i].tv, 0, 0, 0);
    rt_expect(got == settings[i].result, "settimeofday result", got);
    if (!got) rt_expect(near(seconds(), settings[i].seconds), "settimeofday clock", seconds());
  }
  rt_expect(sc(SYS_settimeofday, BAD_ADDR, 0, 0, 0) == -EFAULT, "settimeofday faulting time", 0);
  rt_expect(sc(SYS_settimeofday, 0, BAD_ADDR, 0, 0) == -EFAULT, "settimeofday faulting zone", 0);

  /* The first zone ever set warps the clock (the clock kept local time):
   * 60 minutes east of Greenwich moves it back an hour. A second zone
   * only is stored. */
  struct timezone32 east = {-60, 0};
  long before = seconds();
  rt_expect(sc(SYS_settimeofday, 0, (long)&east, 0, 0) == 0, "first zone", 0);
  rt_expect(near(seconds(), before - 3600), "first zone warps the clock", seconds() - before);
  before = seconds();
  rt_expect(sc(SYS_settimeofday, 0, (long)&east, 0, 0) == 0, "second zone", 0);
  rt_expect(near(seconds(), before), "second zone leaves the clock", seconds() - before);
  sc(SYS_gettimeofday, 0, (long)&tz, 0, 0);
  rt_expect(tz.minuteswest == -60, "zone read back", tz.minuteswest);

  long when = 1200000000;
  rt_expect(sc(SYS_stime, (long)&when, 0, 0, 0) == 0, "stime", 0);
  rt_expect(near(seconds(), when), "stime clock", seconds());
  rt_expect(sc(SYS_stime, BAD_ADDR, 0, 0, 0) == -EFAULT, "stime faulting", 0);

  struct timezone32 utc = {0, 0};
  rt_expect(sc(SYS_settimeofday, 0, (long)&utc, 0, 0) == 0, "zone back to UTC", 0);
  drop_sys_time();
  struct timeval32 any = {1300000000, 0};
  rt_expect(sc(SYS_settimeofday, (long)&any, 0, 0, 0) == -EPERM, "settimeofday needs the right", 0);
  rt_expect(sc(SYS_settimeofday, 0, (long)&utc, 0, 0) == -EPERM, "zone needs the right", 0);
  rt_expect(sc(SYS_stime, (long)&when, 0, 0, 0) == -EPERM, "stime needs the right", 0);
}

static void system_info(void) {
  unsigned char rec[64];
  memset(rec, 0xa5, sizeof rec);
  rt_expect(sc(SYS_sysinfo, (long)rec, 0, 0, 0) == 0, "sysinfo", 0);
  unsigned* w = (unsigned*)rec;
  long long mono = now_ns();
  long uptime = (long)(mono / 1000000000) + (mono % 1000000000 ? 1 : 0);
  rt_expect(near((long)w[0], uptime), "uptime rounded up", (long)w[0]);
  rt_expect(w[4] != 0 && w[4] % 4096 == 0, "total RAM in bytes", w[4]);
  rt_expect(w[5] != 0 && w[5] <= w[4] && w[5] % 4096 == 0, "free RAM in bytes", w[5]);
  rt_expect(w[8] == 0 && w[9] == 0, "no swap", w[8]);
  unsigned short procs = *(unsigned short*)(rec + 40), pad = *(unsigned short*)(rec + 42);
  rt_expect(procs >= 2 && pad == 0, "threads and padding", procs);
  rt_expect(w[11] == 0 && w[12] == 0, "no high memory", w[11]);
  rt_expect(w[13] == 1, "unit of one byte", w[13]);
  rt_expect(w[14] == 0 && w[15] == 0, "tail padding cleared", w[14]);
  rt_puts("ram ");
  rt_putu(w[4]);
  rt_nl();
  rt_expect(sc(SYS_sysinfo, BAD_ADDR, 0, 0, 0) == -EFAULT, "sysinfo faulting", 0);
}

static volatile int alarms;
static void on_alarm(int sig) { alarms += sig == SIGALRM; }

static void sleeps(void) {
  static const struct {
    struct timespec32 req;
    long result;
  } invalid[] = {{{0, 1000000000}, -EINVAL}, {{-1, 0}, -EINVAL}, {{0, -1}, -EINVAL}, {{0, 0}, 0}};
  for (unsigned i = 0; i < sizeof invalid / sizeof invalid[0]; ++i)
    rt_expect(sc(SYS_nanosleep, (long)&invalid[i].req, 0, 0, 0) == invalid[i].result, "nanosleep request", (long)i);
  rt_expect(sc(SYS_nanosleep, BAD_ADDR, 0, 0, 0) == -EFAULT, "nanosleep faulting request", 0);

  struct timespec32 req = {0, 20000000}, rem = {-1, -1};
  long long start = now_ns();
  rt_expect(sc(SYS_nanosleep, (long)&req, (long)&rem, 0, 0) == 0, "nanosleep", 0);
  rt_expect(now_ns() - start >= 20000000, "slept the time asked", (long)(now_ns() - start));
  rt_expect(rem.sec == -1, "remaining time untouched after a full sleep", rem.sec);

  /* A handled signal ends the sleep with EINTR and the time left. */
  unsigned act[6] = {0, (unsigned)on_alarm, 0, 0, 0, 0};
  sc(SYS_rt_sigaction, SIGALRM, (long)act, 0, 16);
  struct timeval32 itv[2] = {{0, 0}, {0, 30000}};
  sc(SYS_setitimer, 0, (long)itv, 0, 0);
  struct timespec32 second = {1, 0};
  rt_expect(sc(SYS_nanosleep, (long)&second, (long)&rem, 0, 0) == -EINTR, "interrupted sleep", 0);
  rt_expect(alarms == 1, "handler ran", alarms);
  long long left = rem.sec * 1000000000ll + rem.nsec;
  rt_expect(left > 900000000 && left <= 1000000000 + 50000000, "time left", (long)left);

  /* A stop and continue does not run a handler: the sleep restarts and
   * ends at its first expiry. */
  long child = sc(SYS_fork, 0, 0, 0, 0);
  if (child == 0) {
    struct timespec32 nap = {0, 200000000};
    long long begin = now_ns();
    long r = sc(SYS_nanosleep, (long)&nap, (long)&rem, 0, 0);
    long long took = now_ns() - begin;
    rt_exit(r == 0 && took >= 200000000 && took < 400000000 ? 0 : 1);
  }
  struct timespec32 pause = {0, 50000000};
  sc(SYS_nanosleep, (long)&pause, 0, 0, 0);
  sc(SYS_kill, child, SIGSTOP, 0, 0);
  sc(SYS_nanosleep, (long)&pause, 0, 0, 0);
  sc(SYS_kill, child, SIGCONT, 0, 0);
  int status = -1;
  rt_expect(sc(SYS_wait4, child, (long)&status, 0, 0) == child, "wait for the sleeper", 0);
  rt_expect(status == 0, "restarted sleep ended on time", status);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  const char* mode = argc > 1 ? argv[1] : "";
  if (!memcmp(mode, "tod", 4)) time_of_day();
  else if (!memcmp(mode, "sysinfo", 8)) system_info();
  else if (!memcmp(mode, "sleep", 6)) sleeps();
  else rt_expect(0, "unknown mode", argc);
  return rt_failures;
}
