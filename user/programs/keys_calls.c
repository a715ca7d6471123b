/* Keys and keyrings through add_key, request_key and keyctl. argv[1]
 * picks the table: "user" (payloads, description, update, revoke,
 * invalidate, timeout, logon, errors), "rings" (link, unlink, search,
 * clear, thread/process/session keyrings, sessions, setperm, chown),
 * "quota" (a non-root user's limits and /proc/key-users), "gc" (revoked
 * keys leave keyrings after the collector's delay), "request" (keys built
 * by /sbin/request-key), "helper" (only installs /sbin/request-key).
 * Every failed check prints one line; the exit
 * status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <rt_thread.h>
#include <sysnum.h>

#define EPERM 1
#define ENOENT 2
#define EACCES 13
#define ENODEV 19
#define ENOTDIR 20
#define EEXIST 17
#define EINVAL 22
#define EDEADLK 45
#define EOPNOTSUPP 122
#define ENOKEY 161
#define EKEYEXPIRED 162
#define EKEYREVOKED 163
#define EDQUOT 1133

#define THREAD -1
#define PROCESS -2
#define SESSION -3
#define USER -4
#define USER_SESSION -5

enum {
  GET_KEYRING_ID, JOIN_SESSION, UPDATE, REVOKE, CHOWN, SETPERM, DESCRIBE, CLEAR, LINK, UNLINK, SEARCH, READ,
  INSTANTIATE, NEGATE, SET_REQKEY, SET_TIMEOUT, ASSUME_AUTHORITY, GET_SECURITY, SESSION_TO_PARENT, REJECT,
  INSTANTIATE_IOV, INVALIDATE
};

static long add_key(const char* type, const char* desc, const void* data, long len, long ring) {
  return rt_syscall(SYS_add_key, (long)type, (long)desc, (long)data, len, ring, 0);
}
static long request_key(const char* type, const char* desc, const char* callout, long dest) {
  return rt_syscall(SYS_request_key, (long)type, (long)desc, (long)callout, dest, 0, 0);
}
static long keyctl(long cmd, long a, long b, long c, long d) { return rt_syscall(SYS_keyctl, cmd, a, b, c, d, 0); }

static char buf[256];

/* The description string of a key, or "" when it cannot be described. */
static const char* describe(long id) {
  long n = keyctl(DESCRIBE, id, (long)buf, sizeof buf, 0);
  if (n < 0) buf[0] = 0;
  return buf;
}

static void expect_str(const char* what, const char* got, const char* want) {
  if (rt_streq(got, want)) return;
  rt_puts("FAIL ");
  rt_puts(what);
  rt_puts(": got '");
  rt_puts(got);
  rt_puts("' want '");
  rt_puts(want);
  rt_puts("'");
  rt_nl();
  rt_failures++;
}

static void sleep_s(long s) {
  long t[2] = {s, 0};
  rt_sys3(SYS_nanosleep, (long)t, 0, 0);
}

static long wait_child(long pid) {
  int status = -1;
  rt_sys3(SYS_wait4, pid, (long)&status, 0);
  return status;
}

static void user_tests(void) {
  long ring = keyctl(GET_KEYRING_ID, PROCESS, 1, 0, 0);
  rt_expect(ring > 0, "process keyring made", ring);
  long k = add_key("user", "alpha", "secret", 6, PROCESS);
  rt_expect(k > 0, "add user key", k);
  rt_expect_eq("read length", keyctl(READ, k, (long)buf, sizeof buf, 0), 6);
  rt_expect(!memcmp(buf, "secret", 6), "read payload", buf[0]);
  rt_expect_eq("read into a short buffer", keyctl(READ, k, (long)buf, 2, 0), 6);
  expect_str("describe", describe(k), "user;0;0;3f010000;alpha");
  rt_expect_eq("describe with 4 bytes", keyctl(DESCRIBE, k, (long)buf, 4, 0), 24);
  rt_expect_eq("get security", keyctl(GET_SECURITY, k, (long)buf, sizeof buf, 0), 1);

  /* The same type and description in the same keyring updates. */
  rt_expect_eq("add again updates", add_key("user", "alpha", "longer!", 7, PROCESS), k);
  rt_expect_eq("updated length", keyctl(READ, k, 0, 0, 0), 7);
  rt_expect_eq("update", keyctl(UPDATE, k, (long)"xy", 2, 0), 0);
  rt_expect_eq("read after update", keyctl(READ, k, (long)buf, sizeof buf, 0), 2);

  /* Time-outs run in the board's clock; an update clears them. */
  rt_expect_eq("set timeout", keyctl(SET_TIMEOUT, k, 2, 0, 0), 0);
  rt_expect_eq("update clears the timeout", keyctl(UPDATE, k, (long)"zz", 2, 0), 0);
  long t = add_key("user", "brief", "x", 1, PROCESS);
  keyctl(SET_TIMEOUT, t, 1, 0, 0);
  sleep_s(2);
  rt_expect_eq("expired", keyctl(DESCRIBE, t, (long)buf, sizeof buf, 0), -EKEYEXPIRED);
  rt_expect_eq("updated key lives on", keyctl(READ, k, (long)buf, sizeof buf, 0), 2);

  rt_expect_eq("revoke", keyctl(REVOKE, k, 0, 0, 0), 0);
  rt_expect_eq("describe revoked", keyctl(DESCRIBE, k, (long)buf, sizeof buf, 0), -EKEYREVOKED);
  rt_expect_eq("update revoked", keyctl(UPDATE, k, (long)"a", 1, 0), -EKEYREVOKED);

  long inv = add_key("user", "gone", "x", 1, PROCESS);
  rt_expect_eq("invalidate", keyctl(INVALIDATE, inv, 0, 0, 0), 0);
  /* No longer found through the keyrings, so no longer possessed. */
  rt_expect_eq("invalidated", keyctl(READ, inv, (long)buf, sizeof buf, 0), -EACCES);

  /* Logon keys need a service prefix and are never readable. */
  rt_expect_eq("logon without colon", add_key("logon", "nocolon", "pw", 2, PROCESS), -EINVAL);
  rt_expect_eq("logon with leading colon", add_key("logon", ":x", "pw", 2, PROCESS), -EINVAL);
  long lk = add_key("logon", "svc:acct", "pw", 2, PROCESS);
  rt_expect(lk > 0, "logon key", lk);
  rt_expect_eq("logon unreadable", keyctl(READ, lk, (long)buf, sizeof buf, 0), -EOPNOTSUPP);
  expect_str("logon describe", describe(lk), "logon;0;0;3d010000;svc:acct");

  /* Argument checks. */
  static const struct {
    const char* what;
    const char* type;
    const char* desc;
    long len;
    long want;
  } bad[] = {
      {"empty payload", "user", "e", 0, -EINVAL},
      {"internal type", ".request_key_auth", "x", 1, -EPERM},
      {"type name of 32", "abcdefghijklmnopqrstuvwxyz012345", "x", 1, -EINVAL},
      {"unknown type", "nosuch", "x", 1, -ENODEV},
      {"payload too long", "user", "x", 1048576, -EINVAL},
      {"empty description", "user", "", 1, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i)
    rt_expect_eq(bad[i].what, add_key(bad[i].type, bad[i].desc, "p", bad[i].len, PROCESS), bad[i].want);
  static char big[32768];
  /* 32767 bytes pass the length check but not root's byte quota. */
  rt_expect_eq("32767-byte payload", add_key("user", "big", big, 32767, PROCESS), -EDQUOT);
  rt_expect_eq("32768-byte payload", add_key("user", "big2", big, 32768, PROCESS), -EINVAL);
  rt_expect_eq("unknown command", keyctl(22, 0, 0, 0, 0), -EOPNOTSUPP);
  rt_expect_eq("negative command", keyctl(-1, 0, 0, 0, 0), -EOPNOTSUPP);
  rt_expect_eq("group keyring", keyctl(GET_KEYRING_ID, -6, 0, 0, 0), -EINVAL);
  rt_expect_eq("no such key", keyctl(READ, 2, 0, 0, 0), -ENOKEY);
  rt_expect_eq("chown nothing", keyctl(CHOWN, 12345, -1, -1, 0), 0);
  rt_expect_eq("setperm bad bits", keyctl(SETPERM, lk, 0x40000000, 0, 0), -EINVAL);
  rt_expect_eq("reject with a restart code", keyctl(REJECT, lk, 1, 512, 0), -EINVAL);
  rt_expect_eq("instantiate without authority", keyctl(INSTANTIATE, lk, (long)"x", 1, 0), -EPERM);
}

static long thread_ring, thread_sees_process;
static long thread_done;
static char thread_stack[8192];

static void thread_body(void) {
  thread_ring = keyctl(GET_KEYRING_ID, THREAD, 1, 0, 0);
  thread_sees_process = keyctl(GET_KEYRING_ID, PROCESS, 0, 0, 0);
  thread_done = 1;
}

static void ring_tests(void) {
  long a = keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0);
  rt_expect_eq("no thread keyring yet", a, -ENOKEY);
  long tid = keyctl(GET_KEYRING_ID, THREAD, 1, 0, 0);
  rt_expect(tid > 0, "thread keyring made", tid);
  expect_str("thread keyring", describe(tid), "keyring;0;0;3f010000;_tid");
  long pid = keyctl(GET_KEYRING_ID, PROCESS, 1, 0, 0);

  /* Another thread gets a thread keyring of its own but shares the
   * process keyring. */
  rt_thread_start(thread_body, thread_stack + sizeof thread_stack);
  for (int i = 0; i < 200 && !thread_done; ++i) sleep_s(0), rt_sys3(SYS_sched_yield, 0, 0, 0);
  rt_expect(thread_ring > 0 && thread_ring != tid, "thread keyring private", thread_ring);
  rt_expect_eq("process keyring shared", thread_sees_process, pid);

  /* Session: the user-session keyring until one is joined. */
  long us = keyctl(GET_KEYRING_ID, USER_SESSION, 0, 0, 0);
  rt_expect_eq("session is the user session", keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0), us);
  expect_str("user session keyring", describe(us), "keyring;0;65534;1f3f0000;_uid_ses.0");
  long anon = keyctl(JOIN_SESSION, 0, 0, 0, 0);
  rt_expect(anon > 0 && anon != us, "anonymous session", anon);
  rt_expect_eq("session joined", keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0), anon);
  long named = keyctl(JOIN_SESSION, (long)"club", 0, 0, 0);
  rt_expect(named > 0, "named session", named);
  /* Its members may not search it, so joining it again makes another. */
  named = keyctl(JOIN_SESSION, (long)"club", 0, 0, 0);
  rt_expect(named > 0, "joining it again", named);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    int bad = keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0) != named;  /* sessions are inherited */
    bad |= keyctl(GET_KEYRING_ID, PROCESS, 0, 0, 0) != -ENOKEY;   /* process keyrings are not */
    rt_exit(bad);
  }
  rt_expect_eq("child sees the session", wait_child(child), 0);

  /* Links, search, unlink and clear. */
  long r1 = add_key("keyring", "r1", 0, 0, PROCESS);
  long r2 = add_key("keyring", "r2", 0, 0, r1);
  long k = add_key("user", "deep", "v", 1, r2);
  rt_expect(r1 > 0 && r2 > 0 && k > 0, "nested keyrings", r2);
  rt_expect_eq("search nested", keyctl(SEARCH, r1, (long)"user", (long)"deep", 0), k);
  rt_expect_eq("search misses", keyctl(SEARCH, r1, (long)"user", (long)"none", 0), -ENOKEY);
  rt_expect_eq("link into itself", keyctl(LINK, r1, r1, 0, 0), -EDEADLK);
  rt_expect_eq("link a cycle", keyctl(LINK, r1, r2, 0, 0), -EDEADLK);
  rt_expect_eq("link key", keyctl(LINK, k, r1, 0, 0), 0);
  expect_str("describe r1", describe(r1), "keyring;0;0;3f010000;r1");
  long ids[4];
  rt_expect_eq("read keyring", keyctl(READ, r1, (long)ids, sizeof ids, 0), 8);
  rt_expect(ids[0] == r2 && ids[1] == k, "keyring lists its links", ids[1]);
  rt_expect_eq("read keyring into 6 bytes", keyctl(READ, r1, (long)ids, 6, 0), 8);
  rt_expect_eq("unlink", keyctl(UNLINK, k, r1, 0, 0), 0);
  rt_expect_eq("unlink again", keyctl(UNLINK, k, r1, 0, 0), -ENOENT);
  rt_expect_eq("unlink from non-keyring", keyctl(UNLINK, k, k, 0, 0), -ENOTDIR);
  rt_expect_eq("clear", keyctl(CLEAR, r2, 0, 0, 0), 0);
  rt_expect_eq("cleared", keyctl(READ, r2, 0, 0, 0), 0);
  rt_expect_eq("search after clear", keyctl(SEARCH, r1, (long)"user", (long)"deep", 0), -ENOKEY);

  /* Permissions: without the possessor's rights a key of another process
   * is out of reach. */
  long p = add_key("user", "perm", "v", 1, PROCESS);
  rt_expect_eq("setperm", keyctl(SETPERM, p, 0x09010000, 0, 0), 0);
  rt_expect_eq("read without read permission but possessed", keyctl(READ, p, 0, 0, 0), 1);
  rt_expect_eq("update without write", keyctl(UPDATE, p, (long)"w", 1, 0), -EACCES);
  long q = add_key("user", "foreign", "v", 1, PROCESS);
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    /* The child has no process keyring: q is not possessed. */
    int bad = keyctl(READ, q, (long)buf, sizeof buf, 0) != -EACCES;
    bad |= (keyctl(SETPERM, q, 0x3f3f0000, 0, 0) != -EACCES) << 1;
    rt_sys3(SYS_setresuid, 1000, 1000, 1000);
    bad |= (keyctl(DESCRIBE, q, (long)buf, sizeof buf, 0) != -EACCES) << 2;
    bad |= (keyctl(CHOWN, q, 1000, -1, 0) != -EACCES) << 3;
    rt_exit(bad);
  }
  rt_expect_eq("foreign key refused", wait_child(child), 0);
  rt_expect_eq("chown as root", keyctl(CHOWN, q, 1000, 1000, 0), 0);
  expect_str("chowned", describe(q), "user;1000;1000;3f010000;foreign");

  /* Session to parent: a child makes its parent join its session. */
  child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    long s = keyctl(JOIN_SESSION, (long)"handed", 0, 0, 0);
    long r = keyctl(SESSION_TO_PARENT, 0, 0, 0, 0);
    rt_exit(s > 0 && r == 0 ? 0 : 1);
  }
  rt_expect_eq("session to parent", wait_child(child), 0);
  expect_str("parent's session", describe(keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0)), "keyring;0;0;3f130000;handed");
}

/* Reads /proc/key-users into buf; the line of uid 1000 or "". */
static const char* key_users_line(void) {
  long fd = rt_sys3(SYS_open, (long)"/proc/key-users", 0, 0);
  if (fd < 0) return "";
  static char text[512];
  long n = rt_sys3(SYS_read, fd, (long)text, sizeof text - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  text[n > 0 ? n : 0] = 0;
  for (char* p = text; *p; ++p) {
    if (!memcmp(p, " 1000:", 6)) {
      char* e = p;
      while (*e && *e != '\n') ++e;
      *e = 0;
      return p;
    }
  }
  return "";
}

static void quota_tests(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_sys3(SYS_setresgid, 1000, 1000, 1000);
  rt_sys3(SYS_setresuid, 1000, 1000, 1000);
  long ring = keyctl(GET_KEYRING_ID, PROCESS, 1, 0, 0);
  rt_expect(ring > 0, "process keyring", ring);
  /* The process keyring takes 1 of the 199 keys a user may hold. */
  long n = 0, last = 0;
  char desc[8] = "k000";
  for (n = 0; n < 250; ++n) {
    desc[1] = (char)('0' + n / 100);
    desc[2] = (char)('0' + n / 10 % 10);
    desc[3] = (char)('0' + n % 10);
    last = add_key("user", desc, "v", 1, PROCESS);
    if (last < 0) break;
  }
  rt_expect_eq("keys until the quota", n, 198);
  rt_expect_eq("key quota", last, -EDQUOT);
  expect_str("key-users", key_users_line(), " 1000:   199 199/199 199/200 2001/20000");
  keyctl(CLEAR, ring, 0, 0, 0);
  static char big[32767];
  rt_expect_eq("byte quota", add_key("user", "big", big, 20000, PROCESS), -EDQUOT);
}

static void gc_tests(void) {
  long ring = add_key("keyring", "holder", 0, 0, PROCESS);
  long k = add_key("user", "doomed", "v", 1, ring);
  rt_expect_eq("linked", keyctl(READ, ring, 0, 0, 0), 4);
  keyctl(REVOKE, k, 0, 0, 0);
  rt_expect_eq("revoked keys stay linked", keyctl(READ, ring, 0, 0, 0), 4);
  sleep_s(3); /* the test set key_gc_delay to 1 second */
  rt_expect_eq("collected", keyctl(READ, ring, 0, 0, 0), 0);
  long t = add_key("user", "brief", "v", 1, ring);
  keyctl(SET_TIMEOUT, t, 1, 0, 0);
  sleep_s(4);
  rt_expect_eq("expired keys collected", keyctl(READ, ring, 0, 0, 0), 0);
  long inv = add_key("user", "invalid", "v", 1, ring);
  keyctl(INVALIDATE, inv, 0, 0, 0);
  sleep_s(1);
  rt_expect_eq("invalidated keys collected", keyctl(READ, ring, 0, 0, 0), 0);
}

/* /sbin/request-key for the kernel's requests. */
static void install_helper(void) {
  rt_sys3(SYS_mkdir, (long)"/sbin", 0755, 0);
  rt_sys3(SYS_symlink, (long)"/request_key", (long)"/sbin/request-key", 0);
}

static void request_tests(void) {
  install_helper();
  keyctl(GET_KEYRING_ID, PROCESS, 1, 0, 0);
  /* The helper instantiates keys whose callout starts with "ok:" with the
   * rest, negates those with "neg", and exits without a word otherwise. */
  long k = request_key("user", "asked", "ok:built by the helper", PROCESS);
  rt_expect(k > 0, "request built", k);
  long n = keyctl(READ, k, (long)buf, sizeof buf, 0);
  buf[n > 0 && n < (long)sizeof buf ? n : 0] = 0;
  expect_str("built payload", buf, "built by the helper");
  rt_expect_eq("found again without the helper", request_key("user", "asked", 0, 0), k);
  rt_expect_eq("not found, no callout", request_key("user", "absent", 0, 0), -ENOKEY);
  rt_expect_eq("negated by the helper", request_key("user", "refused", "neg", PROCESS), -ENOKEY);
  rt_expect_eq("negative key cached", request_key("user", "refused", "ok:late", PROCESS), -ENOKEY);
  rt_expect_eq("helper gave nothing", request_key("user", "silent", "quiet", PROCESS), -ENOKEY);
  rt_expect_eq("rejected with an error", request_key("user", "rejected", "rej", PROCESS), -EKEYREVOKED);
}

int main(int argc, char** argv) {
  const char* table = argc > 1 ? argv[1] : "";
  if (rt_streq(table, "user")) user_tests();
  else if (rt_streq(table, "rings")) ring_tests();
  else if (rt_streq(table, "quota")) quota_tests();
  else if (rt_streq(table, "gc")) gc_tests();
  else if (rt_streq(table, "request")) request_tests();
  else if (rt_streq(table, "helper")) install_helper();
  else return 99;
  return rt_failures;
}
