/* UBI through its character devices, as a management tool uses them: the
 * control device attaches and detaches, the UBI device creates, removes,
 * resizes and renames volumes, the volume devices take updates, LEB
 * changes, erases, maps, unmaps and direct writes. Each step is a row of
 * the form (what, result, expected); hostile arguments come first and must
 * leave the PEB accounting exact, which the creation of a volume filling
 * every available PEB then proves.
 *
 * Arguments: UBI major, control major, control minor, available PEBs,
 * usable LEB size, spare MTD number. Prints a line per failed step and
 * exits with the number of failures. */
#include <rt.h>
#include <sysnum.h>

#define EPERM 1
#define ENOENT 2
#define EBADF 9
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENXIO 6
#define ENODEV 19
#define EINVAL 22
#define ENOTTY 25
#define ENOSPC 28
#define EROFS 30
#define EBADMSG 77
#define ENAMETOOLONG 78

#define O_RDONLY 0
#define O_RDWR 2
#define S_IFCHR 0020000

#define DEV_CREATE_VOLUME 0x80986F00u
#define DEV_REMOVE_VOLUME 0x80046F01u
#define DEV_RESIZE_VOLUME 0x800C6F02u
#define DEV_RENAME_VOLUMES 0x91106F03u
#define CTRL_ATTACH 0x80186F40u
#define CTRL_DETACH 0x80046F41u
#define VOL_START_UPDATE 0x80084F00u
#define VOL_ERASE_LEB 0x80044F01u
#define VOL_CHANGE_LEB 0x80044F02u
#define VOL_MAP_LEB 0x80084F03u
#define VOL_UNMAP_LEB 0x80044F04u
#define VOL_IS_MAPPED 0x40044F05u
#define VOL_SET_PROPERTY 0x80104F06u

struct __attribute__((packed)) attach_req {
  int ubi_num, mtd_num, vid_hdr_offset;
  short max_beb_per1024;
  char padding[10];
};
struct __attribute__((packed)) mkvol_req {
  int vol_id, alignment;
  long long bytes;
  signed char vol_type, padding1;
  short name_len;
  char padding2[4];
  char name[128];
};
struct __attribute__((packed)) rsvol_req {
  long long bytes;
  int vol_id;
};
struct __attribute__((packed)) rnvol_ent {
  int vol_id;
  short name_len;
  char padding[2];
  char name[128];
};
struct __attribute__((packed)) rnvol_req {
  int count;
  char padding[12];
  struct rnvol_ent ents[32];
};
struct __attribute__((packed)) change_req {
  int lnum, bytes;
  signed char dtype;
  char padding[7];
};
struct __attribute__((packed)) map_req {
  int lnum;
  signed char dtype;
  char padding[3];
};
struct __attribute__((packed)) prop_req {
  unsigned char property;
  char padding[7];
  unsigned long long value;
};

static int failures;

static void check(const char* what, long got, long want) {
  if (got == want) return;
  failures++;
  rt_puts("FAIL ");
  rt_puts(what);
  rt_puts(": got ");
  rt_puti(got);
  rt_puts(" want ");
  rt_puti(want);
  rt_nl();
}

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long ioctl_(int fd, unsigned cmd, const void* arg) { return sys(SYS_ioctl, fd, (long)cmd, (long)arg); }

static long parse(const char* s) {
  long v = 0;
  while (*s) v = v * 10 + (*s++ - '0');
  return v;
}

static long make_node(const char* path, long major, long minor) {
  return sys(SYS_mknod, (long)path, S_IFCHR | 0600, (minor & 0xff) | (major << 8) | ((minor & ~0xffL) << 12));
}

static void set_name(char* dst, const char* name) {
  size_t n = strlen(name);
  memset(dst, 0, 128);
  memcpy(dst, name, n);
}

static struct mkvol_req mkvol(int vol_id, long long bytes, int type, const char* name) {
  struct mkvol_req r;
  memset(&r, 0, sizeof r);
  r.vol_id = vol_id;
  r.alignment = 1;
  r.bytes = bytes;
  r.vol_type = (signed char)type;
  r.name_len = (short)strlen(name);
  set_name(r.name, name);
  return r;
}

static unsigned char pattern(long i) { return (unsigned char)(i * 7 + (i >> 11)); }

static char buf[8192];
static char big[200000];

static void hostile_creations(int ubi, long avail, long usable) {
  struct {
    const char* what;
    struct mkvol_req req;
    long want;
  } rows[12];
  int n = 0;
#define ROW(w, r, e) (rows[n].what = (w), rows[n].req = (r), rows[n].want = (e), n++)
  struct mkvol_req r;
  r = mkvol(-1, 1000, 3, "x"), r.name_len = 128, ROW("name_len 128", r, -ENAMETOOLONG);
  r = mkvol(-1, 1000, 3, "abc"), r.name_len = 5, ROW("name shorter than name_len", r, -EINVAL);
  r = mkvol(-1, 1000, 3, "x"), memset(r.name, 'a', 128), r.name_len = 10, ROW("unterminated name", r, -EINVAL);
  r = mkvol(-1, 1000, 3, "x"), r.alignment = 3, ROW("alignment 3", r, -EINVAL);
  r = mkvol(-1, 1000, 3, "x"), r.alignment = 0, ROW("alignment 0", r, -EINVAL);
  r = mkvol(-1, 0, 3, "x"), ROW("zero bytes", r, -EINVAL);
  r = mkvol(-1, -5, 3, "x"), ROW("negative bytes", r, -EINVAL);
  r = mkvol(-1, 1000, 7, "x"), ROW("bad type", r, -EINVAL);
  r = mkvol(200, 1000, 3, "x"), ROW("id 200", r, -EINVAL);
  r = mkvol(-2, 1000, 3, "x"), ROW("id -2", r, -EINVAL);
  r = mkvol(-1, (avail + 1) * usable, 3, "x"), ROW("one PEB too many", r, -ENOSPC);
  r = mkvol(-1, 1000, 3, ""), r.name_len = 0, ROW("empty name", r, -EINVAL);
#undef ROW
  for (int i = 0; i < n; i++) check(rows[i].what, ioctl_(ubi, DEV_CREATE_VOLUME, &rows[i].req), rows[i].want);
  check("create from a bad pointer", ioctl_(ubi, DEV_CREATE_VOLUME, (void*)16), -EFAULT);
  check("unknown request", ioctl_(ubi, 0x80046F7Fu, buf), -ENOTTY);

  /* Nothing leaked: exactly the available PEBs can be taken, and given back. */
  struct mkvol_req all = mkvol(7, avail * usable, 3, "all");
  check("create filling every PEB", ioctl_(ubi, DEV_CREATE_VOLUME, &all), 0);
  int id = 7;
  check("remove it", ioctl_(ubi, DEV_REMOVE_VOLUME, &id), 0);
  check("remove it again", ioctl_(ubi, DEV_REMOVE_VOLUME, &id), -ENODEV);
  check("remove from a bad pointer", ioctl_(ubi, DEV_REMOVE_VOLUME, (void*)16), -EFAULT);
}

static void update_and_read(int fd, long bytes) {
  long long count = bytes;
  check("start update", ioctl_(fd, VOL_START_UPDATE, &count), 0);
  for (long i = 0; i < bytes; i++) big[i] = (char)pattern(i);
  long done = 0;
  while (done < bytes) {
    long chunk = bytes - done < 1000 ? bytes - done : 1000;
    long got = sys(SYS_write, fd, (long)(big + done), chunk);
    if (got != chunk) {
      check("update write", got, chunk);
      return;
    }
    done += chunk;
  }
  check("seek to start", sys(SYS_lseek, fd, 0, 0), 0);
  memset(big, 0, sizeof big);
  check("read back", sys(SYS_read, fd, (long)big, bytes), bytes);
  long bad = 0;
  for (long i = 0; i < bytes; i++)
    if ((unsigned char)big[i] != pattern(i)) bad++;
  check("updated data", bad, 0);
}

static void volume_device(long major, long usable) {
  check("node of volume 0", make_node("/ubi0_0", major, 1), 0);
  int fd = (int)sys(SYS_open, (long)"/ubi0_0", O_RDWR, 0);
  check("open volume 0", fd >= 0, 1);
  update_and_read(fd, 200000);

  /* An atomic change of LEB 1 to 3000 bytes. */
  struct change_req ch = {1, 3000, 0, {0}};
  check("change LEB 1", ioctl_(fd, VOL_CHANGE_LEB, &ch), 0);
  memset(buf, 'C', 3000);
  check("change data", sys(SYS_write, fd, (long)buf, 3000), 3000);
  check("seek to LEB 1", sys(SYS_lseek, fd, usable, 0), usable);
  memset(buf, 0, sizeof buf);
  check("read LEB 1", sys(SYS_read, fd, (long)buf, 3002), 3002);
  check("changed contents", buf[0] == 'C' && buf[2999] == 'C' && (unsigned char)buf[3000] == 0xFF, 1);

  struct change_req bad_ch[] = {{-1, 10, 0, {0}}, {0, (int)usable + 1, 0, {0}}, {0, -1, 0, {0}}, {4000, 1, 0, {0}}};
  for (unsigned i = 0; i < sizeof bad_ch / sizeof bad_ch[0]; i++) check("bad change", ioctl_(fd, VOL_CHANGE_LEB, &bad_ch[i]), -EINVAL);
  check("change from a bad pointer", ioctl_(fd, VOL_CHANGE_LEB, (void*)16), -EFAULT);

  int lnum = 0;
  struct map_req mr = {0, 0, {0}};
  check("is mapped", ioctl_(fd, VOL_IS_MAPPED, &lnum), 1);
  check("unmap", ioctl_(fd, VOL_UNMAP_LEB, &lnum), 0);
  check("unmapped", ioctl_(fd, VOL_IS_MAPPED, &lnum), 0);
  check("map", ioctl_(fd, VOL_MAP_LEB, &mr), 0);
  check("map a mapped LEB", ioctl_(fd, VOL_MAP_LEB, &mr), -EBADMSG);
  lnum = 1;
  check("erase", ioctl_(fd, VOL_ERASE_LEB, &lnum), 0);
  check("erased", ioctl_(fd, VOL_IS_MAPPED, &lnum), 0);
  lnum = -3;
  check("erase LEB -3", ioctl_(fd, VOL_ERASE_LEB, &lnum), -EINVAL);
  check("unmap LEB -3", ioctl_(fd, VOL_UNMAP_LEB, &lnum), -EINVAL);

  /* Direct writes: refused until the property allows them, whole units only. */
  check("seek 0", sys(SYS_lseek, fd, 0, 0), 0);
  check("plain write refused", sys(SYS_write, fd, (long)buf, 2048), -EPERM);
  struct prop_req pr = {1, {0}, 1};
  check("allow direct writes", ioctl_(fd, VOL_SET_PROPERTY, &pr), 0);
  pr.property = 9;
  check("unknown property", ioctl_(fd, VOL_SET_PROPERTY, &pr), -EINVAL);
  lnum = 2;
  check("erase LEB 2", ioctl_(fd, VOL_ERASE_LEB, &lnum), 0);
  check("seek to LEB 2", sys(SYS_lseek, fd, 2 * usable, 0), 2 * usable);
  memset(buf, 'D', 2048);
  check("direct write", sys(SYS_write, fd, (long)buf, 2048), 2048);
  check("unaligned length", sys(SYS_write, fd, (long)buf, 100), -EINVAL);
  check("seek back", sys(SYS_lseek, fd, 2 * usable, 0), 2 * usable);
  check("read direct write", sys(SYS_read, fd, (long)buf + 4096, 2049), 2049);
  check("direct data", buf[4096] == 'D' && buf[4096 + 2047] == 'D' && (unsigned char)buf[4096 + 2048] == 0xFF, 1);

  /* Seeks end at the data. */
  check("seek 1 past the end", sys(SYS_lseek, fd, 1, 2), -EINVAL);
  check("seek 0 again", sys(SYS_lseek, fd, 0, 0), 0);
  check("write from a bad pointer", sys(SYS_write, fd, 16, 2048), -EFAULT);
  sys(SYS_close, fd, 0, 0);
}

static void static_volume(int ubi, long major) {
  struct mkvol_req st = mkvol(5, 3 * 4096, 4, "beta");
  check("create static", ioctl_(ubi, DEV_CREATE_VOLUME, &st), 0);
  check("node of volume 5", make_node("/ubi0_5", major, 6), 0);
  int fd = (int)sys(SYS_open, (long)"/ubi0_5", O_RDWR, 0);
  check("open static", fd >= 0, 1);
  check("empty static reads nothing", sys(SYS_read, fd, (long)buf, 10), 0);
  struct change_req ch = {0, 10, 0, {0}};
  check("change on static", ioctl_(fd, VOL_CHANGE_LEB, &ch), -EROFS);
  update_and_read(fd, 5000);
  check("seek to the end", sys(SYS_lseek, fd, 5000, 0), 5000);
  check("seek past the end", sys(SYS_lseek, fd, 5001, 0), -EINVAL);
  long long too_many = 1ll << 40;
  check("update too large", ioctl_(fd, VOL_START_UPDATE, &too_many), -EINVAL);
  sys(SYS_close, fd, 0, 0);
}

static void resize_and_rename(int ubi) {
  struct mkvol_req alpha2 = mkvol(-1, 1000, 3, "alpha");
  check("create a second alpha", ioctl_(ubi, DEV_CREATE_VOLUME, &alpha2), -EEXIST);

  struct rsvol_req rs[] = {{1, 0}, {0, 0}, {-4, 0}, {1, 200}, {1, 3}};
  long want[] = {0, -EINVAL, -EINVAL, -EINVAL, -ENODEV};
  for (int i = 0; i < 5; i++) check("resize", ioctl_(ubi, DEV_RESIZE_VOLUME, &rs[i]), want[i]);

  static struct rnvol_req rn;
  memset(&rn, 0, sizeof rn);
  rn.count = 33;
  check("rename 33", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -EINVAL);
  rn.count = -1;
  check("rename -1", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -EINVAL);
  rn.count = 0;
  check("rename none", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), 0);
  rn.count = 1;
  rn.ents[0].vol_id = 0;
  rn.ents[0].name_len = 200;
  check("rename name_len 200", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -ENAMETOOLONG);
  rn.ents[0].name_len = -1;
  check("rename name_len -1", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -EINVAL);
  rn.ents[0].name_len = 4;
  set_name(rn.ents[0].name, "ab");
  check("rename short name", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -EINVAL);
  rn.count = 2;
  set_name(rn.ents[0].name, "beta");
  rn.ents[1] = rn.ents[0];
  check("rename same id twice", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), -EINVAL);
  check("rename from a bad pointer", ioctl_(ubi, DEV_RENAME_VOLUMES, (void*)16), -EFAULT);

  /* alpha takes beta's name: beta goes. */
  rn.count = 1;
  check("rename over beta", ioctl_(ubi, DEV_RENAME_VOLUMES, &rn), 0);
  check("beta's node has no device", sys(SYS_open, (long)"/ubi0_5", O_RDONLY, 0), -ENXIO);
  int id = 5;
  check("remove gone beta", ioctl_(ubi, DEV_REMOVE_VOLUME, &id), -ENODEV);

  /* Removal while open is refused. */
  int fd = (int)sys(SYS_open, (long)"/ubi0_0", O_RDONLY, 0);
  id = 0;
  check("remove an open volume", ioctl_(ubi, DEV_REMOVE_VOLUME, &id), -EBUSY);
  sys(SYS_close, fd, 0, 0);
  check("remove volume 0", ioctl_(ubi, DEV_REMOVE_VOLUME, &id), 0);
}

static void control(long cmajor, long cminor, long mtd) {
  check("control node", make_node("/ubi_ctrl", cmajor, cminor), 0);
  int c = (int)sys(SYS_open, (long)"/ubi_ctrl", O_RDONLY, 0);
  check("open control", c >= 0, 1);
  struct attach_req ar;
  memset(&ar, 0, sizeof ar);
  ar.ubi_num = -1;
  ar.mtd_num = -1;
  check("attach mtd -1", ioctl_(c, CTRL_ATTACH, &ar), -EINVAL);
  ar.mtd_num = (int)mtd;
  ar.ubi_num = -2;
  check("attach as ubi -2", ioctl_(c, CTRL_ATTACH, &ar), -EINVAL);
  ar.ubi_num = -1;
  ar.max_beb_per1024 = 769;
  check("allowance 769", ioctl_(c, CTRL_ATTACH, &ar), -EINVAL);
  ar.max_beb_per1024 = 0;
  check("attach from a bad pointer", ioctl_(c, CTRL_ATTACH, (void*)16), -EFAULT);
  check("attach", ioctl_(c, CTRL_ATTACH, &ar), 0);
  check("number written back", ar.ubi_num, 1);
  check("attach twice", ioctl_(c, CTRL_ATTACH, &ar), -EEXIST);
  int num = 40;
  check("detach 40", ioctl_(c, CTRL_DETACH, &num), -EINVAL);
  num = ar.ubi_num;
  check("detach", ioctl_(c, CTRL_DETACH, &num), 0);
  check("detach again", ioctl_(c, CTRL_DETACH, &num), -EINVAL);

  /* Without CAP_SYS_RESOURCE every management request is refused. */
  check("drop root", sys(SYS_setresuid, 1000, 1000, 1000), 0);
  check("attach without the capability", ioctl_(c, CTRL_ATTACH, &ar), -EPERM);
  sys(SYS_close, c, 0, 0);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 7) return 100;
  long major = parse(argv[1]), cmajor = parse(argv[2]), cminor = parse(argv[3]);
  long avail = parse(argv[4]), usable = parse(argv[5]), mtd = parse(argv[6]);

  check("node of ubi0", make_node("/ubi0", major, 0), 0);
  int ubi = (int)sys(SYS_open, (long)"/ubi0", O_RDONLY, 0);
  check("open ubi0", ubi >= 0, 1);
  check("seek on ubi0", sys(SYS_lseek, ubi, 0, 0), -29);

  hostile_creations(ubi, avail, usable);
  struct mkvol_req alpha = mkvol(-1, 8 * usable, 3, "alpha");
  check("create alpha", ioctl_(ubi, DEV_CREATE_VOLUME, &alpha), 0);
  check("alpha's id written back", alpha.vol_id, 0);
  volume_device(major, usable);
  static_volume(ubi, major);
  resize_and_rename(ubi);
  sys(SYS_close, ubi, 0, 0);
  control(cmajor, cminor, mtd);
  if (!failures) rt_puts("ok\n");
  return failures;
}
