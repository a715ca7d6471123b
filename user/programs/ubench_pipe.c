/* Pipes and Unix stream sockets between two processes: the latency of one
 * byte sent to a child and back, the bandwidth of 64 KB writes, and the
 * context switch of two processes kept on one CPU that pass a token
 * through a pair of pipes.
 *   ubench_pipe [quick] */
#include "ubench_sys.h"

enum { CHUNK = 64 * 1024 };

static char buffer[CHUNK];

struct pair {
  int to_child[2], to_parent[2];
};

/* A one-way channel: [0] is read, [1] written. A socket pair is two-way,
 * but each of its ends is used in one direction only, as a pipe's are. */
static long open_channel(int fds[2], int unix_socket) { return unix_socket ? ub_unix_pair(fds) : ub_pipe(fds); }

/* The child's side of a ping-pong: echoes each byte until its pipe closes. */
static void echo_child(struct pair* p) {
  char token;
  ub_close(p->to_child[1]);
  ub_close(p->to_parent[0]);
  while (ub_read(p->to_child[0], &token, 1) == 1)
    if (ub_write(p->to_parent[1], &token, 1) != 1) ub_exit(2);
  ub_exit(0);
}

/* reps round trips of one byte to an echoing child; pinned keeps both
 * processes on CPU 0, so that each pass is a switch between them. The
 * figure is per one-way pass when per_pass is set, else per round trip. */
static void ping_pong(const char* key, ub_u64 reps, int pinned, int per_pass, int unix_socket) {
  struct pair p;
  ub_check("channel", open_channel(p.to_child, unix_socket));
  ub_check("channel", open_channel(p.to_parent, unix_socket));
  if (pinned) ub_check("sched_setaffinity", ub_pin_to_cpu0());
  long child = ub_check("fork", ub_fork());
  if (child == 0) echo_child(&p);
  ub_close(p.to_child[0]);
  ub_close(p.to_parent[1]);
  char token = 'x';
  /* One exchange first, so that the child is running before the clock. */
  if (ub_write(p.to_child[1], &token, 1) != 1 || ub_read(p.to_parent[0], &token, 1) != 1) ub_fail(key, -1);
  ub_u64 t = ub_begin(key);
  for (ub_u64 i = 0; i < reps; ++i) {
    if (ub_write(p.to_child[1], &token, 1) != 1) ub_fail(key, -2);
    if (ub_read(p.to_parent[0], &token, 1) != 1) ub_fail(key, -3);
  }
  ub_end(key, t, per_pass ? 2 * reps : reps, 0);
  ub_close(p.to_child[1]);
  ub_close(p.to_parent[0]);
  if (ub_wait(child) != 0) ub_fail("echo child", -4);
}

/* A child writes reps chunks of 64 KB, each starting with its number; the
 * parent reads them all. */
static void bandwidth(const char* key, ub_u64 reps, int unix_socket) {
  int fds[2];
  ub_check("channel", open_channel(fds, unix_socket));
  long child = ub_check("fork", ub_fork());
  if (child == 0) {
    ub_close(fds[0]);
    for (ub_u64 i = 0; i < reps; ++i) {
      buffer[0] = (char)i;
      if (ub_write(fds[1], buffer, CHUNK) != CHUNK) ub_exit(2);
    }
    ub_exit(0);
  }
  ub_close(fds[1]);
  ub_u64 total = 0, want = reps * CHUNK;
  ub_u64 t = ub_begin(key);
  while (total < want) {
    long n = ub_read(fds[0], buffer, CHUNK);
    if (n <= 0) ub_fail(key, n);
    /* A read that starts a chunk sees the chunk's number first. */
    if (total % CHUNK == 0 && buffer[0] != (char)(total / CHUNK)) ub_fail(key, (long)(total / CHUNK));
    total += (ub_u64)n;
  }
  ub_end(key, t, reps, total);
  ub_close(fds[0]);
  if (ub_wait(child) != 0) ub_fail(key, -1);
}

int main(int argc, char** argv) {
  ping_pong("pipe_lat", ub_reps(argc, argv, 20000), 0, 0, 0);
  bandwidth("pipe_bw", ub_reps(argc, argv, 4000), 0);
  ping_pong("unix_lat", ub_reps(argc, argv, 20000), 0, 0, 1);
  bandwidth("unix_bw", ub_reps(argc, argv, 4000), 1);
  /* Last: the pinning stays with this process. */
  ping_pong("ctxsw", ub_reps(argc, argv, 20000), 1, 1, 0);
  return 0;
}
