/* Process creation: fork with an immediate exit and the parent's wait, and
 * fork with an exec of a static program (PROGRAM, which exits at once).
 *   ubench_proc quick|full PROGRAM */
#include "ubench_sys.h"

static void fork_exit(ub_u64 reps) {
  ub_u64 t = ub_begin("fork_exit");
  for (ub_u64 i = 0; i < reps; ++i) {
    long child = ub_check("fork", ub_fork());
    if (child == 0) ub_exit(0);
    if (ub_wait(child) != 0) ub_fail("fork_exit child", -1);
  }
  ub_end("fork_exit", t, reps, 0);
}

static void fork_exec(const char* program, ub_u64 reps) {
  char* argv[] = {(char*)program, 0};
  char* envp[] = {0};
  ub_u64 t = ub_begin("fork_exec");
  for (ub_u64 i = 0; i < reps; ++i) {
    long child = ub_check("fork", ub_fork());
    if (child == 0) {
      ub_execve(program, argv, envp);
      ub_exit(127);
    }
    if (ub_wait(child) != 0) ub_fail("fork_exec child", -1);
  }
  ub_end("fork_exec", t, reps, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) ub_fail("usage: ubench_proc quick|full PROGRAM", 2);
  fork_exit(ub_reps(argc, argv, 500));
  fork_exec(argv[2], ub_reps(argc, argv, 200));
  return 0;
}
