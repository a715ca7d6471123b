/* System V shared memory between processes, through the ipc system call.
 * argv[1] picks the table: "share" (two processes, attach addresses,
 * detach, removal while attached), "errors" (bad sizes, ids, addresses and
 * records) or "perm" (a child that drops to another uid). Every failed
 * check prints one line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ENOENT 2
#define EACCES 13
#define EFAULT 14
#define EEXIST 17
#define EINVAL 22
#define EIDRM 36
#define BAD_ADDR 0x80000000L
#define SIGSEGV 11

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64 0x100
#define SHM_HUGETLB 0x800
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHM_DEST 0x200
#define SHM_LOCKED 0x400
#define SHMLBA 0x40000
#define PAGE 4096
/* Far from the program, its heap and the mapping area. */
#define FIXED 0x30000000L

enum { SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24 };

static long ipc(long call, long first, long second, long third, long ptr, long fifth) {
  return rt_syscall(SYS_ipc, call, first, second, third, ptr, fifth);
}

static long shmget(long key, long size, long flags) { return ipc(SHMGET, key, size, flags, 0, 0); }
static long shmctl(long id, long cmd, void* buf) { return ipc(SHMCTL, id, cmd, 0, (long)buf, 0); }
static long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, addr, 0); }

/* The attach address, or the error. */
static long shmat(long id, long addr, long flags) {
  unsigned long result = 0;
  long err = ipc(SHMAT, id, flags, (long)&result, addr, 0);
  return err ? err : (long)result;
}

/* shmid64_ds as words: mode at 5, segsz 9, cpid 13, lpid 14, nattch 15. */
static long stat_word(long id, int word) {
  unsigned ds[18];
  long err = shmctl(id, IPC_STAT | IPC_64, ds);
  return err ? err : (long)ds[word];
}
static long nattch(long id) { return stat_word(id, 15); }

static long wait_child(long pid) {
  int status = -1;
  rt_sys3(SYS_wait4, pid, (long)&status, 0);
  return status;
}

static void share_tests(void) {
  /* 5000 bytes: two pages, both shared. */
  long id = shmget(IPC_PRIVATE, 5000, 0600);
  rt_expect(id >= 0, "shmget", id);
  rt_expect_eq("segsz", stat_word(id, 9), 5000);
  rt_expect_eq("cpid", stat_word(id, 13), rt_sys3(SYS_getpid, 0, 0, 0));
  rt_expect_eq("unattached", nattch(id), 0);
  volatile char* p = (volatile char*)shmat(id, 0, 0);
  rt_expect((long)p > 0 && !((long)p & (PAGE - 1)), "attach address", (long)p);
  rt_expect_eq("zero filled", p[0] + p[4999], 0);
  rt_expect_eq("attached once", nattch(id), 1);

  /* A forked child inherits the attach and writes through it; another
   * attaches afresh by id. The parent sees both writes. */
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    p[0] = 'a';
    p[4999] = 'b';
    rt_exit(nattch(id) == 2 ? 0 : 1);
  }
  rt_expect_eq("inherited attach", wait_child(child), 0);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    volatile char* q = (volatile char*)shmat(id, 0, 0);
    if ((long)q < 0) rt_exit(2);
    q[PAGE] = 'c';
    rt_exit(nattch(id) == 3 && shmdt((long)q) == 0 && nattch(id) == 2 ? 0 : 1);
  }
  rt_expect_eq("own attach", wait_child(child), 0);
  rt_expect_eq("written by children", p[0] + p[4999] + p[PAGE], 'a' + 'b' + 'c');
  rt_expect_eq("children's attaches gone", nattch(id), 1);

  /* A write through a read-only attach kills with SIGSEGV. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    volatile char* q = (volatile char*)shmat(id, 0, SHM_RDONLY);
    if ((long)q < 0 || q[0] != 'a') rt_exit(2);
    q[0] = 'x';
    rt_exit(3);
  }
  rt_expect_eq("read-only write", wait_child(child) & 0x7f, SIGSEGV);
  rt_expect_eq("unchanged", p[0], 'a');

  /* Chosen addresses: multiples of SHMLBA only, unless rounded. */
  rt_expect_eq("fixed", shmat(id, FIXED, 0), FIXED);
  rt_expect_eq("overlap", shmat(id, FIXED, 0), -EINVAL);
  rt_expect_eq("same data", ((volatile char*)FIXED)[4999], 'b');
  rt_expect_eq("unaligned", shmat(id, FIXED + SHMLBA + PAGE, 0), -EINVAL);
  rt_expect_eq("rounded", shmat(id, FIXED + SHMLBA + PAGE, SHM_RND), FIXED + SHMLBA);
  rt_expect_eq("remap needs an address", shmat(id, 0, SHM_REMAP), -EINVAL);
  rt_expect_eq("four attaches", nattch(id), 3);
  /* Detach by the start only; after a partial unmap the rest goes too. */
  rt_expect_eq("inside", shmdt(FIXED + PAGE), -EINVAL);
  rt_expect_eq("not page aligned", shmdt(FIXED + 1), -EINVAL);
  rt_expect_eq("munmap first page", rt_sys3(SYS_munmap, FIXED, PAGE, 0), 0);
  rt_expect_eq("detach rest", shmdt(FIXED), 0);
  rt_expect_eq("detached", shmdt(FIXED), -EINVAL);
  rt_expect_eq("rounded detach", shmdt(FIXED + SHMLBA), 0);
  rt_expect_eq("one attach left", nattch(id), 1);
  rt_expect_eq("lpid", stat_word(id, 14), rt_sys3(SYS_getpid, 0, 0, 0));

  /* Removed while attached: hidden from its key, alive until the last
   * detach. */
  long key = 0x5348;
  long keyed = shmget(key, PAGE, IPC_CREAT | 0600);
  char* k = (char*)shmat(keyed, 0, 0);
  k[10] = 'k';
  rt_expect_eq("rmid attached", shmctl(keyed, IPC_RMID, 0), 0);
  rt_expect_eq("marked", stat_word(keyed, 5) & (SHM_DEST | 0777), SHM_DEST | 0600);
  rt_expect_eq("key hidden", stat_word(keyed, 0), IPC_PRIVATE);
  long fresh = shmget(key, PAGE, IPC_CREAT | 0600);
  rt_expect(fresh >= 0 && fresh != keyed, "old key makes a new segment", fresh);
  rt_expect_eq("still usable", k[10], 'k');
  rt_expect_eq("last detach", shmdt((long)k), 0);
  rt_expect_eq("gone", nattch(keyed), -EINVAL);
  shmctl(fresh, IPC_RMID, 0);

  /* The parent's own attach ends at exit and at exec alike (its areas
   * are closed); here by exit of a child that attached and never detached. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    shmat(id, 0, 0);
    rt_exit(0);
  }
  wait_child(child);
  rt_expect_eq("exit detaches", nattch(id), 1);
  rt_expect_eq("rmid", shmctl(id, IPC_RMID, 0), 0);
  rt_expect_eq("alive while attached", p[0], 'a');
  rt_expect_eq("final detach", shmdt((long)p), 0);
  rt_expect_eq("destroyed", nattch(id), -EINVAL);
}

static void errors_tests(void) {
  long key = 0x4552;
  long id = shmget(key, 3 * PAGE, IPC_CREAT | 0600);
  rt_expect(id >= 0, "shmget", id);
  static const struct {
    const char* what;
    long key, size, flags, want;
  } gets[] = {
      {"size 0", IPC_PRIVATE, 0, 0600, -EINVAL},
      {"above shmmax", IPC_PRIVATE, 0x2000001, 0600, -EINVAL},
      {"negative size", IPC_PRIVATE, -1, 0600, -EINVAL},
      {"huge pages", IPC_PRIVATE, PAGE, SHM_HUGETLB | 0600, -EINVAL},
      {"unknown key", 0x4553, PAGE, 0600, -ENOENT},
      {"bigger than existing", 0x4552, 4 * PAGE, 0600, -EINVAL},
      {"exclusive", 0x4552, PAGE, IPC_CREAT | IPC_EXCL | 0600, -EEXIST},
  };
  for (unsigned i = 0; i < sizeof gets / sizeof gets[0]; ++i)
    rt_expect_eq(gets[i].what, shmget(gets[i].key, gets[i].size, gets[i].flags), gets[i].want);
  rt_expect_eq("smaller finds it", shmget(key, 1, 0), id);

  unsigned ds[18];
  rt_expect_eq("attach -1", shmat(-1, 0, 0), -EINVAL);
  rt_expect_eq("empty slot", shmat(id + 1, 0, 0), -EINVAL);
  rt_expect_eq("bad command", shmctl(id, 99, ds), -EINVAL);
  rt_expect_eq("negative id", shmctl(-5, IPC_STAT, ds), -EINVAL);
  rt_expect_eq("stat to bad address", shmctl(id, IPC_STAT | IPC_64, (void*)BAD_ADDR), -EFAULT);
  rt_expect_eq("set from bad address", shmctl(id, IPC_SET | IPC_64, (void*)BAD_ADDR), -EFAULT);
  rt_expect_eq("attach version 1", ipc(SHMAT | (1 << 16), id, 0, (long)ds, 0, 0), -EINVAL);
  rt_expect_eq("result to bad address", ipc(SHMAT, id, 0, BAD_ADDR, 0, 0), -EFAULT);

  /* Old layout: nattch is the 16-bit word at 52. The failed store above
   * still attached. */
  unsigned short old[32];
  rt_expect_eq("old stat", shmctl(id, IPC_STAT, old), 0);
  rt_expect_eq("old segsz", ((unsigned*)old)[7], 3 * PAGE);
  rt_expect_eq("old nattch", old[26], 1);

  /* Information: limits, usage, listing by index. */
  unsigned info[9];
  long max = shmctl(0, IPC_INFO | IPC_64, info);
  rt_expect(max >= id % 32768, "IPC_INFO max index", max);
  rt_expect_eq("shmmax", info[0], 0x2000000);
  rt_expect_eq("shmmin", info[1], 1);
  rt_expect_eq("shmmni", info[2], 4096);
  unsigned usage[6];
  rt_expect(shmctl(0, SHM_INFO, usage) >= 0 && usage[0] >= 1 && usage[1] >= 3, "SHM_INFO", usage[1]);
  rt_expect_eq("SHM_STAT by index", shmctl(id % 32768, SHM_STAT | IPC_64, ds), id);

  /* IPC_SET changes owner bits; locking records the state. */
  shmctl(id, IPC_STAT | IPC_64, ds);
  ds[5] = 0640;
  rt_expect_eq("IPC_SET", shmctl(id, IPC_SET | IPC_64, ds), 0);
  rt_expect_eq("new mode", stat_word(id, 5) & 0777, 0640);
  rt_expect_eq("SHM_LOCK", shmctl(id, SHM_LOCK, 0), 0);
  rt_expect_eq("locked", stat_word(id, 5) & SHM_LOCKED, SHM_LOCKED);
  rt_expect_eq("SHM_UNLOCK", shmctl(id, SHM_UNLOCK, 0), 0);
  rt_expect_eq("unlocked", stat_word(id, 5) & SHM_LOCKED, 0);

  /* A stale id whose slot holds a newer segment. */
  rt_expect_eq("rmid", shmctl(id, IPC_RMID, 0), 0);
  rt_expect_eq("removed but attached", nattch(id), 1);
  rt_expect_eq("removed key gone", shmget(key, 1, 0), -ENOENT);
  long sole = shmget(IPC_PRIVATE, 1, 0600);
  long stale = sole + 32768;
  rt_expect_eq("newer sequence", shmat(stale, 0, 0), -EIDRM);
  rt_expect_eq("stat stale", shmctl(stale, IPC_STAT, ds), -EIDRM);
  shmctl(sole, IPC_RMID, 0);
}

/* A segment made by root with mode 0600, then tried by uid 1000. */
static void perm_tests(void) {
  long id = shmget(0x5045, PAGE, IPC_CREAT | 0600);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setuid, 1000, 0, 0);
    unsigned ds[18];
    int bad = 0;
    bad += shmat(id, 0, 0) != -EACCES;
    bad += shmat(id, 0, SHM_RDONLY) != -EACCES;
    bad += shmget(0x5045, PAGE, 0600) != -EACCES;
    bad += shmctl(id, IPC_STAT, ds) != -EACCES;
    bad += shmctl(id, IPC_RMID, 0) != -EPERM;
    bad += shmctl(id, IPC_SET | IPC_64, ds) != -EPERM;
    bad += shmctl(id, SHM_LOCK, 0) != -EPERM;
    rt_exit(bad);
  }
  rt_expect_eq("another uid refused", wait_child(child), 0);
  /* Locking charges the owner's locked-memory limit: a segment larger than
     the limit stays unlocked, one within it locks. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setuid, 1000, 0, 0);
    unsigned limit[2] = {2 * PAGE, 2 * PAGE};
    if (rt_syscall(SYS_setrlimit, 9 /* RLIMIT_MEMLOCK */, (long)limit, 0, 0, 0, 0)) rt_exit(16);
    long big = shmget(IPC_PRIVATE, 4 * PAGE, 0600);
    long small = shmget(IPC_PRIVATE, PAGE, 0600);
    int bad = (shmctl(big, SHM_LOCK, 0) != -12 /* ENOMEM */) * 1;
    bad += (stat_word(big, 5) & SHM_LOCKED) ? 2 : 0;
    bad += (shmctl(small, SHM_LOCK, 0) != 0) * 4;
    bad += (shmctl(small, SHM_UNLOCK, 0) != 0) * 8;
    shmctl(big, IPC_RMID, 0);
    shmctl(small, IPC_RMID, 0);
    rt_exit(bad);
  }
  rt_expect_eq("locking within the memlock limit", wait_child(child), 0);
  /* Read permission for others: a read-only attach, not a writable one. */
  unsigned ds[18];
  shmctl(id, IPC_STAT | IPC_64, ds);
  ds[5] = 0644;  /* the child keeps group 0 */
  rt_expect_eq("IPC_SET", shmctl(id, IPC_SET | IPC_64, ds), 0);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setuid, 1000, 0, 0);
    rt_exit((shmat(id, 0, SHM_RDONLY) > 0 ? 0 : 1) + (shmat(id, 0, 0) == -EACCES ? 0 : 2));
  }
  rt_expect_eq("others may read now", wait_child(child), 0);
  shmctl(id, IPC_RMID, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_streq(argv[1], "share")) share_tests();
  else if (rt_streq(argv[1], "errors")) errors_tests();
  else if (rt_streq(argv[1], "perm")) perm_tests();
  else return 100;
  return rt_failures;
}
