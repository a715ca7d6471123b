/* Asynchronous I/O from a program: the ring header, requests with their
 * data words and results, partial submission on a full ring, eventfd
 * notification, time-outs, and a scribbled ring head that admits no more
 * than the free slots. /data is an ordinary file; /slow answers reads by
 * queueing them and completing 20 ms later from a timer (the test's
 * fixture). Run with a case name; prints "name: ok" or "name: FAIL <step>". */
#include <rt.h>
#include <sysnum.h>
#include <aio_user.h>
#include <rt_thread.h>

enum {
  EBADF = 9, EAGAIN = 11, EINVAL = 22, O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100,
  CMD_PREAD = 0, CMD_PWRITE = 1, CMD_PREADV = 7, FLAG_RESFD = 1,
};

struct ring {
  unsigned id, nr, head, tail, magic, compat, incompat, header_length;
};
struct ts {
  long sec, nsec;
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long open_(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0644); }
static long setup(unsigned n, unsigned* ctx) {
  *ctx = 0;
  return sys(SYS_io_setup, n, (long)ctx, 0);
}
static long submit(unsigned ctx, long n, struct iocb** list) { return sys(SYS_io_submit, ctx, n, (long)list); }
static long getevents(unsigned ctx, long min, long max, struct io_event* ev, struct ts* t) {
  return rt_syscall(SYS_io_getevents, ctx, min, max, (long)ev, (long)t, 0);
}
static void prep(struct iocb* cb, int opcode, int fd, void* buf, unsigned n, long long off, unsigned long long data) {
  char* p = (char*)cb;
  for (unsigned i = 0; i < sizeof *cb; ++i) p[i] = 0;
  cb->opcode = (unsigned short)opcode;
  cb->fd = (unsigned)fd;
  cb->buf = (unsigned long)buf;
  cb->nbytes = n;
  cb->offset = off;
  cb->data = data;
}
static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
static int same_bytes(const char* a, const char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static int ring_header(void) {
  unsigned ctx;
  if (setup(1, &ctx) || !ctx) return 1;
  struct ring* r = (struct ring*)ctx;
  if (r->id != ctx || r->nr != 127 || r->magic != 0xa10a10a1 || r->header_length != 32 || r->head || r->tail ||
      r->compat != 1 || r->incompat)
    return 2;
  if (sys(SYS_io_setup, 1, (long)&ctx, 0) != -EINVAL) return 3; /* the word is not 0 */
  unsigned other;
  if (setup(0, &other) != -EINVAL) return 4;
  if (setup(0x10001, &other) != -EAGAIN) return 5;
  if (sys(SYS_io_destroy, ctx, 0, 0)) return 6;
  if (sys(SYS_io_destroy, ctx, 0, 0) != -EINVAL) return 7;
  return 0;
}

static int events_with_result_and_data(void) {
  unsigned ctx;
  if (setup(8, &ctx)) return 1;
  long fd = open_("/data", O_RDWR | O_CREAT);
  static struct iocb a, b, c;
  struct iocb* list[3] = {&a, &b, &c};
  prep(&a, CMD_PWRITE, fd, "hello aio", 9, 0, 0x1234567890ULL);
  if (submit(ctx, 1, list) != 1) return 2;
  struct io_event ev[4];
  if (getevents(ctx, 1, 4, ev, 0) != 1) return 3;
  if (ev[0].data != 0x1234567890ULL || ev[0].obj != (unsigned long)&a || ev[0].res != 9 || ev[0].res2) return 4;
  char buf[16] = {0};
  prep(&a, CMD_PREAD, fd, buf, 5, 6, 1);
  struct {
    void* base;
    unsigned long len;
  } vec[2] = {{buf + 8, 2}, {buf + 12, 3}};
  prep(&b, CMD_PREADV, fd, vec, 2, 0, 2);
  if (submit(ctx, 2, list) != 2) return 5;
  if (getevents(ctx, 2, 4, ev, 0) != 2) return 6;
  if (ev[0].data != 1 || ev[0].res != 3 || ev[1].data != 2 || ev[1].res != 5) return 7;
  if (!same_bytes(buf, "aio", 3) || !same_bytes(buf + 8, "he", 2) || !same_bytes(buf + 12, "llo", 3)) return 8;
  /* A bad record stops the batch; what came before counts. */
  prep(&a, CMD_PREAD, fd, buf, 1, 0, 3);
  prep(&b, CMD_PREAD, fd, buf, 1, 0, 4);
  b.reserved2 = 1;
  prep(&c, CMD_PREAD, fd, buf, 1, 0, 5);
  if (submit(ctx, 3, list) != 1) return 9;
  if (getevents(ctx, 1, 4, ev, 0) != 1 || ev[0].data != 3) return 10;
  long wo = open_("/data", O_WRONLY);
  prep(&a, CMD_PREAD, wo, buf, 1, 0, 6);
  if (submit(ctx, 1, list) != -EBADF) return 11;
  prep(&a, 5, fd, buf, 1, 0, 6);
  if (submit(ctx, 1, list) != -EINVAL) return 12;
  prep(&a, CMD_PREAD, 99, buf, 1, 0, 6);
  if (submit(ctx, 1, list) != -EBADF) return 13;
  if (submit(ctx, -1, list) != -EINVAL || submit(12345, 1, list) != -EINVAL) return 14;
  if (getevents(ctx, 2, 1, ev, 0) != -EINVAL) return 15;
  return 0;
}

static struct iocb many[140];
static struct iocb* many_list[140];
static char slow_buf[140][8];
static struct io_event evs[140];

static void prep_slow(long fd, int n) {
  for (int i = 0; i < n; ++i) {
    prep(&many[i], CMD_PREAD, fd, slow_buf[i], 4, 0, (unsigned long long)i);
    many_list[i] = &many[i];
  }
}

/* More requests than free slots: what fits is submitted, then nothing. */
static int partial_submission(void) {
  unsigned ctx;
  if (setup(1, &ctx)) return 1;
  long fd = open_("/slow", O_RDONLY);
  prep_slow(fd, 140);
  if (submit(ctx, 140, many_list) != 126) return 2;
  if (submit(ctx, 1, many_list) != -EAGAIN) return 3;
  struct ts t = {5, 0};
  long got = 0;
  while (got < 126) {
    long n = getevents(ctx, 1, 140, evs + got, &t);
    if (n <= 0) return 4;
    got += n;
  }
  for (int i = 0; i < 126; ++i)
    if (evs[i].res != 4 || !same_bytes(slow_buf[evs[i].data], "QQQQ", 4)) return 5;
  /* The ring has room again. */
  if (submit(ctx, 1, many_list) != 1) return 6;
  return 0;
}

/* A completion adds 1 to the eventfd named by the request. */
static int eventfd_notification(void) {
  unsigned ctx;
  if (setup(4, &ctx)) return 1;
  long efd = sys(SYS_eventfd2, 0, 0, 0);
  long fd = open_("/slow", O_RDONLY);
  prep_slow(fd, 2);
  many[0].flags = FLAG_RESFD;
  many[0].resfd = (unsigned)efd;
  many[1].flags = FLAG_RESFD;
  many[1].resfd = (unsigned)efd;
  if (submit(ctx, 2, many_list) != 2) return 2;
  struct ts t = {5, 0};
  if (getevents(ctx, 2, 2, evs, &t) != 2) return 3;
  unsigned long long count = 0;
  if (sys(SYS_read, efd, (long)&count, 8) != 8 || count != 2) return 4;
  many[0].resfd = 12345;
  if (submit(ctx, 1, many_list) != -EBADF) return 5;
  return 0;
}

/* Waits end at the time-out with what is there; zero and minimum 0 do
 * not wait at all. */
static int time_outs(void) {
  unsigned ctx;
  if (setup(4, &ctx)) return 1;
  long fd = open_("/slow", O_RDONLY);
  /* A plain read of the queueing file waits for its completion. */
  char buf[8] = {0};
  if (sys(SYS_read, fd, (long)buf, 4) != 4 || !same_bytes(buf, "QQQQ", 4)) return 7;
  prep_slow(fd, 1);
  if (submit(ctx, 1, many_list) != 1) return 2;
  struct ts zero = {0, 0}, short_wait = {0, 5000000}, long_wait = {5, 0};
  if (getevents(ctx, 1, 1, evs, &zero) != 0) return 3;
  if (getevents(ctx, 0, 1, evs, 0) != 0) return 4;
  if (getevents(ctx, 1, 1, evs, &short_wait) != 0) return 5;
  if (getevents(ctx, 1, 1, evs, &long_wait) != 1 || evs[0].res != 4) return 6;
  return 0;
}

/* The ring head is the program's to write. A head that claims the ring
 * full of unread events leaves no free slot: nothing more is admitted,
 * and nothing fails. */
static int scribbled_head(void) {
  unsigned ctx;
  if (setup(1, &ctx)) return 1;
  struct ring* r = (struct ring*)ctx;
  long fd = open_("/slow", O_RDONLY);
  prep_slow(fd, 140);
  if (submit(ctx, 100, many_list) != 100) return 2;
  r->head = 2;
  long more = submit(ctx, 40, many_list + 100);
  if (more != -EAGAIN) return 3;
  r->head = 0xFFFFFFF0u;
  more = submit(ctx, 40, many_list + 100);
  if (more != -EAGAIN && (more < 0 || more > 26)) return 4;
  r->head = 0;
  struct ts t = {5, 0};
  long want = 100 + (more > 0 ? more : 0), got = 0;
  while (got < want) {
    long n = getevents(ctx, 1, 140, evs, &t);
    if (n <= 0) return 5;
    got += n;
  }
  return 0;
}

/* io_destroy from another thread wakes a waiter in io_getevents, which
 * then fails with EINVAL. */
static unsigned destroy_ctx;
static char thread_stack[16384] __attribute__((aligned(16)));
static void destroyer(void) {
  struct ts t = {0, 20000000};
  sys(SYS_nanosleep, (long)&t, 0, 0);
  sys(SYS_io_destroy, destroy_ctx, 0, 0);
}

static int destroy_wakes_waiters(void) {
  if (setup(4, &destroy_ctx)) return 1;
  if (rt_thread_start(destroyer, thread_stack + sizeof thread_stack) <= 0) return 2;
  if (getevents(destroy_ctx, 1, 1, evs, 0) != -EINVAL) return 3;
  return 0;
}

/* Contexts left at exit are torn down with the address space. */
static int left_at_exit(void) {
  unsigned ctx;
  if (setup(64, &ctx)) return 1;
  long fd = open_("/slow", O_RDONLY);
  prep_slow(fd, 3);
  return submit(ctx, 3, many_list) == 3 ? 0 : 2;
}

struct test_case {
  const char* name;
  int (*run)(void);
};

static const struct test_case cases[] = {
    {"ring_header", ring_header},       {"events_with_result_and_data", events_with_result_and_data},
    {"partial_submission", partial_submission}, {"eventfd_notification", eventfd_notification},
    {"time_outs", time_outs},           {"scribbled_head", scribbled_head},
    {"destroy_wakes_waiters", destroy_wakes_waiters},
    {"left_at_exit", left_at_exit},
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (!same(cases[i].name, argv[1])) continue;
    int step = cases[i].run();
    rt_puts(cases[i].name);
    if (step) {
      rt_puts(": FAIL ");
      rt_puti(step);
      rt_nl();
      return 1;
    }
    rt_puts(": ok\n");
    return 0;
  }
  rt_puts("no such case\n");
  return 2;
}
