/* The few system services the user benchmarks call, in one form for both
 * builds of their sources: the MIPS programs reach the kernel through the
 * runtime's system-call entry with the o32 numbers and constants; the host
 * twins, the same sources compiled natively, go through the C library.
 * Calls return the result or the negated error number in both. Each
 * measurement prints two lines on standard output:
 *   ubench-begin KEY                 just before the timed loop
 *   ubench KEY OPS NANOSECONDS BYTES after it (BYTES is 0 for latencies) */
#pragma once

#ifdef __mips__

#include <rt.h>
#include <sysnum.h>

typedef unsigned long long ub_u64;

enum {
  UB_SIGUSR1 = 16,
  UB_O_RDONLY = 0,
  UB_O_WRONLY = 1,
  UB_O_RDWR = 2,
  UB_O_CREAT_TRUNC = 0x100 | 0x200,
};

static inline long ub_sys(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }

static inline long ub_getppid(void) { return ub_sys(SYS_getppid, 0, 0, 0, 0); }
static inline long ub_getpid(void) { return ub_sys(SYS_getpid, 0, 0, 0, 0); }
static inline long ub_open(const char* path, int flags) { return ub_sys(SYS_open, (long)path, flags, 0644, 0); }
static inline long ub_read(int fd, void* buf, unsigned long n) { return ub_sys(SYS_read, fd, (long)buf, (long)n, 0); }
static inline long ub_write(int fd, const void* buf, unsigned long n) {
  return ub_sys(SYS_write, fd, (long)buf, (long)n, 0);
}
static inline long ub_close(int fd) { return ub_sys(SYS_close, fd, 0, 0, 0); }
static inline long ub_unlink(const char* path) { return ub_sys(SYS_unlink, (long)path, 0, 0, 0); }
static inline long ub_fsync(int fd) { return ub_sys(SYS_fsync, fd, 0, 0, 0); }
static inline long ub_pipe(int fds[2]) { return rt_pipe(fds); }
/* A connected pair of Unix stream sockets (stream is type 2 here). */
static inline long ub_unix_pair(int fds[2]) { return ub_sys(SYS_socketpair, 1, 2, 0, (long)fds); }
static inline long ub_fork(void) { return ub_sys(SYS_fork, 0, 0, 0, 0); }
static inline void ub_exit(int status) { rt_exit(status); }
static inline long ub_kill(long pid, int sig) { return ub_sys(SYS_kill, pid, sig, 0, 0); }

/* The wait4 status word of the child pid, or the negated error. */
static inline long ub_wait(long pid) {
  int status = 0;
  long r = ub_sys(SYS_wait4, pid, (long)&status, 0, 0);
  return r < 0 ? r : status;
}

static inline long ub_execve(const char* path, char* const argv[], char* const envp[]) {
  return ub_sys(SYS_execve, (long)path, (long)argv, (long)envp, 0);
}

/* A handler for sig, with no flags and an empty mask (o32 layout). */
struct ub_sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};
static inline long ub_set_handler(int sig, void (*handler)(int)) {
  struct ub_sigaction_o32 act = {0, handler, {0, 0, 0, 0}};
  return ub_sys(SYS_rt_sigaction, sig, (long)&act, 0, 16);
}

/* The calling process kept on CPU 0 alone. */
static inline long ub_pin_to_cpu0(void) {
  unsigned long mask = 1;
  return ub_sys(SYS_sched_setaffinity, 0, sizeof mask, (long)&mask, 0);
}

enum { UB_PROT_RW = 3, UB_MAP_SHARED = 1, UB_MAP_PRIVATE_ANON = 2 | 0x800 };
/* A mapping, or an address in the error range. */
static inline void* ub_mmap(unsigned long len, int flags, int fd) {
  return (void*)rt_syscall(SYS_mips_mmap2, 0, (long)len, UB_PROT_RW, flags, fd, 0);
}
static inline int ub_mmap_failed(void* p) { return (unsigned long)p >= (unsigned long)-4095; }
static inline long ub_munmap(void* p, unsigned long len) { return ub_sys(SYS_munmap, (long)p, (long)len, 0, 0); }

static inline ub_u64 ub_now_ns(void) {
  struct {
    int sec, nsec;
  } ts;
  ub_sys(SYS_clock_gettime, 1 /* monotonic */, (long)&ts, 0, 0);
  return (ub_u64)ts.sec * 1000000000ull + (unsigned)ts.nsec;
}

#else /* the host twin */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef unsigned long long ub_u64;

enum {
  UB_SIGUSR1 = SIGUSR1,
  UB_O_RDONLY = O_RDONLY,
  UB_O_WRONLY = O_WRONLY,
  UB_O_RDWR = O_RDWR,
  UB_O_CREAT_TRUNC = O_CREAT | O_TRUNC,
};

static inline long ub_result(long r) { return r < 0 ? -errno : r; }
static inline long ub_getppid(void) { return getppid(); }
static inline long ub_getpid(void) { return getpid(); }
static inline long ub_open(const char* path, int flags) { return ub_result(open(path, flags, 0644)); }
static inline long ub_read(int fd, void* buf, unsigned long n) { return ub_result(read(fd, buf, n)); }
static inline long ub_write(int fd, const void* buf, unsigned long n) { return ub_result(write(fd, buf, n)); }
static inline long ub_close(int fd) { return ub_result(close(fd)); }
static inline long ub_unlink(const char* path) { return ub_result(unlink(path)); }
static inline long ub_fsync(int fd) { return ub_result(fsync(fd)); }
static inline long ub_pipe(int fds[2]) { return ub_result(pipe(fds)); }
static inline long ub_unix_pair(int fds[2]) { return ub_result(socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
static inline long ub_fork(void) { return ub_result(fork()); }
static inline void ub_exit(int status) { _exit(status); }
static inline long ub_kill(long pid, int sig) { return ub_result(kill((pid_t)pid, sig)); }

static inline long ub_wait(long pid) {
  int status = 0;
  long r = waitpid((pid_t)pid, &status, 0);
  return r < 0 ? -errno : status;
}

static inline long ub_execve(const char* path, char* const argv[], char* const envp[]) {
  return ub_result(execve(path, argv, envp));
}

static inline long ub_set_handler(int sig, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  return ub_result(sigaction(sig, &act, NULL));
}

static inline long ub_pin_to_cpu0(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  return ub_result(sched_setaffinity(0, sizeof set, &set));
}

enum { UB_PROT_RW = PROT_READ | PROT_WRITE, UB_MAP_SHARED = MAP_SHARED, UB_MAP_PRIVATE_ANON = MAP_PRIVATE | MAP_ANONYMOUS };
static inline void* ub_mmap(unsigned long len, int flags, int fd) { return mmap(NULL, len, UB_PROT_RW, flags, fd, 0); }
static inline int ub_mmap_failed(void* p) { return p == MAP_FAILED; }
static inline long ub_munmap(void* p, unsigned long len) { return ub_result(munmap(p, len)); }

static inline ub_u64 ub_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (ub_u64)ts.tv_sec * 1000000000ull + (ub_u64)ts.tv_nsec;
}

#endif

/* ---- Common to both builds ------------------------------------------------ */

static inline unsigned long ub_strlen(const char* s) {
  unsigned long n = 0;
  while (s[n]) ++n;
  return n;
}

static inline int ub_streq(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static inline void ub_puts(const char* s) { ub_write(1, s, ub_strlen(s)); }

static inline void ub_putu(ub_u64 v) {
  char digits[24];
  int i = sizeof digits;
  digits[--i] = 0;
  do digits[--i] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  ub_puts(digits + i);
}

/* Appends s at *at in line (of size cap), keeping the terminator. */
static inline void ub_append(char* line, unsigned long cap, unsigned long* at, const char* s) {
  while (*s && *at + 1 < cap) line[(*at)++] = *s++;
  line[*at] = 0;
}

static inline void ub_append_u(char* line, unsigned long cap, unsigned long* at, ub_u64 v) {
  char digits[24];
  int i = sizeof digits;
  digits[--i] = 0;
  do digits[--i] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  ub_append(line, cap, at, digits + i);
}

/* A failure ends the program: the line names the step and the error, and
 * the exit status tells the collector that the figures are incomplete. */
static inline void ub_fail(const char* what, long error) {
  char line[128];
  unsigned long at = 0;
  ub_append(line, sizeof line, &at, "ubench-fail ");
  ub_append(line, sizeof line, &at, what);
  ub_append(line, sizeof line, &at, error < 0 ? " -" : " ");
  ub_append_u(line, sizeof line, &at, (ub_u64)(error < 0 ? -error : error));
  ub_append(line, sizeof line, &at, "\n");
  ub_puts(line);
  ub_exit(1);
}

static inline long ub_check(const char* what, long result) {
  if (result < 0) ub_fail(what, result);
  return result;
}

/* One measurement: ub_begin before the timed loop, ub_end after it. Each
 * line leaves in one write, so that lines of different processes never
 * interleave on the console. */
static inline ub_u64 ub_begin(const char* key) {
  char line[96];
  unsigned long at = 0;
  ub_append(line, sizeof line, &at, "ubench-begin ");
  ub_append(line, sizeof line, &at, key);
  ub_append(line, sizeof line, &at, "\n");
  ub_puts(line);
  return ub_now_ns();
}

static inline void ub_end(const char* key, ub_u64 start, ub_u64 ops, ub_u64 bytes) {
  ub_u64 ns = ub_now_ns() - start;
  char line[128];
  unsigned long at = 0;
  ub_append(line, sizeof line, &at, "ubench ");
  ub_append(line, sizeof line, &at, key);
  ub_append(line, sizeof line, &at, " ");
  ub_append_u(line, sizeof line, &at, ops);
  ub_append(line, sizeof line, &at, " ");
  ub_append_u(line, sizeof line, &at, ns);
  ub_append(line, sizeof line, &at, " ");
  ub_append_u(line, sizeof line, &at, bytes);
  ub_append(line, sizeof line, &at, "\n");
  ub_puts(line);
}

/* The repetitions of a measurement: full for `make bench`, a few when the
 * first argument is "quick" (each program once, briefly, so none rots). */
static inline ub_u64 ub_reps(int argc, char** argv, ub_u64 full) {
  if (argc > 1 && ub_streq(argv[1], "quick")) return full / 1000 ? full / 1000 : 1;
  return full;
}
