/* A program that stores a known value and then faults, for the core-dump
 * tests: it prints the address of the value first. Run as
 * "vfs_core nocore" it sets its core-size limit to 0 before the fault. */
#include <rt.h>
#include <sysnum.h>

volatile unsigned marker;

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == 'n') {
    unsigned limit[2] = {0, 0};
    rt_syscall(SYS_setrlimit, 4 /* RLIMIT_CORE */, (long)limit, 0, 0, 0, 0);
  }
  marker = 0xC0DEFACE;
  rt_putx((unsigned)&marker);
  rt_nl();
  *(volatile int*)0 = 1;
  return 0;
}
