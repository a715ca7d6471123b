/* A program that stores a known value and then faults, for the core-dump
 * tests: it prints the address of the value first. Run as "vfs_core
 * nocore" it sets its core-size limit to 0 before the fault; as "vfs_core
 * threads" it starts a second thread that sleeps until it is killed. */
#include <rt.h>
#include <rt_thread.h>
#include <sysnum.h>

volatile unsigned marker;
static char thread_stack[16384] __attribute__((aligned(16)));

static void sleeper(void) {
  long t[2] = {100, 0};
  for (;;) rt_syscall(SYS_nanosleep, (long)t, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == 'n') {
    unsigned limit[2] = {0, 0};
    rt_syscall(SYS_setrlimit, 4 /* RLIMIT_CORE */, (long)limit, 0, 0, 0, 0);
  }
  if (argc > 1 && argv[1][0] == 't') {
    if (rt_thread_start(sleeper, thread_stack + sizeof thread_stack) <= 0) return 3;
    long t[2] = {0, 5000000};
    rt_syscall(SYS_nanosleep, (long)t, 0, 0, 0, 0, 0);
  }
  marker = 0xC0DEFACE;
  rt_putx((unsigned)&marker);
  rt_nl();
  *(volatile int*)0 = 1;
  return 0;
}
