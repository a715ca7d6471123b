/* System V message queues and semaphores between processes, through the
 * ipc system call. argv[1] picks the table: "msg", "sem" or "perm" (a
 * child that drops to another uid). Every failed check prints one line;
 * the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ENOENT 2
#define EAGAIN 11
#define EACCES 13
#define EFAULT 14
#define EEXIST 17
#define EINVAL 22
#define EFBIG 27
#define ERANGE 34
#define ENOMSG 35
#define EIDRM 36
#define E2BIG 7
#define ENOSYS 89
#define BAD_ADDR 0x80000000L

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_64 0x100
#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define SEM_UNDO 0x1000
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17

enum { SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4, MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14 };

static long ipc(long call, long first, long second, long third, long ptr, long fifth) {
  return rt_syscall(SYS_ipc, call, first, second, third, ptr, fifth);
}

struct msgbuf {
  long type;
  char text[64];
};

static long msgsnd(long id, long type, const char* text, long len, long flags) {
  struct msgbuf m;
  m.type = type;
  memcpy(m.text, text, (unsigned)len);
  return ipc(MSGSND, id, len, flags, (long)&m, 0);
}

/* Version 1 of the receive call: buffer and type as plain arguments. */
static long msgrcv(long id, struct msgbuf* m, long size, long type, long flags) {
  return ipc(MSGRCV | (1 << 16), id, size, flags, (long)m, type);
}

static void nap(void) {
  long t[2] = {0, 20000000};
  rt_sys3(SYS_nanosleep, (long)t, 0, 0);
}

static long wait_child(long pid) {
  int status = -1;
  rt_sys3(SYS_wait4, pid, (long)&status, 0);
  return status;
}

struct sembuf {
  unsigned short num;
  short op;
  short flg;
};

static long semop(long id, struct sembuf* ops, long n) { return ipc(SEMOP, id, n, 0, (long)ops, 0); }
static long semctl(long id, long num, long cmd, long arg) { return ipc(SEMCTL, id, num, cmd, (long)&arg, 0); }
static long semval(long id, long num) { return semctl(id, num, GETVAL, 0); }

/* A one-semaphore set a child raises once it is about to block. */
static long ready_set(void) { return ipc(SEMGET, IPC_PRIVATE, 1, 0600, 0, 0); }
static void signal_ready(long ready) {
  struct sembuf up = {0, 1, 0};
  semop(ready, &up, 1);
}
static void await_ready(long ready) {
  struct sembuf down = {0, -1, 0};
  semop(ready, &down, 1);
  nap();
}

static void msg_tests(void) {
  long id = ipc(MSGGET, 0x5157, IPC_CREAT | 0600, 0, 0, 0);
  rt_expect(id >= 0, "msgget create", id);
  rt_expect_eq("msgget finds the key", ipc(MSGGET, 0x5157, 0, 0, 0, 0), id);
  rt_expect_eq("msgget exclusive", ipc(MSGGET, 0x5157, IPC_CREAT | IPC_EXCL | 0600, 0, 0, 0), -EEXIST);
  rt_expect_eq("msgget unknown key", ipc(MSGGET, 0x5158, 0600, 0, 0, 0), -ENOENT);
  long priv = ipc(MSGGET, IPC_PRIVATE, 0600, 0, 0, 0);
  rt_expect(priv >= 0 && priv != id, "private keys never find", priv);

  /* Ids are sequence * 32768 + index: the slot of a removed queue comes
   * back with the next sequence, and the old id is then stale. */
  rt_expect_eq("rmid", ipc(MSGCTL, priv, IPC_RMID, 0, 0, 0), 0);
  long again = ipc(MSGGET, IPC_PRIVATE, 0600, 0, 0, 0);
  rt_expect_eq("same slot, next sequence", again, priv + 32768);
  rt_expect_eq("stale id", msgsnd(priv, 1, "x", 1, 0), -EIDRM);
  ipc(MSGCTL, again, IPC_RMID, 0, 0, 0);
  rt_expect_eq("empty slot", msgsnd(again, 1, "x", 1, 0), -EINVAL);

  /* Selection by type. */
  static const struct {
    long type;
    const char* text;
  } sent[] = {{7, "seven"}, {3, "three-a"}, {5, "five"}, {3, "three-b"}};
  for (unsigned i = 0; i < 4; ++i)
    rt_expect_eq("send", msgsnd(id, sent[i].type, sent[i].text, (long)strlen(sent[i].text), 0), 0);
  static const struct {
    long type, flags, want_type;
    const char* want;
  } received[] = {{-5, 0, 3, "three-a"}, {3, MSG_EXCEPT, 7, "seven"}, {0, 0, 5, "five"}, {3, 0, 3, "three-b"}};
  for (unsigned i = 0; i < 4; ++i) {
    struct msgbuf m;
    memset(&m, 0, sizeof m);
    long n = msgrcv(id, &m, sizeof m.text, received[i].type, received[i].flags | IPC_NOWAIT);
    rt_expect_eq("receive size", n, (long)strlen(received[i].want));
    rt_expect_eq("receive type", m.type, received[i].want_type);
    rt_expect(memcmp(m.text, received[i].want, strlen(received[i].want)) == 0, "receive text", (long)i);
  }
  struct msgbuf m;
  rt_expect_eq("nothing left", msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT), -ENOMSG);

  /* Too long for the buffer: refused and kept, or cut with MSG_NOERROR. */
  msgsnd(id, 9, "0123456789", 10, 0);
  rt_expect_eq("E2BIG", msgrcv(id, &m, 4, 0, IPC_NOWAIT), -E2BIG);
  memset(&m, 0, sizeof m);
  rt_expect_eq("MSG_NOERROR truncates", msgrcv(id, &m, 4, 0, IPC_NOWAIT | MSG_NOERROR), 4);
  rt_expect(memcmp(m.text, "0123", 4) == 0 && m.text[4] == 0, "truncated text", m.text[4]);
  rt_expect_eq("the rest is dropped", msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT), -ENOMSG);

  /* The old receive layout passes buffer and type through a record. */
  msgsnd(id, 4, "kludge", 6, 0);
  struct {
    long msgp, type;
  } kludge = {(long)&m, 4};
  rt_expect_eq("old receive", ipc(MSGRCV, id, sizeof m.text, IPC_NOWAIT, (long)&kludge, 0), 6);
  rt_expect_eq("old receive null record", ipc(MSGRCV, id, 8, 0, 0, 0), -EINVAL);

  /* Hostile arguments. */
  static const struct {
    long type, len, ptr, want;
  } bad_sends[] = {{0, 1, 0, -EINVAL}, {1, -1, 0, -EINVAL}, {1, 8193, 0, -EINVAL}, {1, 1, BAD_ADDR, -EFAULT}};
  for (unsigned i = 0; i < 4; ++i) {
    struct msgbuf b = {bad_sends[i].type, "x"};
    long ptr = bad_sends[i].ptr ? bad_sends[i].ptr : (long)&b;
    rt_expect_eq("bad send", ipc(MSGSND, id, bad_sends[i].len, 0, ptr, 0), bad_sends[i].want);
  }
  rt_expect_eq("negative id", msgsnd(-1, 1, "x", 1, 0), -EINVAL);
  rt_expect_eq("unknown ipc call", ipc(99, 0, 0, 0, 0, 0), -ENOSYS);
  msgsnd(id, 1, "lost", 4, 0);
  rt_expect_eq("fault on delivery", msgrcv(id, (struct msgbuf*)BAD_ADDR, 8, 0, IPC_NOWAIT), -EFAULT);

  /* A full queue refuses with IPC_NOWAIT. */
  static char big[8192 + 4];
  *(long*)big = 1;
  rt_expect_eq("fill 1", ipc(MSGSND, id, 8192, 0, (long)big, 0), 0);
  rt_expect_eq("fill 2", ipc(MSGSND, id, 8192, 0, (long)big, 0), 0);
  rt_expect_eq("full", ipc(MSGSND, id, 1, IPC_NOWAIT, (long)big, 0), -EAGAIN);

  /* The status record in both layouts. */
  unsigned ds64[22];
  rt_expect_eq("IPC_STAT 64", ipc(MSGCTL, id, IPC_STAT | IPC_64, 0, (long)ds64, 0), 0);
  rt_expect_eq("64 cbytes", ds64[15], 16384);
  rt_expect_eq("64 qnum", ds64[16], 2);
  rt_expect_eq("64 qbytes", ds64[17], 16384);
  rt_expect_eq("64 key", ds64[0], 0x5157);
  rt_expect_eq("64 mode", ds64[5], 0600);
  unsigned ds[18];
  rt_expect_eq("IPC_STAT old", ipc(MSGCTL, id, IPC_STAT, 0, (long)ds, 0), 0);
  rt_expect_eq("old cbytes", ds[12], 16384);
  rt_expect_eq("old qnum 16-bit", ((unsigned short*)ds)[29], 2);
  rt_expect_eq("old lspid", ds[16], rt_sys3(SYS_getpid, 0, 0, 0));
  rt_expect_eq("IPC_STAT null", ipc(MSGCTL, id, IPC_STAT, 0, 0, 0), -EFAULT);
  /* Empty the queue again. */
  while (msgrcv(id, (struct msgbuf*)big, 8192, 0, IPC_NOWAIT) >= 0) {
  }

  /* A blocked receiver is woken by a send, and by removal. */
  long ready = ready_set();
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    struct msgbuf c;
    signal_ready(ready);
    long n = msgrcv(id, &c, sizeof c.text, 6, 0);
    int bad = n != 5 || c.type != 6 || memcmp(c.text, "hello", 5) != 0;
    signal_ready(ready);
    n = msgrcv(id, &c, sizeof c.text, 8, 0);
    rt_exit(bad * 2 + (n != -EIDRM));
  }
  await_ready(ready);
  msgsnd(id, 2, "other", 5, 0);
  msgsnd(id, 6, "hello", 5, 0);
  await_ready(ready);
  msgrcv(id, &m, sizeof m.text, 2, IPC_NOWAIT);
  rt_expect_eq("rmid wakes", ipc(MSGCTL, id, IPC_RMID, 0, 0, 0), 0);
  rt_expect_eq("receiver woken by send and removal", wait_child(child), 0);
  semctl(ready, 0, IPC_RMID, 0);
}

static void sem_tests(void) {
  rt_expect_eq("nsems 0", ipc(SEMGET, IPC_PRIVATE, 0, 0600, 0, 0), -EINVAL);
  rt_expect_eq("nsems above semmsl", ipc(SEMGET, IPC_PRIVATE, 251, 0600, 0, 0), -EINVAL);
  long id = ipc(SEMGET, 0x5153, 2, IPC_CREAT | 0600, 0, 0);
  rt_expect(id >= 0, "semget", id);
  rt_expect_eq("an existing set with fewer semaphores", ipc(SEMGET, 0x5153, 3, 0, 0, 0), -EINVAL);
  rt_expect_eq("fewer is fine", ipc(SEMGET, 0x5153, 1, 0, 0, 0), id);

  /* All or nothing: sem 0 stays 0 when sem 1 cannot go down by 2. */
  rt_expect_eq("setval", semctl(id, 1, SETVAL, 1), 0);
  struct sembuf both[2] = {{0, 1, 0}, {1, -2, IPC_NOWAIT}};
  rt_expect_eq("would block", semop(id, both, 2), -EAGAIN);
  rt_expect_eq("nothing applied", semval(id, 0), 0);
  rt_expect_eq("setval 32768", semctl(id, 0, SETVAL, 32768), -ERANGE);
  unsigned short vals[2] = {5, 32768};
  rt_expect_eq("setall out of range", semctl(id, 0, SETALL, (long)vals), -ERANGE);
  rt_expect_eq("setall changed nothing", semval(id, 0) * 10 + semval(id, 1), 1);
  vals[1] = 7;
  rt_expect_eq("setall", semctl(id, 0, SETALL, (long)vals), 0);
  unsigned short got[2] = {0, 0};
  rt_expect_eq("getall", semctl(id, 0, GETALL, (long)got), 0);
  rt_expect(got[0] == 5 && got[1] == 7, "getall values", got[0] * 100 + got[1]);
  struct sembuf up = {0, 32767, 0};
  rt_expect_eq("above 32767", semop(id, &up, 1), -ERANGE);
  struct sembuf high = {2, 1, 0};
  rt_expect_eq("number above nsems", semop(id, &high, 1), -EFBIG);
  rt_expect_eq("no operations", semop(id, both, 0), -EINVAL);
  rt_expect_eq("too many operations", semop(id, both, 33), -E2BIG);
  rt_expect_eq("bad pointer", semop(id, (struct sembuf*)BAD_ADDR, 1), -EFAULT);
  rt_expect_eq("semctl null argument", ipc(SEMCTL, id, 0, GETVAL, 0, 0), -EINVAL);
  rt_expect_eq("semnum out of range", semctl(id, 2, GETVAL, 0), -EINVAL);

  /* A timed wait runs out; a bad timeout is refused. */
  semctl(id, 0, SETVAL, 0);
  struct sembuf down = {0, -1, 0};
  long ts[2] = {0, 30000000};
  rt_expect_eq("semtimedop times out", ipc(SEMTIMEDOP, id, 1, 0, (long)&down, (long)ts), -EAGAIN);
  long bad_ts[2] = {0, 1000000000};
  rt_expect_eq("bad timeout", ipc(SEMTIMEDOP, id, 1, 0, (long)&down, (long)bad_ts), -EINVAL);

  /* Sleepers counted, then woken: one decrementer, one zero-waiter. */
  semctl(id, 1, SETVAL, 1);
  long ready = ready_set();
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    signal_ready(ready);
    struct sembuf take[2] = {{0, -1, 0}, {0, -1, 0}};
    rt_exit(semop(id, take, 2) == 0 ? 0 : 1);
  }
  long waiter = rt_sys3(SYS_fork, 0, 0, 0);
  if (waiter == 0) {
    signal_ready(ready);
    struct sembuf zero = {1, 0, 0};
    rt_exit(semop(id, &zero, 1) == 0 ? 0 : 1);
  }
  await_ready(ready);
  await_ready(ready);
  rt_expect_eq("GETNCNT counts each operation", semctl(id, 0, GETNCNT, 0), 2);
  rt_expect_eq("GETZCNT", semctl(id, 1, GETZCNT, 0), 1);
  struct sembuf give[2] = {{0, 2, 0}, {1, -1, 0}};
  rt_expect_eq("wake both", semop(id, give, 2), 0);
  rt_expect_eq("decrementer woken", wait_child(child), 0);
  rt_expect_eq("zero-waiter woken", wait_child(waiter), 0);
  rt_expect_eq("both took", semval(id, 0), 0);

  /* SEM_UNDO is reversed at exit, clamped at 0. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    struct sembuf add = {0, 5, SEM_UNDO};
    rt_exit(semop(id, &add, 1) == 0 ? 0 : 1);
  }
  rt_expect_eq("undo child", wait_child(child), 0);
  rt_expect_eq("undone at exit", semval(id, 0), 0);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    struct sembuf add = {0, 2, SEM_UNDO};
    semop(id, &add, 1);
    signal_ready(ready);
    struct sembuf wait_zero = {0, 0, 0};
    rt_exit(semop(id, &wait_zero, 1) == 0 ? 0 : 1);
  }
  await_ready(ready);
  struct sembuf take2 = {0, -2, 0};
  semop(id, &take2, 1);
  rt_expect_eq("clamp child", wait_child(child), 0);
  rt_expect_eq("clamped at 0", semval(id, 0), 0);

  /* An adjustment past -32768 is out of range. */
  struct sembuf ops[] = {{0, 32767, SEM_UNDO}, {0, -32767, 0}, {0, 1, SEM_UNDO}, {0, -1, 0}};
  for (unsigned i = 0; i < 4; ++i) rt_expect_eq("undo step", semop(id, &ops[i], 1), 0);
  rt_expect_eq("adjustment out of range", semop(id, &ops[2], 1), -ERANGE);

  /* Removal wakes a sleeper with EIDRM. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    signal_ready(ready);
    rt_exit(semop(id, &down, 1) == -EIDRM ? 0 : 1);
  }
  await_ready(ready);
  unsigned ds[14];
  rt_expect_eq("IPC_STAT 64", semctl(id, 0, IPC_STAT | IPC_64, (long)ds), 0);
  rt_expect_eq("nsems", ds[11], 2);
  rt_expect_eq("rmid", semctl(id, 0, IPC_RMID, 0), 0);
  rt_expect_eq("sleeper gets EIDRM", wait_child(child), 0);
  semctl(ready, 0, IPC_RMID, 0);
}

/* Objects made by root with mode 0600, then tried by uid 1000. */
static void perm_tests(void) {
  long q = ipc(MSGGET, IPC_PRIVATE, 0600, 0, 0, 0);
  long s = ipc(SEMGET, IPC_PRIVATE, 1, 0600, 0, 0);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setuid, 1000, 0, 0);
    struct msgbuf m;
    unsigned ds[22];
    struct sembuf up = {0, 1, 0};
    int bad = 0;
    bad += msgsnd(q, 1, "x", 1, 0) != -EACCES;
    bad += msgrcv(q, &m, 8, 0, IPC_NOWAIT) != -EACCES;
    bad += ipc(MSGCTL, q, IPC_STAT, 0, (long)ds, 0) != -EACCES;
    bad += ipc(MSGCTL, q, IPC_RMID, 0, 0, 0) != -EPERM;
    bad += ipc(MSGCTL, q, IPC_SET | IPC_64, 0, (long)ds, 0) != -EPERM;
    bad += semop(s, &up, 1) != -EACCES;
    bad += semval(s, 0) != -EACCES;
    bad += semctl(s, 0, IPC_RMID, 0) != -EPERM;
    rt_exit(bad);
  }
  rt_expect_eq("another uid refused", wait_child(child), 0);
  /* The owner may open the queue to others through IPC_SET. */
  unsigned ds[22];
  ipc(MSGCTL, q, IPC_STAT | IPC_64, 0, (long)ds, 0);
  ds[5] = 0622;
  rt_expect_eq("IPC_SET", ipc(MSGCTL, q, IPC_SET | IPC_64, 0, (long)ds, 0), 0);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_sys3(SYS_setuid, 1000, 0, 0);
    rt_exit(msgsnd(q, 1, "x", 1, 0) != 0);
  }
  rt_expect_eq("others may write now", wait_child(child), 0);
  ipc(MSGCTL, q, IPC_RMID, 0, 0, 0);
  semctl(s, 0, IPC_RMID, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_streq(argv[1], "msg")) msg_tests();
  else if (rt_streq(argv[1], "sem")) sem_tests();
  else if (rt_streq(argv[1], "perm")) perm_tests();
  else return 100;
  return rt_failures;
}
