/* cacheflush, setns and finit_module as a program sees them. argv[1]
 * picks the table: "cacheflush", "setns" (descriptor 3 holds a mount
 * namespace file, whose root has a directory /marker) or "finit" (the
 * files good.ko, stale.ko, short.ko and empty.ko are modules and broken
 * ones). Every failed check prints one line; the exit status is the
 * number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ENOENT 2
#define ENOEXEC 8
#define EBADF 9
#define EFAULT 14
#define EINVAL 22
#define O_DIRECTORY 0x10000
#define CLONE_NEWNS 0x00020000
#define CLONE_NEWUTS 0x04000000

static void drop_capability(int cap) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  rt_sys3(SYS_capget, (long)header, (long)data, 0);
  data[3 * (cap / 32)] &= ~(1u << (cap % 32));
  rt_expect(rt_sys3(SYS_capset, (long)header, (long)data, 0) == 0, "capset", cap);
}

/* Code written at run time: addiu v0, zero, value; jr ra; nop. */
static void write_code(unsigned* at, unsigned value) {
  at[0] = 0x24020000u | value;
  at[1] = 0x03e00008u;
  at[2] = 0;
}

static void cache_flushes(void) {
  unsigned* page =
      (unsigned*)rt_syscall(SYS_mips_mmap, 0, 8192, 7 /* rwx */, 0x802 /* private, anonymous */, -1, 0);
  rt_expect((long)page > 0, "mmap", (long)page);
  typedef int (*fn)(void);
  write_code(page, 42);
  rt_expect(rt_sys3(SYS_cacheflush, (long)page, 12, 3) == 0, "cacheflush both caches", 0);
  rt_expect(((fn)page)() == 42, "run written code", 0);
  write_code(page, 43);
  rt_expect(rt_sys3(SYS_cacheflush, (long)page, 12, 1) == 0, "cacheflush instruction cache", 0);
  rt_expect(((fn)page)() == 43, "run rewritten code", 0);

  static const struct {
    int in_page; /* addr is an offset into the mapping */
    long addr, bytes, cache, result;
  } table[] = {
      {0, 0, 0, 3, 0},                     /* nothing to do */
      {0, 0x7ffff000, 0x2000, 3, -EFAULT}, /* runs into kernel space */
      {0, 0x1000, 0x80000000, 3, -EFAULT}, /* a length past user space */
      {0, 0x80000000, 4, 3, -EFAULT},
      {1, 0, 4096, 2, 0},                  /* the page written above */
      {1, 4096, 4096, 2, -EFAULT},         /* never touched: no page yet */
  };
  for (unsigned i = 0; i < sizeof table / sizeof table[0]; ++i) {
    long addr = table[i].addr + (table[i].in_page ? (long)page : 0);
    rt_expect(rt_sys3(SYS_cacheflush, addr, table[i].bytes, table[i].cache) == table[i].result, "cacheflush", (long)i);
  }
}

static void namespaces(void) {
  rt_expect(rt_sys3(SYS_open, (long)"/marker", O_DIRECTORY, 0) == -ENOENT, "not yet in the namespace", 0);
  rt_expect(rt_sys3(SYS_setns, 99, 0, 0) == -EBADF, "setns without a descriptor", 0);
  rt_expect(rt_sys3(SYS_setns, 1, 0, 0) == -EINVAL, "setns on a plain file", 0);
  rt_expect(rt_sys3(SYS_setns, 3, CLONE_NEWUTS, 0) == -EINVAL, "setns of the wrong kind", 0);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    drop_capability(21 /* CAP_SYS_ADMIN */);
    rt_exit(rt_sys3(SYS_setns, 3, 0, 0) == -EPERM ? 0 : 1);
  }
  int status = -1;
  rt_sys3(SYS_wait4, child, (long)&status, 0);
  rt_expect(status == 0, "setns needs the right", status);
  rt_expect(rt_sys3(SYS_setns, 3, CLONE_NEWNS, 0) == 0, "setns", 0);
  long fd = rt_sys3(SYS_open, (long)"/marker", O_DIRECTORY, 0);
  rt_expect(fd >= 0, "the namespace's root is the new root", fd);
  rt_expect(rt_sys3(SYS_setns, 3, 0, 0) == 0, "setns of any kind", 0);
  /* Only mount namespaces can be new ones; a copy shows the same tree. */
  rt_expect(rt_sys3(SYS_unshare, CLONE_NEWUTS, 0, 0) == -EINVAL, "unshare of a single namespace", 0);
  rt_expect(rt_sys3(SYS_unshare, CLONE_NEWNS, 0, 0) == 0, "unshare", 0);
  rt_expect(rt_sys3(SYS_open, (long)"/marker", O_DIRECTORY, 0) >= 0, "the copy holds the tree", 0);
}

static long open_module(const char* name) {
  long fd = rt_sys3(SYS_open, (long)name, 0, 0);
  rt_expect(fd >= 0, name, fd);
  return fd;
}

static void modules(void) {
  static const struct {
    const char* file;
    long flags;
    long result;
  } table[] = {
      {"/good.ko", 4, -EINVAL},       /* an unknown flag */
      {"/empty.ko", 0, -EINVAL},      /* nothing to load */
      {"/short.ko", 0, -ENOEXEC},     /* shorter than an ELF header */
      {"/stale.ko", 0, -ENOEXEC},     /* another kernel's version magic */
      {"/stale.ko", 2, 0},            /* ... which the flag ignores */
  };
  for (unsigned i = 0; i < sizeof table / sizeof table[0]; ++i) {
    long fd = open_module(table[i].file);
    rt_expect(rt_sys3(SYS_finit_module, fd, (long)"", table[i].flags) == table[i].result, "finit_module", (long)i);
    rt_sys3(SYS_close, fd, 0, 0);
  }
  rt_expect(rt_sys3(SYS_finit_module, 99, (long)"", 0) == -ENOEXEC, "finit_module without a descriptor", 0);
  drop_capability(16 /* CAP_SYS_MODULE */);
  long fd = open_module("/good.ko");
  rt_expect(rt_sys3(SYS_finit_module, fd, (long)"", 0) == -EPERM, "finit_module needs the right", 0);
}

/* Thread-id words of clone: the parent's and the child's stores, and the
 * child's word cleared at its exit while the parent still uses the
 * address space. The child runs vfork-style on this stack, so it only
 * reads and exits. */
static volatile long parent_tid_word, child_tid_word;

static __attribute__((noinline)) void thread_ids(void) {
  const long flags = 0x100 /* CLONE_VM */ | 0x4000 /* CLONE_VFORK */ | 0x100000 /* CLONE_PARENT_SETTID */ |
                     0x200000 /* CLONE_CHILD_CLEARTID */ | 0x1000000 /* CLONE_CHILD_SETTID */ | 18 /* SIGCHLD */;
  parent_tid_word = child_tid_word = -1;
  long pid = rt_syscall(SYS_clone, flags, 0, (long)&parent_tid_word, 0, (long)&child_tid_word, 0);
  if (pid == 0) {
    /* Sharing the address space cannot be undone. */
    long bad = (child_tid_word != rt_syscall(SYS_gettid, 0, 0, 0, 0, 0, 0)) |
               (rt_syscall(SYS_unshare, 0x100 /* CLONE_VM */, 0, 0, 0, 0, 0) != -EINVAL) << 1;
    rt_syscall(SYS_exit, bad, 0, 0, 0, 0, 0);
  }
  rt_expect(pid > 0, "clone", pid);
  rt_expect_eq("parent's word holds the child's id", parent_tid_word, pid);
  rt_expect_eq("child's word cleared at its exit", child_tid_word, 0);
  int status = -1;
  rt_expect_eq("wait4", rt_syscall(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("child found its id in its word and could not unshare", status, 0);
  rt_expect_eq("a lone process unshares its address space", rt_sys3(SYS_unshare, 0x100, 0, 0), 0);
}

/* A descriptor table shared through clone: closing in the child reaches
 * the parent, unless the child unshared the table first. */
static void shared_descriptors(void) {
  for (int unshare_first = 0; unshare_first < 2; ++unshare_first) {
    int fds[2];
    rt_expect_eq("pipe", rt_pipe(fds), 0);
    long pid = rt_syscall(SYS_clone, 0x400 /* CLONE_FILES */ | 18 /* SIGCHLD */, 0, 0, 0, 0, 0);
    if (pid == 0) {
      long r = unshare_first ? rt_sys3(SYS_unshare, 0x400, 0, 0) : 0;
      rt_sys3(SYS_close, fds[0], 0, 0);
      rt_syscall(SYS_exit, r == 0 ? 0 : 1, 0, 0, 0, 0, 0);
    }
    int status = -1;
    rt_expect_eq("wait4", rt_syscall(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
    rt_expect_eq("unshare of the descriptor table", status, 0);
    long still_open = rt_sys3(SYS_fcntl, fds[0], 1 /* F_GETFD */, 0);
    if (unshare_first) rt_expect_eq("the parent's descriptor stays open", still_open, 0);
    else rt_expect_eq("the shared close reached the parent", still_open, -EBADF);
    rt_sys3(SYS_close, fds[0], 0, 0);
    rt_sys3(SYS_close, fds[1], 0, 0);
  }
  /* The reaped children's peak resident size reached their parent. */
  long usage[18] = {0};
  rt_expect_eq("getrusage", rt_sys3(SYS_getrusage, -1 /* RUSAGE_CHILDREN */, (long)usage, 0), 0);
  rt_expect(usage[4] > 0, "children's maxrss", usage[4]);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  const char* mode = argc > 1 ? argv[1] : "";
  if (!memcmp(mode, "cacheflush", 11)) cache_flushes();
  else if (!memcmp(mode, "setns", 6)) namespaces();
  else if (!memcmp(mode, "finit", 6)) modules();
  else if (!memcmp(mode, "clone", 6)) {
    thread_ids();
    shared_descriptors();
  }
  else rt_expect(0, "unknown mode", argc);
  return rt_failures;
}
