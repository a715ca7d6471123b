/* Reading a hashed directory through getdents64 and lseek, on an ext4
 * volume mounted from the disk of major 8 and the given minor:
 *   ext4_dxread MINOR FSTYPE COUNT
 * Makes /dx with COUNT hard links to one file, then checks that a listing
 * gives "." and ".." first and every name once, with positions that never
 * go down (the hash order); that the position after a call is the last
 * record's next position; that a seek to any record's next position
 * resumes right after it; and that names added and removed between the
 * calls of one listing leave every other name listed exactly once. The
 * directory stays for e2fsck. Each failed check prints a FAIL line; the
 * exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define O_DIRECTORY 0x10000
#define S_IFBLK 0060000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define HASH_EOF 0x7FFFFFFFL

enum { MAX_BASE = 8000, MAX_NEW = 2000, MAX_ENTRIES = MAX_BASE + MAX_NEW + 8 };
enum { ID_DOT = -1, ID_DOTDOT = -2, ID_TARGET = -3, ID_OTHER = -4 };

struct entry {
  int id;
  long next_pos; /* the record's d_off: where reading goes on after it */
};

static struct entry list[MAX_ENTRIES];
static unsigned nlist;
static unsigned char present[MAX_BASE + MAX_NEW];
static unsigned char seen[MAX_BASE + MAX_NEW];
static unsigned char io[4096];

static long sys3(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }

static unsigned parse(const char* p) {
  unsigned v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (unsigned)(*p - '0');
  return v;
}

static char* put_num(char* p, unsigned v) {
  char digits[12];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10));
  while (n) *p++ = digits[--n];
  return p;
}

/* "/mnt/dx/h<i>-<0..22 letters>" for the first names, "/mnt/dx/g<j>" for
 * those added while a listing runs (id MAX_BASE + j). */
static void name_of(char* out, unsigned id) {
  char* p = out;
  const char* dir = "/mnt/dx/";
  while (*dir) *p++ = *dir++;
  if (id >= MAX_BASE) {
    *p++ = 'g';
    p = put_num(p, id - MAX_BASE);
  } else {
    *p++ = 'h';
    p = put_num(p, id);
    *p++ = '-';
    for (unsigned k = 0; k < (id * 7) % 23; ++k) *p++ = (char)('a' + (id + k) % 26);
  }
  *p = 0;
}

static int id_of(const char* name) {
  if (rt_streq(name, ".")) return ID_DOT;
  if (rt_streq(name, "..")) return ID_DOTDOT;
  if (rt_streq(name, "target")) return ID_TARGET;
  if ((name[0] != 'h' && name[0] != 'g') || name[1] < '0' || name[1] > '9') return ID_OTHER;
  unsigned id = parse(name + 1) + (name[0] == 'g' ? MAX_BASE : 0);
  if (id >= MAX_BASE + MAX_NEW) return ID_OTHER;
  char want[64];
  name_of(want, id);
  return rt_streq(want + 8, name) ? (int)id : ID_OTHER;
}

static unsigned le(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

/* One getdents64 call of len bytes, its records appended to the list: the
 * number of records, or the error. */
static long read_call(long fd, unsigned len) {
  long n = sys3(SYS_getdents64, fd, (long)io, len);
  if (n < 0) return n;
  long records = 0;
  for (long off = 0; off < n; ++records) {
    unsigned reclen = io[off + 16] | io[off + 17] << 8;
    rt_expect(le(io + off + 12) == 0, "a position above 32 bits", (long)le(io + off + 12));
    if (nlist < MAX_ENTRIES) {
      list[nlist].id = id_of((const char*)io + off + 19);
      list[nlist].next_pos = (long)le(io + off + 8);
      nlist++;
    }
    off += reclen;
  }
  return records;
}

static long open_dir(void) {
  long fd = sys3(SYS_open, (long)"/mnt/dx", O_RDONLY | O_DIRECTORY, 0);
  rt_expect(fd >= 0, "open /mnt/dx", fd);
  return fd;
}

/* A whole listing in calls of len bytes: the order, the positions and
 * the names against those present. */
static void check_listing(long fd, unsigned len) {
  nlist = 0;
  memset(seen, 0, sizeof seen);
  rt_expect_eq("rewind", sys3(SYS_lseek, fd, 0, SEEK_SET), 0);
  for (;;) {
    long r = read_call(fd, len);
    rt_expect(r >= 0, "getdents64", r);
    if (r <= 0) break;
    rt_expect_eq("position after a call", sys3(SYS_lseek, fd, 0, SEEK_CUR), list[nlist - 1].next_pos);
  }
  rt_expect(nlist > 2 && list[0].id == ID_DOT && list[1].id == ID_DOTDOT, "dot and dotdot first", nlist);
  rt_expect_eq("position after dot (dotdot's hash 2)", list[0].next_pos, 1);
  rt_expect_eq("last next position", list[nlist - 1].next_pos, HASH_EOF);
  unsigned others = 0;
  for (unsigned k = 0; k < nlist; ++k) {
    if (k && list[k].next_pos < list[k - 1].next_pos) {
      rt_expect(0, "positions go down at record", k);
      break;
    }
    int id = list[k].id;
    if (id < 0) {
      others++;
      continue;
    }
    rt_expect(!seen[id], "listed twice", id);
    seen[id] = 1;
  }
  rt_expect_eq("dot, dotdot, target and nothing else", others, 3);
  for (unsigned id = 0; id < MAX_BASE + MAX_NEW; ++id)
    if (seen[id] != present[id]) {
      rt_expect(0, seen[id] ? "listed but removed" : "missing from the listing", id);
      if (rt_failures > 20) return;
    }
}

/* A seek to the next position of record k resumes with the first record
 * read at that position: k + 1, or earlier ones of the same hash. */
static void check_seeks(long fd) {
  unsigned listed = nlist;
  for (unsigned k = 0; k + 1 < listed; k += 1 + k % 53) {
    long pos = list[k].next_pos;
    unsigned want = k + 1;
    while (want >= 2 && list[want - 2].next_pos == pos) want--;
    int want_id = list[want].id;
    rt_expect_eq("seek", sys3(SYS_lseek, fd, pos, SEEK_SET), pos);
    nlist = listed;
    rt_expect(read_call(fd, 300) > 0, "read after a seek to the record", k);
    if (nlist > listed) rt_expect(list[listed].id == want_id, "record after a seek to the next position of", k);
    nlist = listed;
  }
  rt_expect_eq("rewind", sys3(SYS_lseek, fd, 0, SEEK_SET), 0);
  rt_expect(read_call(fd, 300) > 0 && list[listed].id == ID_DOT, "dot after a rewind", 0);
  nlist = listed;
  rt_expect_eq("seek to the end", sys3(SYS_lseek, fd, 0, SEEK_END), HASH_EOF);
  rt_expect_eq("nothing after the end", read_call(fd, 300), 0);
  rt_expect_eq("seek beyond the end", sys3(SYS_lseek, fd, 1, SEEK_END), -22);
  nlist = listed;
}

static void link_name(unsigned id) {
  char path[64];
  name_of(path, id);
  long r = sys3(SYS_link, (long)"/mnt/dx/target", (long)path, 0);
  rt_expect(r == 0, path, r);
  present[id] = 1;
}

static void unlink_name(unsigned id) {
  char path[64];
  name_of(path, id);
  long r = sys3(SYS_unlink, (long)path, 0, 0);
  rt_expect(r == 0, path, r);
  present[id] = 0;
}

/* A listing with four rounds of changes between its calls, each removing
 * an eighth of the first names (odd ids of one residue mod 8) and adding
 * new ones: the names left alone (even ids) come once, none comes twice. */
static void check_changes_between_calls(unsigned count) {
  long fd = open_dir();
  nlist = 0;
  unsigned added = count / 4 < MAX_NEW ? count / 4 : MAX_NEW;
  for (unsigned round = 0; round < 4; ++round) {
    while (nlist < count * (round + 1) / 5 && read_call(fd, 512) > 0) {
    }
    for (unsigned id = 2 * round + 1; id < count; id += 8) unlink_name(id);
    for (unsigned j = added * round / 4; j < added * (round + 1) / 4; ++j) link_name(MAX_BASE + j);
  }
  while (read_call(fd, 512) > 0) {
  }
  memset(seen, 0, sizeof seen);
  for (unsigned k = 0; k < nlist; ++k) {
    int id = list[k].id;
    if (id < 0) continue;
    rt_expect(seen[id] < 1, "listed twice across changes", id);
    seen[id]++;
  }
  for (unsigned id = 0; id < count; id += 2)
    if (!seen[id]) {
      rt_expect(0, "a name left alone went missing", id);
      if (rt_failures > 20) break;
    }
  check_listing(fd, 2048);
  sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned count = parse(argv[3]);
  if (count > MAX_BASE) return 100;
  rt_expect_eq("mknod", sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | parse(argv[1]))), 0);
  sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], 0, (long)"", 0);
  if (r < 0) {
    rt_puts("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  rt_expect_eq("mkdir", sys3(SYS_mkdir, (long)"/mnt/dx", 0755, 0), 0);
  long fd = sys3(SYS_open, (long)"/mnt/dx/target", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create target", fd);
  sys3(SYS_close, fd, 0, 0);
  for (unsigned id = 0; id < count; ++id) link_name(id);
  fd = open_dir();
  check_listing(fd, 512);
  check_seeks(fd);
  check_listing(fd, sizeof io);
  sys3(SYS_close, fd, 0, 0);
  check_changes_between_calls(count);
  rt_expect_eq("umount", sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
