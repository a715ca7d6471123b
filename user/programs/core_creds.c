/* Identity, group and capability calls as a program sees them. argv[1]
 * picks the table: "ids" (run with ids of -1, which read back as the
 * overflow ids), "groups" or "caps" (both run as root). Every failed check
 * prints one line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ESRCH 3
#define EFAULT 14
#define EINVAL 22
#define BAD_ADDR 0x80000000L

static void ids(void) {
  static const struct {
    long nr;
    long expected;
  } simple[] = {{SYS_getuid, 65534}, {SYS_geteuid, 1000}, {SYS_getgid, 65534}, {SYS_getegid, 2000}};
  for (unsigned i = 0; i < sizeof simple / sizeof simple[0]; ++i)
    rt_expect(rt_sys3(simple[i].nr, 0, 0, 0) == simple[i].expected, "id", rt_sys3(simple[i].nr, 0, 0, 0));

  static const struct {
    long nr;
    unsigned expected[3];
  } triples[] = {{SYS_getresuid, {65534, 1000, 1000}}, {SYS_getresgid, {65534, 2000, 2000}}};  /* exec saved the effective ids */
  for (unsigned i = 0; i < 2; ++i) {
    unsigned got[3] = {1, 1, 1};
    rt_expect(rt_sys3(triples[i].nr, (long)&got[0], (long)&got[1], (long)&got[2]) == 0, "getres", (long)i);
    for (int k = 0; k < 3; ++k) rt_expect(got[k] == triples[i].expected[k], "getres id", got[k]);
    /* A faulting pointer stops the stores: the first stays done. */
    unsigned r = 7, s = 7;
    rt_expect(rt_sys3(triples[i].nr, (long)&r, BAD_ADDR, (long)&s) == -EFAULT, "getres fault", (long)i);
    rt_expect(r == triples[i].expected[0] && s == 7, "stores before the fault only", s);
  }

  long pid = rt_sys3(SYS_getpid, 0, 0, 0);
  rt_expect(pid > 0 && rt_sys3(SYS_gettid, 0, 0, 0) == pid, "a lone thread's id is its process id", pid);
  static unsigned tid_word;
  rt_expect(rt_sys3(SYS_set_tid_address, (long)&tid_word, 0, 0) == pid, "set_tid_address answers the thread id", pid);
  long parent = rt_sys3(SYS_getppid, 0, 0, 0);
  rt_expect(parent > 0 && parent != pid, "parent", parent);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    long me = rt_sys3(SYS_getpid, 0, 0, 0);
    rt_exit(rt_sys3(SYS_getppid, 0, 0, 0) == pid && me != pid && rt_sys3(SYS_gettid, 0, 0, 0) == me ? 0 : 1);
  }
  int status = -1;
  rt_sys3(SYS_wait4, child, (long)&status, 0);
  rt_expect(status == 0, "the child sees its parent", status);
}

/* Clears capability cap from the effective set. */
static void drop_capability(int cap) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  rt_sys3(SYS_capget, (long)header, (long)data, 0);
  data[3 * (cap / 32)] &= ~(1u << (cap % 32));
  rt_expect(rt_sys3(SYS_capset, (long)header, (long)data, 0) == 0, "capset", cap);
}

static unsigned list[65537];

static void groups(void) {
  unsigned three[3] = {30, 10, 0xfffffff0u}, out[40];
  rt_expect(rt_sys3(SYS_setgroups, 3, (long)three, 0) == 0, "setgroups", 0);
  rt_expect(rt_sys3(SYS_getgroups, 0, 0, 0) == 3, "count", 0);
  rt_expect(rt_sys3(SYS_getgroups, 2, (long)out, 0) == -EINVAL, "too small a buffer", 0);
  rt_expect(rt_sys3(SYS_getgroups, -1, (long)out, 0) == -EINVAL, "negative size", 0);
  rt_expect(rt_sys3(SYS_getgroups, 3, (long)out, 0) == 3, "getgroups", 0);
  rt_expect(out[0] == 10 && out[1] == 30 && out[2] == 0xfffffff0u, "sorted unsigned", out[0]);
  rt_expect(rt_sys3(SYS_getgroups, 3, BAD_ADDR, 0) == -EFAULT, "getgroups fault", 0);

  /* More than the inline block: still sorted. */
  for (unsigned i = 0; i < 33; ++i) list[i] = 1000 - i;
  rt_expect(rt_sys3(SYS_setgroups, 33, (long)list, 0) == 0, "33 groups", 0);
  rt_expect(rt_sys3(SYS_getgroups, 40, (long)out, 0) == 33, "33 back", 0);
  int sorted = 1;
  for (int i = 1; i < 33; ++i) sorted &= out[i - 1] < out[i];
  rt_expect(sorted && out[0] == 968, "33 sorted", out[0]);

  static const struct {
    long size;
    long addr;
    long result;
  } refused[] = {
      {65537, (long)list, -EINVAL},
      {-1, (long)list, -EINVAL},
      {2, BAD_ADDR, -EFAULT},
  };
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i)
    rt_expect(rt_sys3(SYS_setgroups, refused[i].size, refused[i].addr, 0) == refused[i].result, "setgroups refused",
              (long)i);
  unsigned invalid[2] = {5, 0xffffffffu};
  rt_expect(rt_sys3(SYS_setgroups, 2, (long)invalid, 0) == -EINVAL, "gid -1", 0);
  for (unsigned i = 0; i < 65536; ++i) list[i] = i;
  rt_expect(rt_sys3(SYS_setgroups, 65536, (long)list, 0) == 0, "the most groups", 0);
  rt_expect(rt_sys3(SYS_getgroups, 0, 0, 0) == 65536, "the most groups back", 0);
  drop_capability(6 /* CAP_SETGID */);
  rt_expect(rt_sys3(SYS_setgroups, 1, (long)three, 0) == -EPERM, "setgroups needs the right", 0);
  rt_expect(rt_sys3(SYS_getgroups, 0, 0, 0) == 65536, "unchanged", 0);
}

static void caps(void) {
  unsigned h[2], d[6];
  static const struct {
    unsigned version;
    int with_data;
    long result;
    int words; /* records written */
  } gets[] = {
      {0, 0, 0, 0},             /* only asks for the preferred version */
      {0, 1, -EINVAL, 0},
      {0x19980330, 1, 0, 1},
      {0x20071026, 1, 0, 2},
      {0x20080522, 1, 0, 2},
  };
  for (unsigned i = 0; i < sizeof gets / sizeof gets[0]; ++i) {
    h[0] = gets[i].version;
    h[1] = 0;
    memset(d, 0x5a, sizeof d);
    long r = rt_sys3(SYS_capget, (long)h, gets[i].with_data ? (long)d : 0, 0);
    rt_expect(r == gets[i].result, "capget result", (long)i);
    if (gets[i].version == 0) rt_expect(h[0] == 0x20080522, "preferred version written back", h[0]);
    for (int w = 0; w < 2; ++w) {
      int written = w < gets[i].words;
      rt_expect(written ? d[3 * w] == ~0u && d[3 * w + 1] == ~0u && d[3 * w + 2] == 0 : d[3 * w] == 0x5a5a5a5a,
                "capget records", (long)(i * 10 + w));
    }
  }
  static const struct {
    long pid;
    long result;
  } pids[] = {{-1, -EINVAL}, {99999, -ESRCH}};
  for (unsigned i = 0; i < 2; ++i) {
    h[0] = 0x20080522;
    h[1] = (unsigned)pids[i].pid;
    rt_expect(rt_sys3(SYS_capget, (long)h, (long)d, 0) == pids[i].result, "capget pid", pids[i].pid);
  }
  h[0] = 0x20080522;
  h[1] = (unsigned)rt_sys3(SYS_getpid, 0, 0, 0);
  rt_expect(rt_sys3(SYS_capget, (long)h, (long)d, 0) == 0, "capget own pid", 0);
  rt_expect(rt_sys3(SYS_capget, BAD_ADDR, (long)d, 0) == -EFAULT, "capget header fault", 0);
  h[1] = 0;
  rt_expect(rt_sys3(SYS_capget, (long)h, BAD_ADDR, 0) == -EFAULT, "capget data fault", 0);

  /* Only one's own sets can be changed; version 1 clears the upper word. */
  h[1] = (unsigned)rt_sys3(SYS_getppid, 0, 0, 0);
  rt_expect(rt_sys3(SYS_capset, (long)h, (long)d, 0) == -EPERM, "capset of another", 0);
  h[0] = 0x19980330;
  h[1] = 0;
  unsigned one[3] = {0x20, 0x20, 0};
  rt_expect(rt_sys3(SYS_capset, (long)h, (long)one, 0) == 0, "capset version 1", 0);
  h[0] = 0x20080522;
  rt_sys3(SYS_capget, (long)h, (long)d, 0);
  rt_expect(d[0] == 0x20 && d[1] == 0x20 && d[3] == 0 && d[4] == 0, "upper capabilities cleared", d[4]);
  unsigned grow[6] = {0x20, 0x60, 0, 0, 0, 0};
  rt_expect(rt_sys3(SYS_capset, (long)h, (long)grow, 0) == -EPERM, "permitted cannot grow", 0);
  h[0] = 1;
  rt_expect(rt_sys3(SYS_capset, (long)h, (long)grow, 0) == -EINVAL && h[0] == 0x20080522, "capset bad version", h[0]);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  const char* mode = argc > 1 ? argv[1] : "";
  if (!memcmp(mode, "ids", 4)) ids();
  else if (!memcmp(mode, "groups", 7)) groups();
  else if (!memcmp(mode, "caps", 5)) caps();
  else rt_expect(0, "unknown mode", argc);
  return rt_failures;
}
