/* Prints its arguments one per line and exits with their count, through
 * the generic system-call entry: a check of the start-up code's argc and
 * argv and of the runtime's system-call path. */
#include <rt.h>
#include <sysnum.h>

int main(int argc, char** argv, char** envp) {
  (void)envp;
  for (int i = 0; i < argc; ++i) {
    rt_syscall(SYS_write, 1, (long)argv[i], (long)strlen(argv[i]), 0, 0, 0);
    rt_nl();
  }
  /* A failing call answers its negated error number: EBADF is 9. */
  if (rt_syscall(SYS_write, 99, (long)"x", 1, 0, 0, 0) != -9) rt_puts("bad error\n");
  return argc;
}
