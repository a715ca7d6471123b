/* The SCSI generic device of the software host's disk: commands by SG_IO,
 * by the new and the old read/write interface, its ioctls, and hostile
 * headers and calls.
 *   sg_generic [PHASES]
 * PHASES is a bit mask of the parts to run (default 63); 128 adds a
 * medium error read with debugging on, 256 the old start, test unit ready
 * and stop ioctls, 512 replies announced by SIGIO.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_NONBLOCK 0x80
#define O_EXCL 0x400
#define S_IFCHR 0020000
#define SG_IO 0x2285
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_SCSI_ID 0x2276
#define SG_GET_VERSION_NUM 0x2282
#define SG_SCSI_RESET 0x2284
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_DEBUG 0x227E
#define EPERM 1
#define EIO 5
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EINVAL 22
#define EDOM 33
#define ENOSYS 89
#define EMSGSIZE 97

struct sg_io_hdr {
  int interface_id, dxfer_direction;
  unsigned char cmd_len, mx_sb_len;
  unsigned short iovec_count;
  unsigned dxfer_len;
  void* dxferp;
  const void* cmdp;
  void* sbp;
  unsigned timeout, flags;
  int pack_id;
  void* usr_ptr;
  unsigned char status, masked_status, msg_status, sb_len_wr;
  unsigned short host_status, driver_status;
  int resid;
  unsigned duration, info;
};

struct sg_header {
  int pack_len, reply_len, pack_id, result;
  unsigned bits;
  unsigned char sense[16];
};

static unsigned char sense[32];
static unsigned char data[4096];
static unsigned char msg[36 + 16 + 4096];

static void hdr(struct sg_io_hdr* h, const unsigned char* cdb, int cdb_len, int dir, void* buf, unsigned len) {
  memset(h, 0, sizeof *h);
  h->interface_id = 'S';
  h->dxfer_direction = dir;
  h->cmd_len = (unsigned char)cdb_len;
  h->cmdp = cdb;
  h->dxferp = buf;
  h->dxfer_len = len;
  h->sbp = sense;
  h->mx_sb_len = sizeof sense;
  h->pack_id = 77;
}

static long ioctl(long fd, unsigned cmd, long arg) { return rt_sys3(SYS_ioctl, fd, cmd, arg); }

/* A read that waits for the reply. */
static long read_reply(long fd, void* buf, unsigned len) { return rt_sys3(SYS_read, fd, (long)buf, len); }

static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};

static void by_sg_io(long fd) {
  struct sg_io_hdr h;
  hdr(&h, inquiry, 6, -3, data, 96);
  rt_expect_eq("SG_IO INQUIRY", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(!memcmp(data + 16, "RAM DISK", 8) && h.pack_id == 77 && h.info == 0, "INQUIRY data", h.info);
  static const unsigned char vpd83[6] = {0x12, 1, 0x83, 0, 64, 0};
  hdr(&h, vpd83, 6, -3, data, 64);
  rt_expect_eq("VPD 83", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(data[1] == 0x83 && data[3] == 12 && data[7] == 8, "device id page", data[3]);
  static const unsigned char rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  hdr(&h, rc16, 16, -3, data, 32);
  rt_expect_eq("READ CAPACITY(16)", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(data[10] == 2 && data[11] == 0, "block length 512", data[10]);
  static const unsigned char ms10[10] = {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0};
  hdr(&h, ms10, 10, -3, data, 64);
  rt_expect_eq("MODE SENSE(10)", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(data[8] == 0x08 && (data[10] & 0x04) && data[28] == 0x0A, "all pages", data[8]);

  /* WRITE(10) of one block at LBA 100, read back below by the old interface. */
  static const unsigned char w10[10] = {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0};
  memset(data, 0xA7, 512);
  hdr(&h, w10, 10, -2, data, 512);
  rt_expect_eq("WRITE(10)", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect_eq("WRITE(10) status", h.status, 0);
}

static void by_new_read_write(long fd) {
  struct sg_io_hdr h;
  memset(data, 0, 96);
  hdr(&h, inquiry, 6, -3, data, 96);
  h.pack_id = 5;
  rt_expect_eq("new write", rt_sys3(SYS_write, fd, (long)&h, sizeof h), sizeof h);
  struct sg_io_hdr r;
  memset(&r, 0, sizeof r);
  rt_expect_eq("new read", read_reply(fd, &r, sizeof r), sizeof r);
  rt_expect(r.pack_id == 5 && r.status == 0 && !memcmp(data + 8, "ZELVO", 5), "new reply", r.pack_id);
  int q = 0;
  ioctl(fd, SG_GET_COMMAND_Q, (long)&q);
  rt_expect_eq("cmd_q after new write", q, 1);
  /* A reply buffer shorter than the header: the request is finished with -EINVAL. */
  rt_expect_eq("new write 2", rt_sys3(SYS_write, fd, (long)&h, sizeof h), sizeof h);
  rt_expect_eq("short new read", read_reply(fd, &r, 32), -EINVAL);
  long nb = rt_sys3(SYS_open, (long)"/sg0", O_RDWR | O_NONBLOCK, 0);
  rt_expect_eq("nothing to read", rt_sys3(SYS_read, nb, (long)&r, sizeof r), -EAGAIN);
  rt_sys3(SYS_close, nb, 0, 0);
}

static void by_old_read_write(void) {
  long fd = rt_sys3(SYS_open, (long)"/sg0", O_RDWR, 0);
  struct sg_header* o = (struct sg_header*)msg;
  memset(msg, 0, sizeof msg);
  o->reply_len = 36 + 512;
  o->pack_id = 9;
  static const unsigned char r6[6] = {0x08, 0, 0, 100, 1, 0};
  memcpy(msg + 36, r6, 6);
  rt_expect_eq("old write", rt_sys3(SYS_write, fd, (long)msg, 42), 42);
  /* Without command queueing a second request waits for the first reply. */
  rt_expect_eq("second old write", rt_sys3(SYS_write, fd, (long)msg, 42), -EDOM);
  memset(msg, 0, sizeof msg);
  rt_expect_eq("old read", read_reply(fd, msg, 36 + 512), 36 + 512);
  rt_expect(o->pack_id == 9 && o->result == 0 && o->reply_len == 548, "old header", o->result);
  rt_expect(msg[36] == 0xA7 && msg[36 + 511] == 0xA7, "old data", msg[36]);
  /* MODE SENSE(6) of the caching page and INQUIRY, in turn. */
  static const unsigned char ms6[6] = {0x1A, 0, 0x08, 0, 64, 0};
  memset(msg, 0, sizeof msg);
  o->reply_len = 36 + 64;
  memcpy(msg + 36, ms6, 6);
  rt_expect_eq("old MODE SENSE write", rt_sys3(SYS_write, fd, (long)msg, 42), 42);
  memset(msg, 0, sizeof msg);
  rt_expect_eq("old MODE SENSE read", read_reply(fd, msg, 36 + 64), 36 + 64);
  rt_expect(msg[36 + 4] == 0x08 && (msg[36 + 6] & 0x04), "old caching page", msg[36 + 4]);
  memset(msg, 0, sizeof msg);
  o->reply_len = 36 + 96;
  memcpy(msg + 36, inquiry, 6);
  rt_expect_eq("old INQUIRY write", rt_sys3(SYS_write, fd, (long)msg, 42), 42);
  memset(msg, 0, sizeof msg);
  rt_expect_eq("old INQUIRY read", read_reply(fd, msg, 36 + 96), 36 + 96);
  rt_expect(!memcmp(msg + 36 + 8, "ZELVO   ", 8), "old INQUIRY data", msg[36]);
  rt_expect_eq("short old write", rt_sys3(SYS_write, fd, (long)msg, 20), -EIO);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void hostile(long fd) {
  struct sg_io_hdr h;
  hdr(&h, inquiry, 6, -3, data, 96);
  h.interface_id = 'Q';
  rt_expect_eq("interface id Q", ioctl(fd, SG_IO, (long)&h), -ENOSYS);
  rt_expect_eq("write id Q", rt_sys3(SYS_write, fd, (long)&h, sizeof h), -ENOSYS);
  hdr(&h, inquiry, 17, -3, data, 96);
  rt_expect_eq("CDB length 17", ioctl(fd, SG_IO, (long)&h), -EMSGSIZE);
  hdr(&h, inquiry, 6, -3, data, 0x7FFFFFFF);
  rt_expect_eq("huge length", ioctl(fd, SG_IO, (long)&h), -ENOMEM);
  hdr(&h, (const unsigned char*)0x10, 6, -3, data, 96);
  rt_expect_eq("bad CDB pointer", ioctl(fd, SG_IO, (long)&h), -EFAULT);
  hdr(&h, inquiry, 6, -3, (void*)0x10, 96);
  rt_expect_eq("bad data pointer", ioctl(fd, SG_IO, (long)&h), -EFAULT);
  rt_expect_eq("bad header pointer", ioctl(fd, SG_IO, 0x10), -EFAULT);
  rt_expect_eq("new write from bad pointer", rt_sys3(SYS_write, fd, 0x10, 64), -EFAULT);
  /* The descriptor still works afterwards. */
  hdr(&h, inquiry, 6, -3, data, 96);
  rt_expect_eq("SG_IO after faults", ioctl(fd, SG_IO, (long)&h), 0);
}

static void ioctls(long fd) {
  int v = 0;
  rt_expect_eq("version", ioctl(fd, SG_GET_VERSION_NUM, (long)&v), 0);
  rt_expect_eq("version number", v, 30534);
  v = 250;
  rt_expect_eq("set timeout", ioctl(fd, SG_SET_TIMEOUT, (long)&v), 0);
  rt_expect_eq("get timeout", ioctl(fd, SG_GET_TIMEOUT, 0), 250);
  v = -1;
  rt_expect_eq("negative timeout", ioctl(fd, SG_SET_TIMEOUT, (long)&v), -EIO);
  v = 5;
  rt_expect_eq("reset kind 5", ioctl(fd, SG_SCSI_RESET, (long)&v), -EINVAL);
  v = 7;
  rt_expect_eq("emulated host", ioctl(fd, SG_EMULATED_HOST, (long)&v), 0);
  rt_expect_eq("emulated value", v, 0);
  int id[8];
  memset(id, 0xFF, sizeof id);
  rt_expect_eq("scsi id", ioctl(fd, SG_GET_SCSI_ID, (long)id), 0);
  rt_expect(id[1] == 0 && id[2] == 0 && id[3] == 0 && id[4] == 0 && id[6] == 0, "scsi id fields", id[4]);
  rt_expect_eq("scsi id to bad pointer", ioctl(fd, SG_GET_SCSI_ID, 0x10), -EFAULT);
  rt_expect_eq("unknown ioctl", ioctl(fd, 0x22FF, 0), -EINVAL);
  long ro = rt_sys3(SYS_open, (long)"/sg0", O_RDONLY, 0);
  rt_expect_eq("unknown ioctl read-only", ioctl(ro, 0x22FF, 0), -EPERM);
  rt_sys3(SYS_close, ro, 0, 0);
  rt_expect_eq("exclusive read-only open", rt_sys3(SYS_open, (long)"/sg0", O_RDONLY | O_EXCL, 0), -EPERM);
}

/* WRITE SAME(10) of one block over eight, read back whole. */
static void write_same(long fd) {
  struct sg_io_hdr h;
  static const unsigned char ws10[10] = {0x41, 0, 0, 0, 0, 200, 0, 0, 8, 0};
  memset(data, 0x3C, 512);
  hdr(&h, ws10, 10, -2, data, 512);
  rt_expect_eq("WRITE SAME(10)", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect_eq("WRITE SAME(10) status", h.status, 0);
  static const unsigned char r10[10] = {0x28, 0, 0, 0, 0, 200, 0, 0, 8, 0};
  memset(data, 0, 4096);
  hdr(&h, r10, 10, -3, data, 4096);
  rt_expect_eq("READ(10) after WRITE SAME", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(data[0] == 0x3C && data[4095] == 0x3C, "range written", data[4095]);
}

/* The unit answers BUSY for good: the command ends once its time is up,
   reported as timed out by the host status. */
static void busy_past_time_limit(long fd) {
  struct sg_io_hdr h;
  static const unsigned char r10[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  hdr(&h, r10, 10, -3, data, 512);
  h.timeout = 500;
  rt_expect_eq("SG_IO while busy", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect_eq("host status timed out", h.host_status, 3);
  rt_expect_eq("status busy", h.status, 0x08);
}

/* Phases as a decimal bit mask: 1 SG_IO, 2 new read/write, 4 old
   read/write, 8 hostile input, 16 ioctls, 32 WRITE SAME, 64 a unit that
   stays busy (the test sets that up). */
static unsigned parse_phases(const char* text) {
  unsigned v = 0;
  while (*text >= '0' && *text <= '9') v = v * 10 + (unsigned)(*text++ - '0');
  return v;
}

/* With debugging on, a READ(10) of the host's bad block (LBA 20) fails
 * with a medium error, whose sense the driver logs. */
static void debug_sense(long fd) {
  int on = 1, off = 0;
  rt_expect_eq("debug on", ioctl(fd, SG_SET_DEBUG, (long)&on), 0);
  static const unsigned char r10[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 1, 0};
  struct sg_io_hdr h;
  hdr(&h, r10, 10, -3, data, 512);
  rt_expect_eq("READ(10) of the bad block", ioctl(fd, SG_IO, (long)&h), 0);
  rt_expect(h.status == 2 && (sense[2] & 0x0F) == 3 && sense[12] == 0x11, "medium error", h.status);
  rt_expect_eq("debug off", ioctl(fd, SG_SET_DEBUG, (long)&off), 0);
}

/* The old SCSI ioctls without data: start, test unit ready and stop. */
static void old_scsi_ioctls(long fd) {
  rt_expect_eq("start unit", ioctl(fd, 5, 0), 0);
  rt_expect_eq("test unit ready", ioctl(fd, 2, 0), 0);
  rt_expect_eq("stop unit", ioctl(fd, 6, 0), 0);
}

#define F_SETFL 4
#define F_SETSIG 10
#define F_SETOWN 24
#define O_ASYNC 0x1000
#define SIGIO 22
#define SIG_BLOCK 1
#define POLL_IN 1

/* Takes a SIGIO, waiting up to a second for it (none: not at all): its
 * si_code, or 0 when none came. */
static long take_sigio(long seconds) {
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  int info[32];
  long timeout[2] = {seconds, 0};
  long r = rt_syscall(SYS_rt_sigtimedwait, (long)mask, (long)info, (long)timeout, 16, 0, 0);
  return r == SIGIO ? info[1] : 0;
}

/* A descriptor with O_ASYNC set signals its owner when a reply of the
 * new interface is ready to read; without O_ASYNC it does not. */
static void signal_driven_replies(void) {
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  rt_expect_eq("block SIGIO", rt_syscall(SYS_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 16, 0, 0), 0);
  long fd = rt_sys3(SYS_open, (long)"/sg0", O_RDWR, 0);
  rt_expect_eq("owner", rt_sys3(SYS_fcntl, fd, F_SETOWN, rt_sys3(SYS_getpid, 0, 0, 0)), 0);
  rt_expect_eq("signal", rt_sys3(SYS_fcntl, fd, F_SETSIG, SIGIO), 0);
  for (int async = 1; async >= 0; --async) {
    rt_expect_eq("O_ASYNC", rt_sys3(SYS_fcntl, fd, F_SETFL, O_RDWR | (async ? O_ASYNC : 0)), 0);
    rt_expect_eq("no signal before", take_sigio(0), 0);
    struct sg_io_hdr h, r;
    hdr(&h, inquiry, 6, -3, data, 96);
    rt_expect_eq("async write", rt_sys3(SYS_write, fd, (long)&h, sizeof h), sizeof h);
    rt_expect_eq("reply signalled", take_sigio(1), async ? POLL_IN : 0);
    rt_expect_eq("async read", read_reply(fd, &r, sizeof r), sizeof r);
    rt_expect_eq("async reply", r.status, 0);
  }
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  rt_sys3(SYS_mknod, (long)"/sg0", S_IFCHR | 0600, (long)(21u << 8));
  long fd = rt_sys3(SYS_open, (long)"/sg0", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  unsigned phases = argc > 1 ? parse_phases(argv[1]) : 0x3F;
  if (phases & 1) by_sg_io(fd);
  if (phases & 2) by_new_read_write(fd);
  if (phases & 4) by_old_read_write();
  if (phases & 8) hostile(fd);
  if (phases & 16) ioctls(fd);
  if (phases & 32) write_same(fd);
  if (phases & 64) busy_past_time_limit(fd);
  if (phases & 128) debug_sense(fd);
  if (phases & 256) old_scsi_ioctls(fd);
  if (phases & 512) signal_driven_replies();
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
