/* The init of the user-benchmark root image: mounts a tmpfs on /tmp, runs
 * each benchmark program in turn with the mode named in /etc/ubench.mode
 * ("quick" or "full"), reports a program that fails, and powers the board
 * off after the line "ubench-done". The figures are the programs' own
 * lines on the console (ubench_sys.h). */
#include <rt.h>
#include <sysnum.h>

#include "ubench_sys.h"

#define REBOOT_MAGIC1 0xfee1dead
#define REBOOT_MAGIC2 672274793
#define REBOOT_CMD_POWER_OFF 0x4321fedc

static char mode[16] = "full";

/* Each program with its arguments after the mode. */
static const char* const runs[][4] = {
    {"/bin/ubench_calls", 0},
    {"/bin/ubench_pipe", 0},
    {"/bin/ubench_proc", "/bin/ubench_nop", 0},
    {"/bin/ubench_mem", "/tmp", 0},
    {"/bin/ubench_file", "/tmp", "tmpfs", 0},
    {"/bin/ubench_file", "/ubench", "root", 0},
};

static void read_mode(void) {
  long fd = ub_open("/etc/ubench.mode", UB_O_RDONLY);
  if (fd < 0) return;
  long n = ub_read((int)fd, mode, sizeof mode - 1);
  ub_close((int)fd);
  if (n <= 0) return;
  mode[n] = 0;
  for (long i = 0; i < n; ++i)
    if (mode[i] == '\n') mode[i] = 0;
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
  read_mode();
  for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; ++i) run(runs[i]);
  ub_puts("ubench-done\n");
  rt_syscall(SYS_sync, 0, 0, 0, 0, 0, 0);
  rt_syscall(SYS_reboot, (long)REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0, 0, 0);
  return 1;
}
