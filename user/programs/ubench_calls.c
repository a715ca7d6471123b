/* The cost of a system call as a program pays it: the null call getppid,
 * a 1-byte read of /dev/zero and a 1-byte write to /dev/null, installing a
 * signal handler, and a signal sent to oneself and caught.
 *   ubench_calls [quick] */
#include "ubench_sys.h"

static volatile int caught;

static void on_signal(int sig) { caught += sig != 0; }

static void null_call(ub_u64 reps) {
  ub_u64 t = ub_begin("null");
  for (ub_u64 i = 0; i < reps; ++i) ub_getppid();
  ub_end("null", t, reps, 0);
}

/* reps transfers of one byte between buf and the device at path. */
static void one_byte(const char* key, const char* path, int writing, ub_u64 reps) {
  long fd = ub_check(path, ub_open(path, writing ? UB_O_WRONLY : UB_O_RDONLY));
  char byte = 0;
  ub_u64 t = ub_begin(key);
  for (ub_u64 i = 0; i < reps; ++i) {
    long n = writing ? ub_write((int)fd, &byte, 1) : ub_read((int)fd, &byte, 1);
    if (n != 1) ub_fail(key, n);
  }
  ub_end(key, t, reps, 0);
  ub_close((int)fd);
}

static void signals(ub_u64 reps) {
  ub_u64 t = ub_begin("sig_install");
  for (ub_u64 i = 0; i < reps; ++i) ub_check("sigaction", ub_set_handler(UB_SIGUSR1, on_signal));
  ub_end("sig_install", t, reps, 0);

  long self = ub_getpid();
  caught = 0;
  t = ub_begin("sig_catch");
  for (ub_u64 i = 0; i < reps; ++i) ub_kill(self, UB_SIGUSR1);
  ub_end("sig_catch", t, reps, 0);
  if ((ub_u64)caught != reps) ub_fail("signals caught short", caught);
}

int main(int argc, char** argv) {
  null_call(ub_reps(argc, argv, 200000));
  one_byte("read1", "/dev/zero", 0, ub_reps(argc, argv, 100000));
  one_byte("write1", "/dev/null", 1, ub_reps(argc, argv, 100000));
  signals(ub_reps(argc, argv, 50000));
  return 0;
}
