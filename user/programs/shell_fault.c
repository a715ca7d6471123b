/* A program that faults: it stores through a null pointer, so the kernel
 * kills it with SIGSEGV and the shell that started it reports the signal
 * and goes on. Installed in the root image as /bin/fault. */
#include <rt.h>

int main(void) {
  rt_puts("about to fault\n");
  *(volatile int*)0 = 1;
  rt_puts("still alive\n");
  return 0;
}
