/* The init of the user-benchmark root image: mounts a tmpfs on /tmp and
 * /proc, waits until the kernel's own background work (UBI formats a
 * fresh flash's empty eraseblocks after the first attach) is done, runs
 * each benchmark program in turn (three rounds in full mode) with the mode named in /etc/ubench.mode
 * ("quick" or "full"), or only the one named in /etc/ubench.only (for a
 * profile of one program), reports a program that fails, and powers the
 * board off after the line "ubench-done". The figures are the programs' own
 * lines on the console (ubench_sys.h). */
#include <rt.h>
#include <sysnum.h>

#include "ubench_sys.h"

#define REBOOT_MAGIC1 0xfee1dead
#define REBOOT_MAGIC2 672274793
#define REBOOT_CMD_POWER_OFF 0x4321fedc
#define TCSBRK 0x5405

static char mode[16] = "full";
static char only[32];

/* Each program with its arguments after the mode. */
static const char* const runs[][4] = {
    {"/bin/ubench_calls", 0},
    {"/bin/ubench_pipe", 0},
    {"/bin/ubench_proc", "/bin/ubench_nop", 0},
    {"/bin/ubench_mem", "/tmp", 0},
    {"/bin/ubench_file", "/tmp", "tmpfs", 0},
    {"/bin/ubench_file", "/ubench", "root", 0},
};

/* The first line of the file at path into text; left as it is when the
 * file is absent or empty. */
static void read_line(const char* path, char* text, unsigned long size) {
  long fd = ub_open(path, UB_O_RDONLY);
  if (fd < 0) return;
  long n = ub_read((int)fd, text, size - 1);
  ub_close((int)fd);
  if (n <= 0) return;
  text[n] = 0;
  for (long i = 0; i < n; ++i)
    if (text[i] == '\n') text[i] = 0;
}

/* The busy ticks of both CPUs so far (every field of /proc/stat's "cpu"
 * line but idle and iowait), or -1. */
static long long busy_ticks(void) {
  static char text[512];
  long fd = ub_open("/proc/stat", UB_O_RDONLY);
  if (fd < 0) return -1;
  long n = ub_read((int)fd, text, sizeof text - 1);
  ub_close((int)fd);
  if (n < 4 || text[0] != 'c' || text[1] != 'p' || text[2] != 'u' || text[3] != ' ') return -1;
  text[n] = 0;
  long long busy = 0, value = 0;
  int field = 0, digits = 0;
  for (const char* p = text + 4; *p && *p != '\n'; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      digits = 1;
    } else if (digits) {
      if (field != 3 && field != 4) busy += value;
      ++field, value = 0, digits = 0;
    }
  }
  if (digits && field != 3 && field != 4) busy += value;
  return busy;
}

static void sleep_ms(long ms) {
  struct {
    int sec, nsec;
  } t = {(int)(ms / 1000), (int)(ms % 1000) * 1000000};
  rt_syscall(SYS_nanosleep, (long)&t, 0, 0, 0, 0, 0);
}

/* Waits until both CPUs stay idle for a while: the benchmarks share the
 * host's time with whatever the other CPU does (both run on one host
 * thread), so background work would be billed to them. */
static void settle(void) {
  enum { STEP_MS = 250, QUIET_TICKS = 2, MAX_STEPS = 240 };
  long long before = busy_ticks();
  for (int step = 1; step <= MAX_STEPS && before >= 0; ++step) {
    sleep_ms(STEP_MS);
    long long now = busy_ticks();
    if (now - before <= QUIET_TICKS) {
      ub_puts("ubench-settled ");
      ub_putu((ub_u64)step * STEP_MS);
      ub_puts(" ms\n");
      return;
    }
    before = now;
  }
  ub_puts("ubench-unsettled\n");
}

/* Whether path names the program "/bin/<only>", or only is empty. */
static int chosen(const char* path) {
  if (!only[0]) return 1;
  return ub_streq(path + 5, only);
}

static void run(const char* const* program) {
  char* argv[6] = {(char*)program[0], mode};
  for (int i = 1; program[i] && i < 4; ++i) argv[i + 1] = (char*)program[i];
  char* envp[] = {0};
  long child = ub_fork();
  if (child == 0) {
    ub_execve(program[0], argv, envp);
    ub_exit(127);
  }
  long status = child < 0 ? child : ub_wait(child);
  if (status == 0) return;
  ub_puts("ubench-exit ");
  ub_puts(program[0]);
  ub_puts(status < 0 ? " -" : " ");
  ub_putu((ub_u64)(status < 0 ? -status : status));
  ub_puts("\n");
}

int main(void) {
  long mounted = rt_syscall(SYS_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0, 0);
  if (mounted < 0) ub_fail("mount tmpfs on /tmp", mounted);
  mounted = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  if (mounted < 0) ub_fail("mount proc on /proc", mounted);
  settle();
  read_line("/etc/ubench.mode", mode, sizeof mode);
  read_line("/etc/ubench.only", only, sizeof only);
  /* Three rounds in full mode: the collector keeps each figure's fastest,
   * the one least disturbed by the rest of the host's load. */
  int rounds = ub_streq(mode, "quick") ? 1 : 3;
  for (int round = 0; round < rounds; ++round)
    for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; ++i)
      if (chosen(runs[i][0])) run(runs[i]);
  ub_puts("ubench-done\n");
  /* The last line out of the UART before the power goes (a break request
   * of length 1 only waits for the output to drain). */
  rt_syscall(SYS_ioctl, 1, TCSBRK, 1, 0, 0, 0);
  rt_syscall(SYS_sync, 0, 0, 0, 0, 0, 0);
  rt_syscall(SYS_reboot, (long)REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0, 0, 0);
  return 1;
}
