/* A file system daemon of our own on /dev/fuse, and a client of it.
 *
 * The program makes /dev/fuse, mounts "fuse" on /mnt with the descriptor,
 * and forks: the child serves an in-memory tree (directories, files,
 * links, symbolic links) by reading requests from the device and writing
 * replies; the parent works on /mnt through ordinary system calls and
 * checks what it sees. The mode (argv[1]) chooses the workload and how the
 * daemon misbehaves:
 *   basic      every operation the tree supports, on protocol 7.21
 *   splice     the same, the daemon splicing every message through a pipe
 *   minor8     the daemon speaks 7.8: shorter entry, attribute and write records
 *   minor11    the daemon speaks 7.11: the short MKNOD record
 *   major6     the daemon answers INIT with major 6: every call is refused
 *   badlen     a GETATTR reply one byte too long, a LOOKUP reply one short
 *   baderr     out-of-range errors, an error with a body, unknown ids
 *   baddirent  a directory entry with an empty name
 *   slow       a read that waits for the caller's signal (INTERRUPT)
 *   death      the daemon dies holding a request
 *   notify     notifications: bad codes and sizes, invalidations, STORE and RETRIEVE
 *   control    the connection's files under "fusectl": waiting, the limits, abort
 *   bench N T  N stats of the mount's root (T "fuse", each one GETATTR to the
 *              daemon) or of a tmpfs root (T "tmpfs"), for the benchmark
 *   fileops    POSIX and flock locks kept by the daemon, ioctls, poll with
 *              wake-up notifications, fallocate, block mapping
 *   fuseblk    a small workload on "fuseblk" over a loop device; unmount
 *              sends DESTROY and waits for its answer
 *   pagecache  asynchronous reads and big writes: writes through the page
 *              cache, short and over-long WRITE counts, read-ahead windows,
 *              a short READ, a mapped page laundered before it is dropped,
 *              page writes held by the daemon across a truncation;
 *              the daemon's counters read back as "user.n_*" attributes
 * Failed checks print "FAIL what: got X want Y"; the parent prints "ok"
 * when neither side failed. Every record is laid out by hand below. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

typedef unsigned char u8;
typedef unsigned u32;
typedef unsigned long long u64;

enum {
  O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100, O_TRUNC = 0x200, O_DIRECTORY = 0x10000, O_LARGEFILE = 0x2000,
  EPERM = 1, ENOENT = 2, EINTR = 4, EIO = 5, EBADF = 9, EAGAIN = 11, EEXIST = 17, ENOTDIR = 20, EISDIR = 21,
  EINVAL = 22, ENOSYS = 89, ENOTTY = 25, ENOTEMPTY = 93, ECONNREFUSED = 146, ECONNABORTED = 130, ENOTCONN = 134,
  ENODEV = 19, ENAMETOOLONG = 78, EOVERFLOW = 79, ERANGE = 34, ENODATA = 61, EOPNOTSUPP = 122,
  S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000,
  SIGALRM = 14, R_OK = 4, W_OK = 2, EACCES = 13,
  SIGIO = 22, SA_RESTART = 0x10000000, F_SETFL = 4, F_SETOWN = 24, FASYNC = 0x1000,
};

/* Operation codes. */
enum {
  LOOKUP = 1, FORGET = 2, GETATTR = 3, SETATTR = 4, READLINK = 5, SYMLINK = 6, MKNOD = 8, MKDIR = 9,
  UNLINK = 10, RMDIR = 11, RENAME = 12, LINK = 13, OPEN = 14, READ = 15, WRITE = 16, STATFS = 17,
  RELEASE = 18, FSYNC = 20, FLUSH = 25, INIT = 26, OPENDIR = 27, READDIR = 28, RELEASEDIR = 29,
  SETXATTR = 21, GETXATTR = 22, LISTXATTR = 23, REMOVEXATTR = 24,
  ACCESS = 34, CREATE = 35, INTERRUPT = 36, DESTROY = 38, BATCH_FORGET = 42, READDIRPLUS = 44,
  GETLK = 31, SETLK = 32, SETLKW = 33, BMAP = 37, IOCTL = 39, POLL = 40, FALLOCATE = 43,
};

/* ---- Small helpers ------------------------------------------------------ */

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static void put32(u8* p, u32 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8), p[2] = (u8)(v >> 16), p[3] = (u8)(v >> 24); }
static void put64(u8* p, u64 v) { put32(p, (u32)v), put32(p + 4, (u32)(v >> 32)); }
static u32 get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static u64 get64(const u8* p) { return get32(p) | (u64)get32(p + 4) << 32; }
static int streq(const char* a, const char* b) { return rt_streq(a, b); }
static unsigned slen(const char* s) { return (unsigned)strlen(s); }
static void scopy(char* d, const char* s, unsigned n) {
  unsigned i = 0;
  for (; s[i] && i + 1 < n; ++i) d[i] = s[i];
  d[i] = 0;
}
static void exit_(int code) {
  sys(SYS_exit, code, 0, 0);
  for (;;) {
  }
}

static const char* mode = "basic";
static int minor = 21;

/* ---- The daemon's tree -------------------------------------------------- */

#define MAX_NODES 32
#define MAX_DATA 24576
struct node {
  int used;
  u32 mode, nlink;
  u32 size;
  char xname[32]; /* one extended attribute per node */
  char xvalue[32];
  u32 xlen;
  u8 data[MAX_DATA];
};
struct dentry {
  int used;
  u32 parent, node;
  char name[40];
};
static struct node nodes[MAX_NODES + 1]; /* node id = index; 1 is the root */
static struct dentry dents[64];

/* What the daemon saw, for the checks at its end. */
static int n_ops[64], forgotten, writes, interrupts, bad_writes, cache_writes;
static u32 max_read_size; /* the largest READ asked for */
static u64 last_write_in_size, last_mknod_in_size;

static u32 new_node(u32 m) {
  for (u32 i = 2; i <= MAX_NODES; ++i)
    if (!nodes[i].used) {
      nodes[i].used = 1, nodes[i].mode = m, nodes[i].nlink = (m & S_IFMT) == S_IFDIR ? 2 : 1, nodes[i].size = 0;
      return i;
    }
  return 0;
}
static struct dentry* find(u32 parent, const char* name) {
  for (unsigned i = 0; i < 64; ++i)
    if (dents[i].used && dents[i].parent == parent && streq(dents[i].name, name)) return &dents[i];
  return 0;
}
static void add_dent(u32 parent, const char* name, u32 node) {
  for (unsigned i = 0; i < 64; ++i)
    if (!dents[i].used) {
      dents[i].used = 1, dents[i].parent = parent, dents[i].node = node;
      scopy(dents[i].name, name, sizeof dents[i].name);
      return;
    }
}
static int dir_empty(u32 dir) {
  for (unsigned i = 0; i < 64; ++i)
    if (dents[i].used && dents[i].parent == dir) return 0;
  return 1;
}

/* fuse_attr (88 bytes) of a node. */
static void fill_attr(u8* a, u32 id) {
  memset(a, 0, 88);
  put64(a + 0, id == 1 ? 1 : 0x100000000ull + id); /* 64-bit inode numbers */
  put64(a + 8, nodes[id].size);
  put64(a + 16, (nodes[id].size + 511) / 512);
  put64(a + 24, 1000), put64(a + 32, 2000), put64(a + 40, 3000);
  put32(a + 60, nodes[id].mode);
  put32(a + 64, nodes[id].nlink);
}
/* fuse_entry_out: 128 bytes, 120 below minor 9. */
static unsigned fill_entry(u8* e, u32 id) {
  memset(e, 0, 128);
  put64(e, id);
  /* Names and attributes valid 1 s; badlen has names looked up each time. */
  put64(e + 16, streq(mode, "badlen") ? 0 : 1), put64(e + 24, 1);
  fill_attr(e + 40, id);
  return minor < 9 ? 120 : 128;
}

/* ---- The device ---------------------------------------------------------- */

static int devfd;
/* The daemon writes a byte here when it holds a request back. */
static int sync_pipe[2];
static u8 rq[MAX_DATA + 4096];
static u8 out[MAX_DATA + 4096];

/* "splice": the daemon moves every message through this pipe with splice
 * instead of reading and writing the device. */
static int splice_io;
static int spl[2];

static long splice_(long fd_in, long fd_out, long len) { return rt_syscall(SYS_splice, fd_in, 0, fd_out, 0, len, 0); }

static long dev_write(const void* buf, unsigned n) {
  if (!splice_io) return sys(SYS_write, devfd, (long)buf, n);
  rt_expect_eq("message into the pipe", sys(SYS_write, spl[1], (long)buf, n), n);
  long r = splice_(spl[0], devfd, n);
  /* A refused message is gone from the pipe all the same. */
  rt_expect_eq("pipe drained by the device", sys(SYS_ioctl, spl[0], 0x467f /* FIONREAD */, (long)&n), 0);
  rt_expect_eq("nothing left in the pipe", n, 0);
  return r;
}

static long dev_read(void* buf, unsigned n) {
  if (!splice_io) return sys(SYS_read, devfd, (long)buf, n);
  long got = splice_(devfd, spl[1], n);
  if (got <= 0) return got;
  rt_expect_eq("message out of the pipe", sys(SYS_read, spl[0], (long)buf, got), got);
  return got;
}

/* What splice refuses: more bytes than the pipe holds (the pipe keeps
 * them), a device of no connection. */
static void splice_checks(void) {
  u8 b[16];
  memset(b, 0, sizeof b);
  rt_expect_eq("fill the pipe", sys(SYS_write, spl[1], (long)b, 16), 16);
  rt_expect_eq("splice of more than the pipe holds", splice_(spl[0], devfd, 32), -EINVAL);
  rt_expect_eq("the pipe kept its bytes", sys(SYS_read, spl[0], (long)b, 16), 16);
  long unbound = sys(SYS_open, (long)"/dev/fuse", O_RDWR, 0);
  rt_expect_eq("splice from an unbound device", splice_(unbound, spl[1], 4096), -EPERM);
  sys(SYS_close, unbound, 0, 0);
}

static long reply_raw(u64 unique, int error, const void* body, unsigned len, unsigned claimed) {
  put32(out, claimed);
  put32(out + 4, (u32)error);
  put64(out + 8, unique);
  if (len) memcpy(out + 16, body, len);
  return dev_write(out, 16 + len);
}
static void reply(u64 unique, int error, const void* body, unsigned len) {
  long r = reply_raw(unique, error, body, len, 16 + len);
  if (r != (long)(16 + len)) bad_writes++, rt_expect_eq("reply write", r, 16 + len);
}

/* "splice": a READ reply goes through the pipe with the move flag, the
 * header in a buffer of its own and the data in whole pages, which the
 * kernel may take into its page cache as they are. */
static int moved_replies;
static void reply_moved(u64 unique, const u8* data, unsigned size) {
  put32(out, 16 + size);
  put32(out + 4, 0);
  put64(out + 8, unique);
  rt_expect_eq("header into the pipe", sys(SYS_write, spl[1], (long)out, 16), 16);
  for (unsigned at = 0; at < size; at += 4096) {
    unsigned n = size - at < 4096 ? size - at : 4096;
    rt_expect_eq("page into the pipe", sys(SYS_write, spl[1], (long)(data + at), n), n);
  }
  long r = rt_syscall(SYS_splice, spl[0], 0, devfd, 0, 16 + size, 1 /* SPLICE_F_MOVE */);
  rt_expect_eq("moved READ reply", r, 16 + size);
  if (size >= 4096) moved_replies++;
}

/* Answers one request; returns 0 to stop serving. */
static int serve_one(long n);

/* pagecache: a page write from the mapping of "hold", kept unanswered
 * until nothing else arrives for a while; page writes of "hold" beyond its
 * first page that arrived after it was truncated. */
static u64 held_write;
static int late_writes;

static void answer_held_write(void) {
  struct {
    int fd;
    short events, revents;
  } p = {devfd, 1, 0};
  if (!held_write || sys(SYS_poll, (long)&p, 1, 200) != 0) return;
  u8 body[8];
  memset(body, 0, 8);
  put32(body, 4096);
  reply(held_write, 0, body, 8);
  held_write = 0;
}

static volatile int sigios;
static void on_sigio(int sig) { sigios += sig == SIGIO; }

static void serve(void) {
  for (;;) {
    answer_held_write();
    long n = dev_read(rq, sizeof rq);
    if (n == -ENODEV) break;
    if (n < 0) {
      rt_expect_eq("device read", n, 0);
      break;
    }
    if (!serve_one(n)) break;
  }
}

static u64 slow_unique;

/* Writes one notification: header with unique 0 and the code, then body. */
static long notify(int code, const void* body, unsigned len, unsigned claimed) {
  return reply_raw(0, code, body, len, claimed);
}
static unsigned name_record(u8* b, unsigned rec, u64 parent, u64 child, const char* name, unsigned namelen) {
  memset(b, 0, rec);
  put64(b, parent);
  if (rec == 24) put64(b + 8, child);
  put32(b + rec - 8, namelen);
  memcpy(b + rec, name, slen(name) + 1);
  return rec + slen(name) + 1;
}

/* The notifications, sent while the client waits for its READ of "poke". */
static void send_notifications(void) {
  static u8 b[4200];
  struct dentry* n = find(1, "n");
  struct dentry* dd = find(1, "dd");
  rt_expect(n && dd, "notify fixture", 0);
  if (!n || !dd) return;
  rt_expect_eq("code 7", notify(7, b, 8, 24), -EINVAL);
  memset(b, 0, 8);
  rt_expect_eq("POLL", notify(1, b, 8, 24), 24);
  rt_expect_eq("POLL of 4 bytes", notify(1, b, 4, 20), -EINVAL);
  unsigned len = name_record(b, 16, 1, 0, "zzz", 3);
  rt_expect_eq("INVAL_ENTRY not cached", notify(3, b, len, 16 + len), -ENOENT);
  len = name_record(b, 16, 1, 0, "n", 1025);
  rt_expect_eq("INVAL_ENTRY name of 1025", notify(3, b, len, 16 + len), -ENAMETOOLONG);
  len = name_record(b, 16, 1, 0, "n", 2);
  rt_expect_eq("INVAL_ENTRY length mismatch", notify(3, b, len, 16 + len), -EINVAL);
  len = name_record(b, 24, 1, dd->node, "dd", 2);
  rt_expect_eq("DELETE of a non-empty directory", notify(6, b, len, 16 + len), -ENOTEMPTY);
  memset(b, 0, 24);
  put64(b, 999);
  rt_expect_eq("INVAL_INODE unknown", notify(2, b, 24, 40), -ENOENT);
  put64(b, n->node);
  rt_expect_eq("INVAL_INODE", notify(2, b, 24, 40), 40);
  /* STORE ten bytes into the first page of a 5000-byte file. */
  memset(b, 0, 24);
  put64(b, n->node), put64(b + 8, 0), put32(b + 16, 10);
  memcpy(b + 24, "0123456789", 10);
  rt_expect_eq("STORE size mismatch", notify(4, b, 33, 49), -EINVAL);
  rt_expect_eq("STORE", notify(4, b, 34, 50), 50);
  /* RETRIEVE it: the page holds the data and zeros behind it. */
  memset(b, 0, 32);
  put64(b, 777), put64(b + 8, n->node), put64(b + 16, 0), put32(b + 24, 4096);
  rt_expect_eq("RETRIEVE", notify(5, b, 32, 48), 48);
  long r = sys(SYS_read, devfd, (long)rq, sizeof rq);
  rt_expect_eq("NOTIFY_REPLY length", r, 40 + 40 + 4096);
  rt_expect_eq("NOTIFY_REPLY opcode", get32(rq + 4), 41);
  rt_expect_eq("NOTIFY_REPLY unique", (long)get64(rq + 8), 777);
  rt_expect_eq("NOTIFY_REPLY size", get32(rq + 40 + 16), 4096);
  rt_expect_eq("stored data", memcmp(rq + 80, "0123456789", 10), 0);
  unsigned nonzero = 0;
  for (unsigned i = 10; i < 4096; ++i) nonzero += rq[80 + i] != 0;
  rt_expect_eq("page behind STORE data zeroed", nonzero, 0);
  /* From inside the cached first page over the second, which is not
   * cached: the data of the first page only. */
  put64(b + 16, 4), put32(b + 24, 8000);
  rt_expect_eq("RETRIEVE from inside a page", notify(5, b, 32, 48), 48);
  r = sys(SYS_read, devfd, (long)rq, sizeof rq);
  rt_expect_eq("NOTIFY_REPLY up to the page not cached", r, 40 + 40 + 4092);
  rt_expect_eq("NOTIFY_REPLY offset", (long)get64(rq + 40 + 8), 4);
  rt_expect_eq("NOTIFY_REPLY size from the offset", get32(rq + 40 + 16), 4092);
  rt_expect_eq("stored data from the offset", memcmp(rq + 80, "456789", 6), 0);
  len = name_record(b, 16, 1, 0, "n", 1);
  rt_expect_eq("INVAL_ENTRY", notify(3, b, len, 16 + len), 16 + len);
  /* The same ten bytes into a file that goes on past them, its cached
   * pages dropped first: the client reads the daemon's bytes behind them. */
  struct dentry* k = find(1, "kept");
  rt_expect(k != 0, "kept fixture", 0);
  if (!k) return;
  memset(b, 0, 24);
  put64(b, k->node);
  rt_expect_eq("INVAL_INODE kept", notify(2, b, 24, 40), 40);
  put64(b, k->node), put64(b + 8, 0), put32(b + 16, 10);
  memcpy(b + 24, "0123456789", 10);
  rt_expect_eq("STORE into kept", notify(4, b, 34, 50), 50);
}

/* ---- Locks, ioctls and poll, as the daemon keeps and answers them ---------- */

struct lock {
  int used, flock;
  u32 node, type, pid;
  u64 owner, start, end;
};
static struct lock locks[16];
static int flock_unlocks;
static u64 poll_kh;
static u32 poll_flags_seen;

static int overlaps(const struct lock* l, u64 start, u64 end) { return l->start <= end && start <= l->end; }

/* A lock of another owner that conflicts with the record lk (at in + 16). */
static struct lock* conflict(u32 node, u64 owner, const u8* lk, int flock) {
  u64 start = get64(lk), end = get64(lk + 8);
  u32 type = get32(lk + 16);
  for (unsigned i = 0; i < 16; ++i) {
    struct lock* l = &locks[i];
    if (l->used && l->node == node && l->flock == flock && l->owner != owner && overlaps(l, start, end) &&
        (type == 1 || l->type == 1))
      return l;
  }
  return 0;
}
static void drop_locks(u32 node, u64 owner, int flock) {
  for (unsigned i = 0; i < 16; ++i)
    if (locks[i].used && locks[i].node == node && locks[i].owner == owner && locks[i].flock == flock) locks[i].used = 0;
}

static void serve_lock(u32 op, u64 unique, u32 id, const u8* in) {
  u8 body[24];
  u64 owner = get64(in + 8);
  const u8* lk = in + 16;
  int flock = get32(in + 40) & 1;
  if (op == GETLK) {
    memset(body, 0, 24);
    put32(body + 16, 2); /* unlocked */
    if (get64(lk) == 999) {
      /* An end before the start: the kernel refuses it. */
      put32(body + 16, 1), put64(body, 10), put64(body + 8, 5);
    } else {
      rt_expect_eq("GETLK pid", get32(lk + 20), 0);
      struct lock* c = conflict(id, owner, lk, 0);
      if (c) put64(body, c->start), put64(body + 8, c->end), put32(body + 16, c->type), put32(body + 20, c->pid);
    }
    reply(unique, 0, body, 24);
    return;
  }
  u32 type = get32(lk + 16);
  if (type != 2 && conflict(id, owner, lk, flock)) {
    reply(unique, -EAGAIN, 0, 0);
    return;
  }
  rt_expect(type == 2 ? get32(lk + 20) == 0 : get32(lk + 20) != 0, "SETLK pid only for a lock", get32(lk + 20));
  drop_locks(id, owner, flock);
  if (type != 2)
    for (unsigned i = 0; i < 16; ++i)
      if (!locks[i].used) {
        struct lock l = {1, flock, id, type, get32(lk + 20), owner, get64(lk), get64(lk + 8)};
        locks[i] = l;
        break;
      }
  reply(unique, 0, 0, 0);
}

/* Ioctl commands of the fileops client, encoded as the box does: size in
 * bits 16-28, bit 31 for data in, bit 30 for data out. */
#define IOC(dir, nr, size) ((u32)(dir) << 29 | (u32)(size) << 16 | 'f' << 8 | (nr))
enum { IOC_NONE = 1, IOC_OUT = 2, IOC_IN = 4 };
#define IOC_SWAB IOC(IOC_IN | IOC_OUT, 1, 16)
#define IOC_LONG IOC(IOC_IN | IOC_OUT, 2, 16)
#define IOC_RETRY IOC(IOC_NONE, 3, 0)
#define IOC_DIR IOC(IOC_NONE, 4, 0)
#define IOC_BIG_SIZE 6000 /* an area across a page boundary */
#define IOC_BIG IOC(IOC_IN | IOC_OUT, 5, IOC_BIG_SIZE)
static u8 ioc_big[16 + IOC_BIG_SIZE];

static void serve_ioctl(u64 unique, const u8* in) {
  u8 body[16 + 32];
  u32 flags = get32(in + 8), cmd = get32(in + 12), in_size = get32(in + 24), out_size = get32(in + 28);
  rt_expect(flags & 8, "ioctl from a 32-bit kernel", flags);
  memset(body, 0, 16);
  if (cmd == IOC_SWAB || cmd == IOC_LONG) {
    rt_expect_eq("ioctl in_size", in_size, 16);
    rt_expect_eq("ioctl out_size", out_size, 16);
    for (unsigned i = 0; i < 16; ++i) body[16 + i] = in[32 + 15 - i];
    put32(body, 7);
    reply(unique, 0, body, cmd == IOC_SWAB ? 32 : 33);
  } else if (cmd == IOC_RETRY) {
    put32(body + 4, 4), put32(body + 8, 1); /* RETRY with one input area */
    put64(body + 16, 0x1000), put64(body + 24, 4);
    reply(unique, 0, body, 32);
  } else if (cmd == IOC_BIG) {
    /* The input arrives whole; each byte goes back plus one. */
    rt_expect_eq("big ioctl in_size", in_size, IOC_BIG_SIZE);
    rt_expect_eq("big ioctl out_size", out_size, IOC_BIG_SIZE);
    unsigned wrong = 0;
    for (unsigned i = 0; i < IOC_BIG_SIZE; ++i) wrong += in[32 + i] != (u8)(i * 7);
    rt_expect_eq("big ioctl input", wrong, 0);
    memset(ioc_big, 0, 16);
    put32(ioc_big, 9);
    for (unsigned i = 0; i < IOC_BIG_SIZE; ++i) ioc_big[16 + i] = (u8)(in[32 + i] + 1);
    reply(unique, 0, ioc_big, sizeof ioc_big);
  } else if (cmd == IOC_DIR) {
    rt_expect(flags & 16, "directory ioctl flag", flags);
    put32(body, 5);
    reply(unique, 0, body, 16);
  } else {
    reply(unique, -ENOTTY, 0, 0);
  }
}

static void serve_poll(u64 unique, u32 id, const u8* in) {
  u8 body[8];
  u32 flags = get32(in + 16);
  struct dentry* np = find(1, "nopoll");
  if (np && np->node == id) {
    reply(unique, -ENOSYS, 0, 0);
    return;
  }
  memset(body, 0, 8);
  poll_flags_seen |= flags;
  if (poll_kh) {
    put32(body, 1); /* POLLIN, once the poller was notified */
    reply(unique, 0, body, 8);
    return;
  }
  if (flags & 1) {
    /* A poller sleeps: answer "nothing yet", then wake it by notification;
     * its next POLL finds the file readable. */
    poll_kh = get64(in + 8);
    reply(unique, 0, body, 8);
    put64(body, poll_kh);
    rt_expect_eq("POLL notification", notify(1, body, 8, 24), 24);
    return;
  }
  reply(unique, 0, body, 8);
}

static int serve_one(long n) {
  u32 len = get32(rq), op = get32(rq + 4);
  u64 unique = get64(rq + 8), id = get64(rq + 16);
  const u8* in = rq + 40;
  u8 body[256];
  rt_expect_eq("request length", len, n);
  if (op < 64) n_ops[op]++;
  switch (op) {
    case INIT: {
      rt_expect_eq("INIT major", get32(in), 7);
      rt_expect_eq("INIT minor", get32(in + 4), 21);
      rt_expect_eq("INIT flags", get32(in + 12), 0x77fb);
      memset(body, 0, 24);
      put32(body, streq(mode, "major6") ? 6 : 7);
      put32(body + 4, (u32)minor);
      put32(body + 8, 65536);
      put32(body + 12, streq(mode, "fileops") ? 0x402 : 0); /* POSIX and flock locks */
      if (streq(mode, "pagecache")) put32(body + 12, 0x2021); /* asynchronous reads, big writes, READDIRPLUS */
      put32(body + 20, streq(mode, "pagecache") ? 8192 : 4096); /* max_write */
      /* A daemon of minor 8 stops after the flags. */
      reply(unique, 0, body, minor < 9 ? 16 : 24);
      return 1;
    }
    case FORGET:
      forgotten += (int)get64(in);
      return 1;
    case BATCH_FORGET: {
      u32 count = get32(in);
      for (u32 i = 0; i < count; ++i) forgotten += (int)get64(in + 8 + 16 * i + 8);
      return 1;
    }
    case INTERRUPT:
      interrupts++;
      if (slow_unique && get64(in) == slow_unique) {
        reply(slow_unique, -EINTR, 0, 0);
        slow_unique = 0;
      }
      return 1;
    case DESTROY:
      reply(unique, 0, 0, 0);
      return 1;
    case GETLK:
    case SETLK:
    case SETLKW:
      serve_lock(op, unique, (u32)id, in);
      return 1;
    case IOCTL:
      serve_ioctl(unique, in);
      return 1;
    case POLL:
      serve_poll(unique, (u32)id, in);
      return 1;
    case FALLOCATE:
      rt_expect_eq("FALLOCATE offset", (long)get64(in + 8), 4096);
      rt_expect_eq("FALLOCATE length", (long)get64(in + 16), 8192);
      reply(unique, n_ops[FALLOCATE] == 1 ? 0 : -ENOSYS, 0, 0);
      return 1;
    case LOOKUP: {
      struct dentry* d = find((u32)id, (const char*)in);
      if (!d) {
        reply(unique, -ENOENT, 0, 0);
        return 1;
      }
      unsigned size = fill_entry(body, d->node);
      if (streq(mode, "badlen") && streq(d->name, "short")) {
        rt_expect_eq("short LOOKUP reply refused", reply_raw(unique, 0, body, size - 1, 16 + size - 1), -EINVAL);
        return 1;
      }
      reply(unique, 0, body, size);
      return 1;
    }
    case GETATTR:
    case SETATTR: {
      if (op == SETATTR && held_write) rt_expect_eq("SETATTR while a page write is unanswered", 1, 0);
      if (op == SETATTR) {
        u32 valid = get32(in);
        if (valid & 0x8) nodes[id].size = (u32)get64(in + 16);
        if (valid & 0x1) nodes[id].mode = (nodes[id].mode & S_IFMT) | (get32(in + 68) & 07777);
      }
      memset(body, 0, 104);
      put64(body, streq(mode, "bench") ? 0 : 1); /* the benchmark's stats each ask */
      fill_attr(body + 16, (u32)id);
      unsigned size = minor < 9 ? 96 : 104;
      if (streq(mode, "badlen") && op == GETATTR) {
        /* One byte more than the record: the kernel refuses it. */
        rt_expect_eq("long GETATTR reply refused", reply_raw(unique, 0, body, size + 1, 16 + size + 1), -EINVAL);
        return 1;
      }
      if (streq(mode, "baderr") && op == GETATTR) {
        rt_expect_eq("error -1000 refused", reply_raw(unique, -1000, 0, 0, 16), -EINVAL);
        rt_expect_eq("error +1 refused", reply_raw(unique, 1, 0, 0, 16), -EINVAL);
        rt_expect_eq("length field wrong", reply_raw(unique, 0, body, size, 16 + size + 4), -EINVAL);
        rt_expect_eq("unknown unique", reply_raw(unique + 1000, 0, body, size, 16 + size), -ENOENT);
        rt_expect_eq("short header", sys(SYS_write, devfd, (long)out, 15), -EINVAL);
        /* The request still waits: now an error with a body, which the
         * caller sees as EIO. */
        rt_expect_eq("error with a body", reply_raw(unique, -ENOENT, body, 8, 24), -EINVAL);
        rt_expect_eq("answered request is gone", reply_raw(unique, 0, body, size, 16 + size), -ENOENT);
        return 1;
      }
      reply(unique, 0, body, size);
      return 1;
    }
    case CREATE: {
      if (!streq(mode, "pagecache")) {
        reply(unique, -ENOSYS, 0, 0); /* MKNOD and OPEN instead, from now on */
        return 1;
      }
      const char* name = (const char*)in + 16;
      if (find((u32)id, name)) {
        reply(unique, -EEXIST, 0, 0);
        return 1;
      }
      u32 nid = new_node(S_IFREG | (get32(in + 4) & 07777));
      add_dent((u32)id, name, nid);
      unsigned size = fill_entry(body, nid);
      memset(body + size, 0, 16);
      put64(body + size, 100 + nid); /* the file handle */
      reply(unique, 0, body, size + 16);
      return 1;
    }
    case MKNOD:
    case MKDIR:
    case SYMLINK: {
      const char* name;
      u32 m, nid;
      if (op == MKNOD) {
        unsigned rec = minor < 12 ? 8 : 16;
        last_mknod_in_size = len - 40 - (slen((const char*)in + rec) + 1);
        m = get32(in), name = (const char*)in + rec;
      } else if (op == MKDIR) {
        m = S_IFDIR | get32(in), name = (const char*)in + 8;
      } else {
        m = S_IFLNK | 0777, name = (const char*)in;
      }
      if (find((u32)id, name)) {
        reply(unique, -EEXIST, 0, 0);
        return 1;
      }
      nid = new_node(m);
      if (op == SYMLINK) {
        const char* target = name + slen(name) + 1;
        nodes[nid].size = slen(target);
        memcpy(nodes[nid].data, target, nodes[nid].size);
      }
      add_dent((u32)id, name, nid);
      if (op == MKDIR) nodes[id].nlink++;
      reply(unique, 0, body, fill_entry(body, nid));
      return 1;
    }
    case LINK: {
      u32 old = (u32)get64(in);
      add_dent((u32)id, (const char*)in + 8, old);
      nodes[old].nlink++;
      reply(unique, 0, body, fill_entry(body, old));
      return 1;
    }
    case UNLINK:
    case RMDIR: {
      struct dentry* d = find((u32)id, (const char*)in);
      if (!d) {
        reply(unique, -ENOENT, 0, 0);
        return 1;
      }
      if (op == RMDIR && !dir_empty(d->node)) {
        reply(unique, -ENOTEMPTY, 0, 0);
        return 1;
      }
      if (op == RMDIR) nodes[id].nlink--, nodes[d->node].used = 0;
      else if (--nodes[d->node].nlink == 0) nodes[d->node].used = 0;
      d->used = 0;
      reply(unique, 0, 0, 0);
      return 1;
    }
    case RENAME: {
      u32 newdir = (u32)get64(in);
      const char* oldname = (const char*)in + 8;
      const char* newname = oldname + slen(oldname) + 1;
      struct dentry* d = find((u32)id, oldname);
      if (!d) {
        reply(unique, -ENOENT, 0, 0);
        return 1;
      }
      struct dentry* t = find(newdir, newname);
      if (t) t->used = 0;
      d->parent = newdir;
      scopy(d->name, newname, sizeof d->name);
      reply(unique, 0, 0, 0);
      return 1;
    }
    case READLINK:
      reply(unique, 0, nodes[id].data, nodes[id].size);
      return 1;
    case SETXATTR: {
      if (minor < 12) {
        reply(unique, -ENOSYS, 0, 0);
        return 1;
      }
      u32 size = get32(in);
      const char* name = (const char*)in + 8;
      scopy(nodes[id].xname, name, sizeof nodes[id].xname);
      nodes[id].xlen = size < 32 ? size : 32;
      memcpy(nodes[id].xvalue, name + slen(name) + 1, nodes[id].xlen);
      reply(unique, 0, 0, 0);
      return 1;
    }
    case GETXATTR:
    case LISTXATTR: {
      u32 size = get32(in);
      const char* data = nodes[id].xvalue;
      u32 len = nodes[id].xlen;
      if (op == GETXATTR && streq(mode, "pagecache") && id == 1) {
        /* The daemon's counters, for the client to check as it goes. */
        const char* nm = (const char*)in + 8;
        u32 v = streq(nm, "user.n_write") ? (u32)writes : streq(nm, "user.n_cachew") ? (u32)cache_writes
              : streq(nm, "user.n_read") ? (u32)n_ops[READ] : streq(nm, "user.n_lookup") ? (u32)n_ops[LOOKUP]
              : streq(nm, "user.n_forget") ? (u32)forgotten : streq(nm, "user.n_late") ? (u32)late_writes
              : streq(nm, "user.n_forget1") ? (u32)n_ops[FORGET]
              : max_read_size;
        put32(body, v);
        reply(unique, 0, body, 4);
        return 1;
      }
      if (op == LISTXATTR) data = nodes[id].xname, len = nodes[id].xname[0] ? slen(nodes[id].xname) + 1 : 0;
      else if (!nodes[id].xname[0] || !streq(nodes[id].xname, (const char*)in + 8)) {
        reply(unique, -ENODATA, 0, 0);
        return 1;
      }
      if (!size) {
        memset(body, 0, 8);
        put32(body, len);
        reply(unique, 0, body, 8);
      } else if (size < len) {
        reply(unique, -ERANGE, 0, 0);
      } else {
        reply(unique, 0, data, len);
      }
      return 1;
    }
    case REMOVEXATTR:
      nodes[id].xname[0] = 0, nodes[id].xlen = 0;
      reply(unique, 0, 0, 0);
      return 1;
    case OPEN:
    case OPENDIR:
      memset(body, 0, 16);
      put64(body, 100 + id); /* the file handle */
      /* Where a read must reach the daemon whatever the size, the cache is
       * bypassed (ignored for directories). */
      if (streq(mode, "notify") && find(1, "kept") && find(1, "kept")->node == id)
        put32(body + 8, 2); /* FOPEN_KEEP_CACHE: reads see what STORE left */
      else if (find(1, "direct") && find(1, "direct")->node == id)
        put32(body + 8, 1); /* FOPEN_DIRECT_IO */
      else if (streq(mode, "slow") || streq(mode, "death") || streq(mode, "control") || streq(mode, "notify"))
        put32(body + 8, 1); /* FOPEN_DIRECT_IO */
      reply(unique, 0, body, 16);
      return 1;
    case READ: {
      u64 fh = get64(in), off = get64(in + 8);
      u32 size = get32(in + 16);
      rt_expect_eq("READ handle", (long)fh, (long)(100 + id));
      if ((streq(mode, "slow") || streq(mode, "control")) && id != 1) {
        /* Keep the caller waiting until it is interrupted. */
        slow_unique = unique;
        sys(SYS_write, sync_pipe[1], (long)"r", 1);
        return 1;
      }
      if (streq(mode, "notify") && find(1, "poke") && find(1, "poke")->node == id) {
        /* No directory lock is held by a reader: notifications may take them. */
        send_notifications();
        reply(unique, 0, 0, 0);
        return 1;
      }
      if (streq(mode, "death") && id != 1) {
        sys(SYS_close, devfd, 0, 0);
        return 0;
      }
      if (size > max_read_size) max_read_size = size;
      if (off > nodes[id].size) off = nodes[id].size;
      if (size > nodes[id].size - off) size = nodes[id].size - (u32)off;
      /* "liar" claims 8192 bytes in its attributes but has only 100. */
      if (find(1, "liar") && find(1, "liar")->node == id) size = off < 100 ? 100 - (u32)off : 0;
      if (splice_io) reply_moved(unique, nodes[id].data + off, size);
      else reply(unique, 0, nodes[id].data + off, size);
      return 1;
    }
    case WRITE: {
      unsigned rec = minor < 9 ? 24 : 40;
      u64 off = get64(in + 8);
      u32 size = get32(in + 16);
      writes++;
      last_write_in_size = len - 40 - size;
      if (off + size > MAX_DATA) {
        reply(unique, -EIO, 0, 0);
        return 1;
      }
      if (streq(mode, "pagecache") && size && in[rec] == 'O') {
        /* Claims more than it was sent, storing nothing. */
        memset(body, 0, 8);
        put32(body, size + 1000);
        reply(unique, 0, body, 8);
        return 1;
      }
      if (streq(mode, "pagecache") && size && in[rec] == 'S') size /= 2; /* takes half */
      memcpy(nodes[id].data + off, in + rec, size);
      if (get32(in + 20) & 1) cache_writes++; /* FUSE_WRITE_CACHE: from a mapping */
      if ((get32(in + 20) & 1) && find(1, "hold") && find(1, "hold")->node == id) {
        if (off >= 4096) late_writes++;
        if (off == 0 && !held_write) {
          held_write = unique;
          return 1;
        }
      }
      if (off + size > nodes[id].size) nodes[id].size = (u32)(off + size);
      memset(body, 0, 8);
      put32(body, size);
      reply(unique, 0, body, 8);
      return 1;
    }
    case READDIR:
    case READDIRPLUS: {
      u64 off = get64(in + 8);
      unsigned used = 0, k = 0, plus = op == READDIRPLUS ? 128 : 0;
      u8* p = out + 16;
      for (unsigned i = 0; i < 64; ++i) {
        if (!dents[i].used || dents[i].parent != id) continue;
        if (k++ < off) continue;
        unsigned nl = slen(dents[i].name), rec = plus + ((24 + nl + 7) & ~7u);
        if (used + rec > get32(in + 16)) break;
        memset(p + used, 0, rec);
        if (plus) {
          fill_entry(p + used, dents[i].node);
          /* "odd" comes with no valid file type: not to be bound. */
          if (streq(dents[i].name, "odd")) put32(p + used + 40 + 60, 0644);
        }
        put64(p + used + plus, dents[i].node);
        put64(p + used + plus + 8, k);
        put32(p + used + plus + 16, streq(mode, "baddirent") ? 0 : nl);
        put32(p + used + plus + 20, nodes[dents[i].node].mode >> 12);
        memcpy(p + used + plus + 24, dents[i].name, nl);
        used += rec;
      }
      put32(out, 16 + used);
      put32(out + 4, 0);
      put64(out + 8, unique);
      rt_expect_eq("READDIR reply", dev_write(out, 16 + used), 16 + used);
      return 1;
    }
    case STATFS: {
      memset(body, 0, 80);
      put64(body, 1000), put64(body + 8, 600), put64(body + 16, 500), put64(body + 24, 32), put64(body + 32, 20);
      put32(body + 40, 4096), put32(body + 44, 255), put32(body + 48, 4096);
      reply(unique, 0, body, 80);
      return 1;
    }
    case FLUSH:
      if (streq(mode, "fileops")) {
        /* The closing owner's POSIX locks go. */
        drop_locks((u32)id, get64(in + 16), 0);
        reply(unique, 0, 0, 0);
        return 1;
      }
      reply(unique, -ENOSYS, 0, 0); /* never asked again */
      return 1;
    case RELEASE:
      if (get32(in + 12) & 2) {
        flock_unlocks++;
        drop_locks((u32)id, get64(in + 16), 1);
      }
      reply(unique, 0, 0, 0);
      return 1;
    case FSYNC:
    case RELEASEDIR:
      reply(unique, 0, 0, 0);
      return 1;
    case ACCESS:
      if (streq(mode, "basic")) {
        /* The owner's bits decide; other daemons have no ACCESS. */
        u32 want = (get32(in) & 7) << 6;
        reply(unique, (nodes[id].mode & want) == want ? 0 : -EACCES, 0, 0);
        return 1;
      }
      reply(unique, -ENOSYS, 0, 0);
      return 1;
    default:
      reply(unique, -ENOSYS, 0, 0);
      return 1;
  }
}

/* ---- The client ------------------------------------------------------------ */

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static long stat_(const char* p, struct stat64* st) { return sys(SYS_stat64, (long)p, (long)st, 0); }
static long open_(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0644); }
static long cl(long fd) { return sys(SYS_close, fd, 0, 0); }
static long wr(long fd, const void* b, long n) { return sys(SYS_write, fd, (long)b, n); }
static long rd(long fd, void* b, long n) { return sys(SYS_read, fd, (long)b, n); }

static u8 big[20000], back[20000];


/* The names getdents64 lists for a directory, joined by spaces. */
static void list_dir(const char* path, char* names, unsigned room) {
  static u8 buf[2048];
  names[0] = 0;
  long fd = open_(path, O_RDONLY | O_DIRECTORY);
  rt_expect(fd >= 0, "opendir", fd);
  if (fd < 0) return;
  unsigned at = 0;
  for (;;) {
    long n = sys(SYS_getdents64, fd, (long)buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) rt_expect_eq("getdents64", n, 0);
      break;
    }
    for (long o = 0; o < n;) {
      unsigned reclen = buf[o + 16] | buf[o + 17] << 8;
      const char* nm = (const char*)buf + o + 19;
      o += reclen;
      if (streq(nm, ".") || streq(nm, "..")) continue;
      for (unsigned i = 0; nm[i] && at + 2 < room; ++i) names[at++] = nm[i];
      if (at + 1 < room) names[at++] = ' ';
    }
  }
  names[at] = 0;
  cl(fd);
}

static void client_basic(void) {
  struct stat64 st;
  rt_expect_eq("stat root", stat_("/mnt", &st), 0);
  rt_expect_eq("root is a directory", st.st_mode & S_IFMT, S_IFDIR);
  rt_expect_eq("mkdir", sys(SYS_mkdir, (long)"/mnt/d", 0755, 0), 0);
  long fd = open_("/mnt/d/f", O_CREAT | O_RDWR);
  rt_expect(fd >= 0, "create", fd);
  rt_expect_eq("write", wr(fd, "hello world", 11), 11);
  rt_expect_eq("close", cl(fd), 0);
  rt_expect_eq("stat file", stat_("/mnt/d/f", &st), 0);
  rt_expect_eq("size", st.st_size_lo, 11);
  rt_expect_eq("regular", st.st_mode & S_IFMT, S_IFREG);
  rt_expect_eq("64-bit inode number, high word", st.st_ino_hi, 1);
  char buf[32];
  fd = open_("/mnt/d/f", O_RDONLY);
  rt_expect_eq("read", rd(fd, buf, sizeof buf), 11);
  rt_expect_eq("read back", memcmp(buf, "hello world", 11), 0);
  rt_expect_eq("read at end", rd(fd, buf, sizeof buf), 0);
  cl(fd);

  /* Larger than max_write (4096): several WRITE requests. */
  for (unsigned i = 0; i < sizeof big; ++i) big[i] = (u8)(i * 7 + i / 251);
  fd = open_("/mnt/big", O_CREAT | O_RDWR | O_TRUNC);
  rt_expect_eq("big write", wr(fd, big, sizeof big), sizeof big);
  rt_expect_eq("fsync", sys(SYS_fsync, fd, 0, 0), 0);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("big read", rd(fd, back, sizeof back), sizeof back);
  rt_expect_eq("big read back", memcmp(big, back, sizeof big), 0);
  /* Again from the daemon (a new open drops the cached pages); in "splice"
   * mode its whole pages are moved in through the pipe. */
  cl(fd);
  fd = open_("/mnt/big", O_RDWR);
  memset(back, 0, sizeof back);
  rt_expect_eq("big read from the daemon", rd(fd, back, sizeof back), sizeof back);
  rt_expect_eq("big read back from the daemon", memcmp(big, back, sizeof big), 0);
  rt_expect_eq("ftruncate", rt_syscall(SYS_ftruncate64, fd, 0, 5000, 0, 0, 0), 0);
  rt_expect_eq("fstat", sys(SYS_fstat64, fd, (long)&st, 0), 0);
  rt_expect_eq("size after truncate", st.st_size_lo, 5000);
  cl(fd);

  /* Direct I/O: the data go between the daemon and the caller's own pages,
   * here at offsets that start and end inside pages, in WRITEs of at most
   * max_write bytes. */
  fd = open_("/mnt/direct", O_CREAT | O_RDWR);
  rt_expect_eq("direct seek", sys(SYS_lseek, fd, 1000, 0), 1000);
  rt_expect_eq("direct write", wr(fd, big + 3, 9000), 9000);
  rt_expect_eq("direct seek back", sys(SYS_lseek, fd, 1000, 0), 1000);
  memset(back, 0xee, sizeof back);
  rt_expect_eq("direct read", rd(fd, back + 5, 9000), 9000);
  rt_expect_eq("direct read back", memcmp(back + 5, big + 3, 9000), 0);
  rt_expect_eq("bytes around the read kept", back[4] == 0xee && back[9005] == 0xee, 1);
  /* A read past the end is short: the hole before 1000 reads as zeros. */
  rt_expect_eq("direct seek to 0", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("direct short read", rd(fd, back + 1, 15000), 10000);
  rt_expect_eq("hole", back[1] == 0 && back[1000] == 0, 1);
  rt_expect_eq("data after the hole", memcmp(back + 1001, big + 3, 9000), 0);
  cl(fd);
  rt_expect_eq("unlink direct", sys(SYS_unlink, (long)"/mnt/direct", 0, 0), 0);

  /* The first page of big through a shared mapping: read from the cache,
   * written back to the daemon when the mapping goes. */
  fd = open_("/mnt/big", O_RDWR);
  u8* m = (u8*)rt_syscall(SYS_mips_mmap, 0, 4096, 3 /* read, write */, 1 /* shared */, fd, 0);
  rt_expect((long)m > 0 || (long)m < -4095, "mmap", (long)m);
  rt_expect_eq("mapped data", memcmp(m, big, 100), 0);
  memcpy(m, "mapped", 6);
  rt_expect_eq("munmap", sys(SYS_munmap, (long)m, 4096, 0), 0);
  cl(fd);
  fd = open_("/mnt/big", O_RDONLY); /* no FOPEN_KEEP_CACHE: read from the daemon again */
  rt_expect_eq("read after munmap", rd(fd, buf, 8), 8);
  rt_expect_eq("mapping written back", memcmp(buf, "mapped", 6), 0);
  rt_expect_eq("the rest kept", memcmp(buf + 6, big + 6, 2), 0);
  cl(fd);
  /* A nonlinear shared mapping (of a descriptor that may write, as shared
   * mappings need): the file's second page at its start. */
  fd = open_("/mnt/big", O_RDWR);
  m = (u8*)rt_syscall(SYS_mips_mmap, 0, 8192, 1 /* read */, 1 /* shared */, fd, 0);
  rt_expect((long)m > 0 || (long)m < -4095, "mmap two pages", (long)m);
  rt_expect_eq("remap_file_pages", rt_syscall(SYS_remap_file_pages, (long)m, 4096, 0, 1, 0, 0), 0);
  rt_expect_eq("second page at the start", memcmp(m, big + 4096, 100), 0);
  rt_expect_eq("munmap", sys(SYS_munmap, (long)m, 8192, 0), 0);
  cl(fd);

  char names[128];
  list_dir("/mnt/d", names, sizeof names);
  rt_expect(streq(names, "f "), names, 0);
  list_dir("/mnt", names, sizeof names);
  rt_expect(streq(names, "d big "), names, 0);

  rt_expect_eq("link", sys(SYS_link, (long)"/mnt/d/f", (long)"/mnt/g", 0), 0);
  rt_expect_eq("stat link", stat_("/mnt/g", &st), 0);
  rt_expect_eq("two links", st.st_nlink, 2);
  rt_expect_eq("rename", sys(SYS_rename, (long)"/mnt/g", (long)"/mnt/d/h", 0), 0);
  rt_expect_eq("old name gone", stat_("/mnt/g", &st), -ENOENT);
  rt_expect_eq("new name", stat_("/mnt/d/h", &st), 0);
  rt_expect_eq("symlink", sys(SYS_symlink, (long)"d/h", (long)"/mnt/s", 0), 0);
  long n = sys(SYS_readlink, (long)"/mnt/s", (long)buf, sizeof buf);
  rt_expect_eq("readlink", n, 3);
  rt_expect_eq("link text", memcmp(buf, "d/h", 3), 0);
  fd = open_("/mnt/s", O_RDONLY);
  rt_expect_eq("read through symlink", rd(fd, buf, 5), 5);
  rt_expect_eq("data through symlink", memcmp(buf, "hello", 5), 0);
  cl(fd);
  rt_expect_eq("setxattr", rt_syscall(SYS_setxattr, (long)"/mnt/d/h", (long)"user.a", (long)"v1", 2, 0, 0), 0);
  rt_expect_eq("getxattr", rt_syscall(SYS_getxattr, (long)"/mnt/d/h", (long)"user.a", (long)buf, sizeof buf, 0, 0), 2);
  rt_expect_eq("xattr value", memcmp(buf, "v1", 2), 0);
  rt_expect_eq("getxattr size", rt_syscall(SYS_getxattr, (long)"/mnt/d/h", (long)"user.a", 0, 0, 0, 0), 2);
  rt_expect_eq("listxattr", rt_syscall(SYS_listxattr, (long)"/mnt/d/h", (long)buf, sizeof buf, 0, 0, 0), 7);
  rt_expect(streq(buf, "user.a"), buf, 0);
  rt_expect_eq("removexattr", rt_syscall(SYS_removexattr, (long)"/mnt/d/h", (long)"user.a", 0, 0, 0, 0), 0);
  rt_expect_eq("getxattr removed", rt_syscall(SYS_getxattr, (long)"/mnt/d/h", (long)"user.a", (long)buf, sizeof buf, 0, 0), -ENODATA);
  rt_expect_eq("rmdir non-empty", sys(SYS_rmdir, (long)"/mnt/d", 0, 0), -ENOTEMPTY);
  /* access(2) and chdir ask the daemon (no default_permissions). */
  rt_expect_eq("chmod", sys(SYS_chmod, (long)"/mnt/d/h", 0444, 0), 0);
  rt_expect_eq("access for writing refused by the daemon", sys(SYS_access, (long)"/mnt/d/h", W_OK, 0), -EACCES);
  rt_expect_eq("access for reading", sys(SYS_access, (long)"/mnt/d/h", R_OK, 0), 0);
  char* no_args[] = {0};
  rt_expect_eq("exec without execute bits", sys(SYS_execve, (long)"/mnt/d/h", (long)no_args, (long)no_args), -EACCES);
  rt_expect_eq("chdir", sys(SYS_chdir, (long)"/mnt/d", 0, 0), 0);
  rt_expect_eq("relative stat", stat_("h", &st), 0);
  rt_expect_eq("chdir back", sys(SYS_chdir, (long)"/", 0, 0), 0);
  /* A file past 2 GiB - 1 bytes opens only with O_LARGEFILE. */
  rt_expect_eq("grow past 2 GiB", rt_syscall(SYS_truncate64, (long)"/mnt/d/f", 0, (long)0x80000000u, 0, 0, 0), 0);
  rt_expect_eq("open without O_LARGEFILE", open_("/mnt/d/f", O_RDONLY), -EOVERFLOW);
  fd = open_("/mnt/d/f", O_RDONLY | O_LARGEFILE);
  rt_expect(fd >= 0, "open with O_LARGEFILE", fd);
  cl(fd);
  rt_expect_eq("unlink", sys(SYS_unlink, (long)"/mnt/d/h", 0, 0), 0);
  rt_expect_eq("unlink", sys(SYS_unlink, (long)"/mnt/d/f", 0, 0), 0);
  rt_expect_eq("rmdir", sys(SYS_rmdir, (long)"/mnt/d", 0, 0), 0);
  /* After eight requests the daemon reads the forgets of the removed nodes. */
  for (int i = 0; i < 10; ++i) stat_("/mnt/absent", &st);
  rt_expect_eq("missing", stat_("/mnt/nothing", &st), -ENOENT);
  u32 sfs[24];
  rt_expect_eq("statfs64", sys(SYS_statfs64, (long)"/mnt", 96, (long)sfs), 0);
  rt_expect_eq("statfs magic", sfs[0], 0x65735546);
  rt_expect_eq("statfs blocks", sfs[4], 1000);
}

/* fcntl's 36-byte lock record. */
struct flock_rec {
  short l_type, l_whence;
  int l_start, l_len, l_sysid, l_pid, pad[4];
};
static long lock_(long fd, long cmd, int type, int start, int len, struct flock_rec* r) {
  memset(r, 0, sizeof *r);
  r->l_type = (short)type, r->l_start = start, r->l_len = len;
  return sys(SYS_fcntl, fd, cmd, (long)r);
}
enum { F_SETLK = 6, F_GETLK = 14, LOCK_EX = 2, LOCK_NB = 4, F_WRLCK = 1, F_UNLCK = 2 };
struct pollfd {
  int fd;
  short events, revents;
};

static void client_fileops(void) {
  struct flock_rec r;
  long a = open_("/mnt/lk", O_CREAT | O_RDWR), b = open_("/mnt/lk", O_RDWR);
  /* POSIX locks belong to the descriptor table: both opens are one owner. */
  rt_expect_eq("write lock through a", lock_(a, F_SETLK, F_WRLCK, 0, 100, &r), 0);
  rt_expect_eq("same owner through b", lock_(b, F_SETLK, F_WRLCK, 0, 100, &r), 0);
  long me = sys(SYS_getpid, 0, 0, 0);
  long child = sys(SYS_fork, 0, 0, 0);
  if (child == 0) {
    /* Another table: the daemon reports the parent's lock and refuses ours. */
    rt_expect_eq("GETLK", lock_(a, F_GETLK, F_WRLCK, 50, 10, &r), 0);
    rt_expect_eq("conflict type", r.l_type, F_WRLCK);
    rt_expect_eq("conflict start", r.l_start, 0);
    rt_expect_eq("conflict length", r.l_len, 100);
    rt_expect_eq("conflict pid", r.l_pid, me);
    rt_expect_eq("conflicting SETLK", lock_(a, F_SETLK, F_WRLCK, 50, 10, &r), -EAGAIN);
    rt_expect_eq("free range", lock_(a, F_SETLK, F_WRLCK, 200, 10, &r), 0);
    exit_(rt_failures);
  }
  int status = -1;
  rt_syscall(SYS_wait4, child, (long)&status, 0, 0, 0, 0);
  rt_expect_eq("lock child", status, 0);
  rt_expect_eq("GETLK reply with end before start", lock_(a, F_GETLK, F_WRLCK, 999, 1, &r), -EIO);
  rt_expect_eq("GETLK of our own range", lock_(a, F_GETLK, F_WRLCK, 0, 10, &r), 0);
  rt_expect_eq("no conflict with ourselves", r.l_type, F_UNLCK);
  /* flock locks belong to each open file. */
  rt_expect_eq("flock a", sys(SYS_flock, a, LOCK_EX | LOCK_NB, 0), 0);
  rt_expect_eq("flock b conflicts", sys(SYS_flock, b, LOCK_EX | LOCK_NB, 0), -EAGAIN);
  /* Closing a: its RELEASE asks the daemon to drop a's flock locks. */
  cl(a);
  long c = open_("/mnt/lk", O_RDWR); /* the RELEASE of a is answered before this OPEN */
  rt_expect_eq("flock b after a's release", sys(SYS_flock, b, LOCK_EX | LOCK_NB, 0), 0);
  cl(c);

  /* Ioctls: the command's own area in and out, bounded by its size. */
  u8 io[16];
  for (unsigned i = 0; i < 16; ++i) io[i] = (u8)i;
  rt_expect_eq("ioctl result", sys(SYS_ioctl, b, IOC_SWAB, (long)io), 7);
  rt_expect(io[0] == 15 && io[15] == 0, "ioctl output copied back", io[0]);
  rt_expect_eq("ioctl output beyond its size", sys(SYS_ioctl, b, IOC_LONG, (long)io), -EIO);
  rt_expect_eq("RETRY of a restricted ioctl", sys(SYS_ioctl, b, IOC_RETRY, 0), -EIO);
  static u8 big[IOC_BIG_SIZE];
  for (unsigned i = 0; i < IOC_BIG_SIZE; ++i) big[i] = (u8)(i * 7);
  rt_expect_eq("ioctl over two pages", sys(SYS_ioctl, b, IOC_BIG, (long)big), 9);
  unsigned wrong = 0;
  for (unsigned i = 0; i < IOC_BIG_SIZE; ++i) wrong += big[i] != (u8)(i * 7 + 1);
  rt_expect_eq("ioctl output over two pages", wrong, 0);
  long d = open_("/mnt", O_RDONLY | O_DIRECTORY);
  rt_expect_eq("directory ioctl", sys(SYS_ioctl, d, IOC_DIR, 0), 5);
  cl(d);
  int blk = 3;
  rt_expect_eq("FIBMAP", sys(SYS_ioctl, b, 0x20000001, (long)&blk), 0);
  rt_expect_eq("no block device: block 0", blk, 0);

  /* Poll: nothing at first; a sleeping poller is woken by the daemon. */
  struct pollfd p = {(int)b, 1, 0};
  rt_expect_eq("poll, nothing ready", sys(SYS_poll, (long)&p, 1, 0), 0);
  rt_expect_eq("poll woken by notification", sys(SYS_poll, (long)&p, 1, 5000), 1);
  rt_expect_eq("readable", p.revents, 1);
  long np = open_("/mnt/nopoll", O_CREAT | O_RDWR);
  struct pollfd q = {(int)np, 1 | 4, 0};
  rt_expect_eq("poll unsupported", sys(SYS_poll, (long)&q, 1, 0), 1);
  rt_expect_eq("default mask", q.revents, 1 | 4);
  rt_expect_eq("later polls ask nothing", sys(SYS_poll, (long)&p, 1, 0), 1);
  rt_expect_eq("later polls: default mask", p.revents, 1);
  cl(np);

  rt_expect_eq("fallocate", rt_syscall(SYS_fallocate, b, 0, 4096, 0, 8192, 0), 0);
  rt_expect_eq("fallocate unsupported", rt_syscall(SYS_fallocate, b, 0, 4096, 0, 8192, 0), -EOPNOTSUPP);
  rt_expect_eq("not asked again", rt_syscall(SYS_fallocate, b, 0, 4096, 0, 8192, 0), -EOPNOTSUPP);
  cl(b);
}

static void client_minor(void) {
  struct stat64 st;
  long fd = open_("/mnt/f", O_CREAT | O_RDWR);
  rt_expect(fd >= 0, "create", fd);
  rt_expect_eq("write", wr(fd, "abcdef", 6), 6);
  cl(fd);
  rt_expect_eq("stat", stat_("/mnt/f", &st), 0);
  rt_expect_eq("size", st.st_size_lo, 6);
  char buf[8];
  fd = open_("/mnt/f", O_RDONLY);
  rt_expect_eq("read", rd(fd, buf, 8), 6);
  cl(fd);
  /* A daemon without ACCESS is asked once; every access is allowed. */
  for (int i = 0; i < 2; ++i) rt_expect_eq("access without ACCESS", sys(SYS_access, (long)"/mnt/f", W_OK, 0), 0);
  if (minor == 11) {
    /* SETXATTR answered with ENOSYS is not asked again. */
    for (int i = 0; i < 2; ++i)
      rt_expect_eq("setxattr unsupported", rt_syscall(SYS_setxattr, (long)"/mnt/f", (long)"user.a", (long)"v", 1, 0, 0), -EOPNOTSUPP);
    long d = open_("/mnt", O_RDONLY | O_DIRECTORY);
    rt_expect_eq("directory ioctl below minor 18", sys(SYS_ioctl, d, IOC_DIR, 0), -ENOTTY);
    cl(d);
  }
}

static void client_major6(void) {
  struct stat64 st;
  rt_expect_eq("stat refused", stat_("/mnt/f", &st), -ECONNREFUSED);
  rt_expect_eq("create refused", open_("/mnt/f", O_CREAT | O_RDWR), -ECONNREFUSED);
}

static void client_badlen(void) {
  struct stat64 st;
  rt_expect_eq("mkdir", sys(SYS_mkdir, (long)"/mnt/short", 0755, 0), 0);
  /* The root's attributes are never cached: stat asks for them. */
  rt_expect_eq("long GETATTR reply", stat_("/mnt", &st), -EIO);
  /* baderr answers this one properly. */
  rt_expect_eq("short LOOKUP reply", stat_("/mnt/short/x", &st), streq(mode, "badlen") ? -EIO : -ENOENT);
}

static void client_baddirent(void) {
  long fd = open_("/mnt/f", O_CREAT | O_RDWR);
  cl(fd);
  static u8 buf[512];
  fd = open_("/mnt", O_RDONLY | O_DIRECTORY);
  rt_expect_eq("empty name in READDIR", sys(SYS_getdents64, fd, (long)buf, sizeof buf), -EIO);
  cl(fd);
}

static volatile int alarms;
static void on_alarm(int sig) { alarms += sig == SIGALRM; }

static void client_slow(void) {
  long fd = open_("/mnt/f", O_CREAT | O_RDWR);
  unsigned act[6] = {0, (unsigned)on_alarm, 0, 0, 0, 0};
  rt_syscall(SYS_rt_sigaction, SIGALRM, (long)act, 0, 16, 0, 0);
  /* Another process signals the reader once its READ waits. */
  long me = sys(SYS_getpid, 0, 0, 0);
  long signaller = sys(SYS_fork, 0, 0, 0);
  if (signaller == 0) {
    char c;
    sys(SYS_read, sync_pipe[0], (long)&c, 1);
    sys(SYS_kill, me, SIGALRM, 0);
    exit_(0);
  }
  char buf[8];
  rt_expect_eq("shared mapping of a direct-I/O open", rt_syscall(SYS_mips_mmap, 0, 4096, 3, 1, fd, 0), -ENODEV);
  rt_expect_eq("interrupted read", rd(fd, buf, 8), -EINTR);
  rt_expect_eq("handler ran", alarms, 1);
  int status = -1;
  rt_syscall(SYS_wait4, signaller, (long)&status, 0, 0, 0, 0);
  cl(fd);
}

static void client_death(void) {
  long fd = open_("/mnt/f", O_CREAT | O_RDWR);
  char buf[8];
  rt_expect_eq("read while the daemon dies", rd(fd, buf, 8), -ECONNABORTED);
  struct stat64 st;
  rt_expect_eq("later calls", stat_("/mnt", &st), -ENOTCONN);
  cl(fd);
}

static long text_file(const char* path, long flags, char* buf, long n, const char* put) {
  long fd = open_(path, flags);
  if (fd < 0) return fd;
  long r = put ? wr(fd, put, slen(put)) : rd(fd, buf, n);
  if (!put && r >= 0) buf[r] = 0;
  cl(fd);
  return r;
}

/* The mount's backing device in the class "bdi", named by the device
 * number of the mount with the suffix; the path is kept to check after
 * the unmount that it went with it. */
static char bdi_dir[64];
static void put_dec(char* p, unsigned v) {
  char t[12];
  unsigned n = 0;
  do t[n++] = (char)('0' + v % 10), v /= 10;
  while (v);
  while (n) *p++ = t[--n];
  *p = 0;
}
static void check_bdi(u32 major, u32 minor_, const char* suffix, const char* read_ahead) {
  sys(SYS_mkdir, (long)"/sys", 0755, 0);
  rt_expect_eq("mount sysfs", rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
  scopy(bdi_dir, "/sys/class/bdi/", sizeof bdi_dir);
  put_dec(bdi_dir + slen(bdi_dir), major);
  scopy(bdi_dir + slen(bdi_dir), ":", 2);
  put_dec(bdi_dir + slen(bdi_dir), minor_);
  scopy(bdi_dir + slen(bdi_dir), suffix, sizeof bdi_dir - slen(bdi_dir));
  char path[96], buf[16];
  scopy(path, bdi_dir, sizeof path);
  scopy(path + slen(path), "/max_ratio", sizeof path - slen(path));
  rt_expect_eq("read max_ratio", text_file(path, O_RDONLY, buf, 15, 0), 2);
  rt_expect(streq(buf, "1\n"), path, 0);
  if (!read_ahead) return;
  scopy(path + slen(bdi_dir), "/read_ahead_kb", sizeof path - slen(bdi_dir));
  rt_expect_eq("read read_ahead_kb", text_file(path, O_RDONLY, buf, 15, 0), (long)slen(read_ahead));
  rt_expect(streq(buf, read_ahead), path, 0);
}
static void check_bdi_gone(void) {
  if (!bdi_dir[0]) return;
  struct stat64 st;
  rt_expect_eq("backing device gone with the mount", stat_(bdi_dir, &st), -ENOENT);
  rt_expect_eq("umount sysfs", sys(SYS_umount, (long)"/sys", 0, 0), 0);
}

static void client_control(void) {
  rt_expect_eq("mkdir /ctl", sys(SYS_mkdir, (long)"/ctl", 0755, 0), 0);
  rt_expect_eq("mount fusectl", rt_syscall(SYS_mount, (long)"none", (long)"/ctl", (long)"fusectl", 0, 0, 0), 0);
  char names[64], path[96], buf[32];
  list_dir("/ctl", names, sizeof names);
  unsigned n = 0;
  while (names[n] && names[n] != ' ') ++n;
  rt_expect(n > 0 && names[n] == ' ' && names[n + 1] == 0, "one connection", n);
  names[n] = 0;
  /* The directory is the device number: major in the bits from 20 on. */
  u32 dev = 0;
  for (unsigned i = 0; i < n; ++i) dev = dev * 10 + (u32)(names[i] - '0');
  /* Nothing has waited for the INIT reply yet: the read-ahead may still be
   * the kernel's or already the daemon's. */
  check_bdi(dev >> 20, dev & 0xfffff, "", 0);
  scopy(path, "/ctl/", sizeof path);
  scopy(path + 5, names, sizeof path - 5);
  unsigned dl = slen(path);
  scopy(path + dl, "/max_background", sizeof path - dl);
  rt_expect_eq("read max_background", text_file(path, O_RDONLY, buf, 31, 0), 3);
  rt_expect(streq(buf, "12\n"), buf, 0);
  rt_expect_eq("write 0x10", text_file(path, O_WRONLY, 0, 0, "0x10"), 4);
  text_file(path, O_RDONLY, buf, 31, 0);
  rt_expect(streq(buf, "16\n"), buf, 0);
  rt_expect_eq("write 70000", text_file(path, O_WRONLY, 0, 0, "70000"), -EINVAL);
  scopy(path + dl, "/congestion_threshold", sizeof path - dl);
  rt_expect_eq("write 12", text_file(path, O_WRONLY, 0, 0, "12\n"), 3);
  text_file(path, O_RDONLY, buf, 31, 0);
  rt_expect(streq(buf, "12\n"), buf, 0);

  scopy(path + dl, "/waiting", sizeof path - dl);
  long wfd = open_(path, O_RDONLY);
  rt_expect_eq("waiting, first byte", rd(wfd, buf, 1), 1);
  rt_expect_eq("waiting, second byte", rd(wfd, buf + 1, 1), 1);
  rt_expect(buf[0] >= '0' && buf[0] <= '9' && buf[1] == '\n', "a count of waiting requests", buf[0]);
  cl(wfd);
  scopy(path + dl, "/abort", sizeof path - dl);
  rt_expect_eq("abort", text_file(path, O_WRONLY, 0, 0, "x"), 1);
  struct stat64 st;
  rt_expect_eq("later calls", stat_("/mnt", &st), -ENOTCONN);
  rt_expect_eq("umount /ctl", sys(SYS_umount, (long)"/ctl", 0, 0), 0);
}

static void client_notify(void) {
  static char data[5000];
  memset(data, 'a', sizeof data);
  long fd = open_("/mnt/n", O_CREAT | O_RDWR);
  rt_expect_eq("write", wr(fd, data, sizeof data), sizeof data);
  cl(fd);
  rt_expect_eq("mkdir", sys(SYS_mkdir, (long)"/mnt/dd", 0755, 0), 0);
  /* Held open, so that the directory cannot be emptied. */
  fd = open_("/mnt/dd/x", O_CREAT | O_RDWR);
  long kept = open_("/mnt/kept", O_CREAT | O_RDWR);
  memset(data, 'b', sizeof data);
  rt_expect_eq("write kept", wr(kept, data, sizeof data), sizeof data);
  cl(kept);
  long poke = open_("/mnt/poke", O_CREAT | O_RDWR);
  char c;
  rt_expect_eq("poke", rd(poke, &c, 1), 0);
  cl(poke);
  cl(fd);
  struct stat64 st;
  rt_expect_eq("stat after notifications", stat_("/mnt/n", &st), 0);
  rt_expect_eq("size", st.st_size_lo, 5000);
  rt_expect_eq("child still there", stat_("/mnt/dd/x", &st), 0);
  kept = open_("/mnt/kept", O_RDONLY);
  char got[20];
  rt_expect_eq("read kept", rd(kept, got, sizeof got), sizeof got);
  unsigned zeros = 0;
  for (unsigned i = 10; i < sizeof got; ++i) zeros += got[i] != 'b';
  rt_expect_eq("bytes behind a partial STORE are the file's", zeros, 0);
  cl(kept);
}

static void client_bench(const char* count, const char* target) {
  unsigned n = 0;
  for (const char* c = count; *c >= '0' && *c <= '9'; ++c) n = n * 10 + (unsigned)(*c - '0');
  const char* path = "/mnt";
  if (streq(target, "tmpfs")) {
    path = "/bench";
    sys(SYS_mkdir, (long)path, 0755, 0);
    rt_expect_eq("mount tmpfs", rt_syscall(SYS_mount, (long)"none", (long)path, (long)"tmpfs", 0, 0, 0), 0);
  }
  struct stat64 st;
  for (unsigned i = 0; i < n; ++i)
    if (stat_(path, &st)) {
      rt_expect_eq("stat", stat_(path, &st), 0);
      break;
    }
  if (streq(target, "tmpfs")) sys(SYS_umount, (long)path, 0, 0);
}

static u32 counter(const char* name) {
  u32 v = 0;
  rt_expect_eq(name, rt_syscall(SYS_getxattr, (long)"/mnt", (long)name, (long)&v, 4, 0, 0), 4);
  return v;
}

static void client_pagecache(void) {
  static u8 buf[24576], got[24576];
  struct stat64 st;
  /* Big writes of at most max_write (8192) bytes: 10000 bytes in two WRITEs. */
  long fd = open_("/mnt/w", O_CREAT | O_RDWR);
  for (unsigned i = 0; i < 10000; ++i) big[i] = (u8)(i * 13 + 1);
  u32 w0 = counter("user.n_write");
  rt_expect_eq("write 10000", wr(fd, big, 10000), 10000);
  rt_expect_eq("two WRITEs", counter("user.n_write") - w0, 2);
  /* The whole pages written are cached: read got with no READ. */
  u32 r0 = counter("user.n_read");
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("read cached", rd(fd, got, 8192), 8192);
  rt_expect_eq("cached data", memcmp(got, big, 8192), 0);
  rt_expect_eq("no READ for written pages", counter("user.n_read") - r0, 0);
  rt_expect_eq("read the partial page", rd(fd, got, 4096), 10000 - 8192);
  rt_expect_eq("partial page data", memcmp(got, big + 8192, 10000 - 8192), 0);

  /* A count larger than was sent: EIO, and the cache shows what the daemon
   * kept, not what it refused. A count of half: that much is written. */
  memset(buf, 'a', 8192);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("write a", wr(fd, buf, 8192), 8192);
  memset(buf, 'O', 8192);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("over-long count", wr(fd, buf, 8192), -EIO);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("read after refused write", rd(fd, got, 8192), 8192);
  rt_expect(got[0] == 'a' && got[8191] == 'a', "refused data not cached", got[0]);
  memset(buf, 'S', 8192);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("half taken", wr(fd, buf, 8192), 4096);
  rt_expect_eq("seek", sys(SYS_lseek, fd, 0, 0), 0);
  rt_expect_eq("read after short write", rd(fd, got, 8192), 8192);
  rt_expect(got[4095] == 'S' && got[4096] == 'a', "short write: the rest is the old data", got[4096]);
  cl(fd);

  /* Read-ahead: a sequential read of 24576 bytes in pages asks in windows. */
  fd = open_("/mnt/ra", O_CREAT | O_RDWR);
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (u8)(i / 7);
  rt_expect_eq("write ra", wr(fd, buf, sizeof buf), sizeof buf);
  cl(fd);
  fd = open_("/mnt/ra", O_RDONLY); /* drops the cached pages */
  r0 = counter("user.n_read");
  for (unsigned at = 0; at < sizeof buf; at += 4096) rd(fd, got + at, 4096);
  rt_expect_eq("read-ahead data", memcmp(got, buf, sizeof buf), 0);
  u32 reads = counter("user.n_read") - r0;
  rt_expect(reads >= 1 && reads < 6, "fewer READs than pages", reads);
  rt_expect(counter("user.max_read") > 4096, "READ of a whole window", counter("user.max_read"));
  /* splice hands the cached pages to a pipe. */
  int sp[2];
  rt_pipe(sp);
  u64 off = 8192;
  rt_expect_eq("splice to a pipe", rt_syscall(SYS_splice, fd, (long)&off, sp[1], 0, 4096, 0), 4096);
  rt_expect_eq("read the pipe", rd(sp[0], got, 4096), 4096);
  rt_expect_eq("spliced data", memcmp(got, buf + 8192, 4096), 0);
  cl(sp[0]);
  cl(sp[1]);
  cl(fd);

  /* A short READ: the rest of the page reads as zeros and the size falls. */
  fd = open_("/mnt/liar", O_CREAT | O_RDWR);
  memset(buf, 'x', 8192);
  rt_expect_eq("write liar", wr(fd, buf, 8192), 8192);
  cl(fd);
  fd = open_("/mnt/liar", O_RDONLY);
  rt_expect_eq("short READ", rd(fd, got, 8192), 100);
  u8* m = (u8*)rt_syscall(SYS_mips_mmap, 0, 4096, 1, 1, fd, 0);
  rt_expect((long)m > 0 || (long)m < -4095, "mmap liar", (long)m);
  unsigned nonzero = 0;
  for (unsigned i = 100; i < 4096; ++i) nonzero += m[i] != 0;
  rt_expect_eq("zeros after the short READ", nonzero, 0);
  sys(SYS_munmap, (long)m, 4096, 0);
  cl(fd);

  /* A page dirtied through a shared mapping reaches the daemon before
   * another open drops the cache. */
  fd = open_("/mnt/m", O_CREAT | O_RDWR);
  memset(buf, 'a', 4096);
  rt_expect_eq("write m", wr(fd, buf, 4096), 4096);
  m = (u8*)rt_syscall(SYS_mips_mmap, 0, 4096, 3, 1, fd, 0);
  rt_expect((long)m > 0 || (long)m < -4095, "mmap m", (long)m);
  m[0] = 'L';
  u32 c0 = counter("user.n_cachew");
  long fd2 = open_("/mnt/m", O_RDONLY);
  rt_expect_eq("laundered before the cache is dropped", counter("user.n_cachew") - c0, 1);
  rt_expect_eq("read the laundered page", rd(fd2, got, 1), 1);
  rt_expect_eq("laundered data", got[0], 'L');
  cl(fd2);
  sys(SYS_munmap, (long)m, 4096, 0);
  cl(fd);
  rt_expect_eq("stat m", stat_("/mnt/m", &st), 0);
  rt_expect_eq("size of m", st.st_size_lo, 4096);

  /* Page writes from a mapping go out in the background. A truncation
   * waits until the one the daemon holds is answered; a page dirtied
   * meanwhile beyond the new end is dropped, never sent. */
  fd = open_("/mnt/hold", O_CREAT | O_RDWR);
  memset(buf, 'h', 8192);
  rt_expect_eq("write hold", wr(fd, buf, 8192), 8192);
  m = (u8*)rt_syscall(SYS_mips_mmap, 0, 8192, 3, 1, fd, 0);
  rt_expect((long)m > 0 || (long)m < -4095, "mmap hold", (long)m);
  m[0] = 'H';
  rt_expect_eq("munmap hold: the page write is not waited for", sys(SYS_munmap, (long)m, 8192, 0), 0);
  long dirtier = sys(SYS_fork, 0, 0, 0);
  if (dirtier == 0) {
    long ts[2] = {0, 20 * 1000 * 1000}; /* until the truncation waits */
    sys(SYS_nanosleep, (long)ts, 0, 0);
    u8* m2 = (u8*)rt_syscall(SYS_mips_mmap, 0, 8192, 3, 1, fd, 0);
    rt_expect((long)m2 > 0 || (long)m2 < -4095, "mmap hold again", (long)m2);
    m2[4096] = 'Q';
    sys(SYS_munmap, (long)m2, 8192, 0);
    exit_(rt_failures);
  }
  rt_expect_eq("truncate hold", rt_syscall(SYS_ftruncate64, fd, 0, 4096, 0, 0, 0), 0);
  int status = -1;
  rt_syscall(SYS_wait4, dirtier, (long)&status, 0, 0, 0, 0);
  rt_expect_eq("dirtier", status, 0);
  rt_expect_eq("fsync hold", sys(SYS_fsync, fd, 0, 0), 0);
  rt_expect_eq("no page write beyond the new end", counter("user.n_late"), 0);
  rt_expect_eq("stat hold", stat_("/mnt/hold", &st), 0);
  rt_expect_eq("size of hold", st.st_size_lo, 4096);
  cl(fd);
  fd = open_("/mnt/hold", O_RDONLY);
  rt_expect_eq("read hold", rd(fd, got, 8192), 4096);
  rt_expect(got[0] == 'H' && got[1] == 'h', "the held page write stored", got[0]);
  cl(fd);

  /* A listing with READDIRPLUS binds the names it returns: no LOOKUP for
   * them afterwards; an entry with no valid type is forgotten at once. */
  cl(open_("/mnt/odd", O_CREAT | O_RDWR));
  char names[128];
  u32 f0 = counter("user.n_forget");
  list_dir("/mnt/sub", names, sizeof names); /* a directory never looked into */
  rt_expect(streq(names, "x "), names, 0);
  u32 l0 = counter("user.n_lookup");
  rt_expect_eq("stat listed", stat_("/mnt/sub/x", &st), 0);
  rt_expect_eq("no LOOKUP for a listed name", counter("user.n_lookup") - l0, 0);
  u32 single0 = counter("user.n_forget1");
  list_dir("/mnt", names, sizeof names);
  /* The odd entry's lookup is given back in a FORGET of its own, read by
   * the daemon before the listing returns. */
  rt_expect_eq("the odd entry forgotten", counter("user.n_forget") - f0, 1);
  rt_expect_eq("in a FORGET of its own", counter("user.n_forget1") - single0, 1);
}

static void server_checks(void) {
  if (splice_io) rt_expect(moved_replies > 0, "READ replies of whole pages spliced with the move flag", moved_replies);
  if (streq(mode, "basic")) {
    rt_expect(writes >= 5, "WRITE requests of at most 4096 bytes", writes);
    rt_expect_eq("FLUSH asked once", n_ops[FLUSH], 1);
    rt_expect_eq("FSYNC", n_ops[FSYNC], 1);
    rt_expect_eq("RELEASE per open", n_ops[RELEASE], n_ops[OPEN]);
    rt_expect(forgotten > 0, "lookups forgotten", forgotten);
    rt_expect(n_ops[BATCH_FORGET] > 0, "batched forgets", n_ops[BATCH_FORGET]);
    rt_expect_eq("whole write record", last_write_in_size, 40);
    rt_expect_eq("whole MKNOD record", last_mknod_in_size, 16);
    rt_expect_eq("one page written back from the mapping", cache_writes, 1);
    rt_expect_eq("CREATE asked once", n_ops[CREATE], 1);
    rt_expect_eq("no DESTROY without a block device", n_ops[DESTROY], 0);
    rt_expect_eq("ACCESS for access(2) and chdir", n_ops[ACCESS], 3);
    rt_expect(sigios > 0, "SIGIO for queued requests", sigios);
  } else if (streq(mode, "minor8")) {
    rt_expect_eq("ACCESS asked once", n_ops[ACCESS], 1);
    rt_expect_eq("short write record", last_write_in_size, 24);
    rt_expect_eq("FORGET one at a time", n_ops[BATCH_FORGET], 0);
  } else if (streq(mode, "minor11")) {
    rt_expect_eq("short MKNOD record", last_mknod_in_size, 8);
    rt_expect_eq("SETXATTR asked once", n_ops[SETXATTR], 1);
  } else if (streq(mode, "major6")) {
    rt_expect_eq("nothing after INIT", n_ops[LOOKUP] + n_ops[GETATTR], 0);
  } else if (streq(mode, "slow")) {
    rt_expect_eq("INTERRUPT", interrupts, 1);
  } else if (streq(mode, "fuseblk")) {
    rt_expect_eq("DESTROY at unmount", n_ops[DESTROY], 1);
  } else if (streq(mode, "pagecache")) {
    rt_expect_eq("files made by CREATE", n_ops[CREATE], 6);
    rt_expect_eq("no MKNOD", n_ops[MKNOD], 0);
    rt_expect_eq("RELEASE per open and create", n_ops[RELEASE], n_ops[OPEN] + n_ops[CREATE]);
  } else if (streq(mode, "fileops")) {
    rt_expect_eq("RELEASEs dropping flock locks (a and b)", flock_unlocks, 2);
    rt_expect(poll_flags_seen & 1, "POLL asking for a notification", poll_flags_seen);
    rt_expect_eq("POLL requests", n_ops[POLL], 4);
    rt_expect_eq("FALLOCATE requests", n_ops[FALLOCATE], 2);
    rt_expect_eq("no BMAP without a block device", n_ops[BMAP], 0);
    rt_expect_eq("IOCTL requests", n_ops[IOCTL], 5);
  }
}

int main(int argc, char** argv) {
  if (argc > 1) mode = argv[1];
  if (streq(mode, "splice")) {
    /* The basic workload, every message spliced. */
    splice_io = 1;
    mode = "basic";
  }
  if (streq(mode, "minor8")) minor = 8;
  if (streq(mode, "minor11")) minor = 11;
  nodes[1].used = 1, nodes[1].mode = S_IFDIR | 0755, nodes[1].nlink = 2;
  if (streq(mode, "pagecache")) {
    /* A directory the kernel has not looked into yet. */
    u32 sub = new_node(S_IFDIR | 0755);
    add_dent(1, "sub", sub);
    nodes[1].nlink++;
    add_dent(sub, "x", new_node(S_IFREG | 0644));
  }
  sys(SYS_mkdir, (long)"/dev", 0755, 0);
  sys(SYS_mknod, (long)"/dev/fuse", 0020666, (10 << 8) | 229);
  sys(SYS_mkdir, (long)"/mnt", 0755, 0);
  rt_pipe(sync_pipe);
  devfd = (int)open_("/dev/fuse", O_RDWR);
  rt_expect(devfd >= 0, "open /dev/fuse", devfd);
  rt_expect_eq("read before mount", sys(SYS_read, devfd, (long)rq, sizeof rq), -1);
  rt_expect_eq("O_ASYNC before mount", sys(SYS_fcntl, devfd, F_SETFL, FASYNC), -EPERM);
  char opts[64] = "fd=";
  unsigned at = 3;
  opts[at++] = (char)('0' + devfd);
  scopy(opts + at, ",rootmode=40000,user_id=0,group_id=0", sizeof opts - at);
  const char* source = "srv";
  long loopfd = -1;
  if (streq(mode, "fuseblk")) {
    /* A block device for the mount: a loop device over a tmpfs file. */
    sys(SYS_mkdir, (long)"/tmp", 0755, 0);
    rt_expect_eq("mount tmpfs", rt_syscall(SYS_mount, (long)"none", (long)"/tmp", (long)"tmpfs", 0, 0, 0), 0);
    long img = open_("/tmp/img", O_CREAT | O_RDWR);
    rt_expect_eq("size the image", rt_syscall(SYS_ftruncate64, img, 0, 65536, 0, 0, 0), 0);
    sys(SYS_mknod, (long)"/dev/loop0", 0060666, 7 << 8);
    loopfd = open_("/dev/loop0", O_RDWR);
    rt_expect_eq("bind the loop device", sys(SYS_ioctl, loopfd, 0x4C00 /* LOOP_SET_FD */, img), 0);
    cl(img);
    source = "/dev/loop0";
  }
  long r = rt_syscall(SYS_mount, (long)source, (long)"/mnt", streq(mode, "fuseblk") ? (long)"fuseblk" : (long)"fuse", 0,
                      (long)opts, 0);
  rt_expect_eq("mount", r, 0);
  if (r) exit_(1);
  long daemon = sys(SYS_fork, 0, 0, 0);
  if (daemon == 0) {
    if (splice_io) {
      rt_pipe(spl);
      /* Room for the largest READ reply in one message. */
      rt_expect(sys(SYS_fcntl, spl[1], 1031 /* F_SETPIPE_SZ */, 256 * 1024) >= 256 * 1024, "pipe size", 0);
      splice_checks();
    }
    if (streq(mode, "basic")) {
      /* Requests arriving also raise SIGIO; reads restart after it. */
      unsigned act[6] = {SA_RESTART, (unsigned)on_sigio, 0, 0, 0, 0};
      rt_syscall(SYS_rt_sigaction, SIGIO, (long)act, 0, 16, 0, 0);
      rt_expect_eq("F_SETOWN", sys(SYS_fcntl, devfd, F_SETOWN, sys(SYS_getpid, 0, 0, 0)), 0);
      rt_expect_eq("O_ASYNC", sys(SYS_fcntl, devfd, F_SETFL, FASYNC), 0);
    }
    serve();
    server_checks();
    exit_(rt_failures);
  }
  sys(SYS_close, devfd, 0, 0);
  if (streq(mode, "basic")) client_basic();
  else if (streq(mode, "fuseblk")) {
    /* stat's encoding: major in bits 8-19, minor in bits 0-7 and 20-31. */
    struct stat64 st;
    rt_expect_eq("stat the mount", stat_("/mnt", &st), 0);
    /* The daemon asked for 64 KiB of read-ahead in its INIT reply. */
    check_bdi((st.st_dev >> 8) & 0xfff, (st.st_dev & 0xff) | ((st.st_dev >> 12) & 0xfff00), "-fuseblk", "64\n");
    client_minor();
  } else if (streq(mode, "minor8") || streq(mode, "minor11")) client_minor();
  else if (streq(mode, "major6")) client_major6();
  else if (streq(mode, "badlen") || streq(mode, "baderr")) client_badlen();
  else if (streq(mode, "baddirent")) client_baddirent();
  else if (streq(mode, "slow")) client_slow();
  else if (streq(mode, "death")) client_death();
  else if (streq(mode, "control")) client_control();
  else if (streq(mode, "notify")) client_notify();
  else if (streq(mode, "fileops")) client_fileops();
  else if (streq(mode, "pagecache")) client_pagecache();
  else if (streq(mode, "bench") && argc > 3) client_bench(argv[2], argv[3]);
  /* The RELEASE of the last close holds the mount until the daemon answers;
   * a lookup queued behind it returns once it is done. */
  struct stat64 sync_st;
  stat_("/mnt/.sync", &sync_st);
  long um = sys(SYS_umount, (long)"/mnt", 0, 0);
  rt_expect_eq("umount", um, 0);
  /* Detached instead, so that the daemon still ends when it is let go. */
  if (um) sys(SYS_umount, (long)"/mnt", 2 /* MNT_DETACH */, 0);
  check_bdi_gone();
  if (loopfd >= 0) {
    rt_expect_eq("unbind the loop device", sys(SYS_ioctl, loopfd, 0x4C01 /* LOOP_CLR_FD */, 0), 0);
    cl(loopfd);
    sys(SYS_umount, (long)"/tmp", 0, 0);
  }
  int status = -1;
  rt_syscall(SYS_wait4, daemon, (long)&status, 0, 0, 0, 0);
  rt_expect_eq("daemon status", status, 0);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
