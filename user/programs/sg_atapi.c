/* A SATA DVD drive as a program reaches it: through its SCSI generic
 * device (the one whose SCSI type is 5), with SG_IO: INQUIRY, TEST UNIT
 * READY, READ CAPACITY, reads of the medium, commands the drive refuses,
 * a read of an unreadable block, REQUEST SENSE and ATA PASS-THROUGH.
 *   sg_atapi BLOCKS BAD_BLOCK
 * The medium's block b holds the byte (b * 7 + 1) & 0xFF throughout.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sg_user.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000
#define SG_GET_SCSI_ID 0x2276

struct sg_scsi_id {
  int host_no, channel, scsi_id, lun, scsi_type;
  short h_cmd_per_lun, d_queue_depth;
  int unused[2];
};

static unsigned char sense[32];
static unsigned char data[4 * 2048];

static long ioctl(long fd, unsigned cmd, long arg) { return rt_sys3(SYS_ioctl, fd, cmd, arg); }

static unsigned number(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

/* One command by SG_IO, data from the device; the ioctl's result. */
static long run(long fd, struct sg_io_hdr* h, const unsigned char* cdb, int cdb_len, unsigned len) {
  return sg_cmd(fd, len ? SG_DXFER_FROM_DEV : SG_DXFER_NONE, cdb, cdb_len, data, len, sense, sizeof sense, h);
}

static int block_ok(const unsigned char* p, unsigned block) {
  unsigned char want = (unsigned char)(block * 7 + 1);
  for (int i = 0; i < 2048; ++i)
    if (p[i] != want) return 0;
  return 1;
}

/* The SCSI generic device of the first CD/DVD unit. */
static long open_dvd(void) {
  char name[] = "/sgN";
  for (int minor = 0; minor < 8; ++minor) {
    name[3] = (char)('0' + minor);
    rt_sys3(SYS_mknod, (long)name, S_IFCHR | 0600, (long)(21u << 8 | (unsigned)minor));
    long fd = rt_sys3(SYS_open, (long)name, O_RDWR, 0);
    if (fd < 0) continue;
    struct sg_scsi_id id;
    memset(&id, 0, sizeof id);
    if (ioctl(fd, SG_GET_SCSI_ID, (long)&id) == 0 && id.scsi_type == 5) return fd;
    rt_sys3(SYS_close, fd, 0, 0);
  }
  return -1;
}

static void expect_sense(const char* what, const struct sg_io_hdr* h, int key, int asc) {
  rt_expect(h->status == 2 && h->sb_len_wr >= 14, what, h->status);
  rt_expect((sense[2] & 0xF) == key && sense[12] == asc, what, (sense[2] & 0xF) << 8 | sense[12]);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned blocks = number(argv[1]), bad = number(argv[2]);
  long fd = open_dvd();
  rt_expect(fd >= 0, "a type 5 sg device", fd);
  if (fd < 0) return rt_failures;
  struct sg_io_hdr h;

  /* The drive claims no standard; the host presents it as SPC-3. */
  static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  rt_expect_eq("INQUIRY", run(fd, &h, inquiry, 6, 96), 0);
  rt_expect(h.status == 0 && data[0] == 5 && (data[1] & 0x80), "INQUIRY type", data[0]);
  rt_expect(data[2] == 5 && data[3] == 0x32, "INQUIRY version", data[2] << 8 | data[3]);
  rt_expect(!memcmp(data + 8, "ZELVO", 5), "INQUIRY vendor", data[8]);

  static const unsigned char tur[6] = {0};
  rt_expect_eq("TEST UNIT READY", run(fd, &h, tur, 6, 0), 0);
  rt_expect_eq("TEST UNIT READY status", h.status, 0);

  static const unsigned char rc10[10] = {0x25};
  rt_expect_eq("READ CAPACITY", run(fd, &h, rc10, 10, 8), 0);
  unsigned last = (unsigned)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3];
  unsigned bs = (unsigned)data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7];
  rt_expect_eq("last block", last, blocks - 1);
  rt_expect_eq("block size", bs, 2048);

  /* Four blocks by READ(10), one by READ(12). */
  static const unsigned char r10[10] = {0x28, 0, 0, 0, 0, 2, 0, 0, 4, 0};
  rt_expect_eq("READ(10)", run(fd, &h, r10, 10, 4 * 2048), 0);
  rt_expect(h.status == 0 && h.resid == 0, "READ(10) status", h.status);
  for (unsigned b = 0; b < 4; ++b) rt_expect(block_ok(data + b * 2048, 2 + b), "READ(10) data", b);
  unsigned char r12[12] = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  r12[4] = (unsigned char)((blocks - 1) >> 8);
  r12[5] = (unsigned char)(blocks - 1);
  rt_expect_eq("READ(12)", run(fd, &h, r12, 12, 2048), 0);
  rt_expect(h.status == 0 && block_ok(data, blocks - 1), "READ(12) data", h.status);

  /* An odd length: the last word carries one byte. */
  static const unsigned char ms10[10] = {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 7, 0};
  memset(data, 0xEE, 8);
  rt_expect_eq("MODE SENSE(10)", run(fd, &h, ms10, 10, 7), 0);
  rt_expect(h.status == 0 && data[1] == 6 && data[6] == 0 && data[7] == 0xEE, "MODE SENSE data", data[1]);

  /* Refused commands come back with the drive's own sense. */
  static const unsigned char mech[12] = {0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0};
  rt_expect_eq("MECHANISM STATUS", run(fd, &h, mech, 12, 8), 0);
  expect_sense("unknown opcode", &h, 5, 0x20);
  unsigned char past[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  past[4] = (unsigned char)((blocks - 1) >> 8);
  past[5] = (unsigned char)(blocks - 1);
  rt_expect_eq("READ past the end", run(fd, &h, past, 10, 2 * 2048), 0);
  expect_sense("READ past the end", &h, 5, 0x21);
  unsigned char unc[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  unc[4] = (unsigned char)((bad - 1) >> 8);
  unc[5] = (unsigned char)(bad - 1);
  rt_expect_eq("READ of a bad block", run(fd, &h, unc, 10, 2 * 2048), 0);
  expect_sense("READ of a bad block", &h, 3, 0x11);
  /* The sense was taken: nothing is pending, and the drive goes on. */
  static const unsigned char rs[6] = {0x03, 0, 0, 0, 18, 0};
  rt_expect_eq("REQUEST SENSE", run(fd, &h, rs, 6, 18), 0);
  rt_expect(h.status == 0 && data[0] == 0x70 && (data[2] & 0xF) == 0, "no sense pending", data[2]);
  rt_expect_eq("READ after errors", run(fd, &h, r10, 10, 4 * 2048), 0);
  rt_expect(h.status == 0 && block_ok(data + 2048, 3), "READ after errors data", h.status);

  /* ATA PASS-THROUGH(16): IDENTIFY PACKET DEVICE by PIO. */
  static const unsigned char id16[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0};
  rt_expect_eq("IDENTIFY PACKET", run(fd, &h, id16, 16, 512), 0);
  rt_expect(h.status == 0 && data[0] == 0x80 && data[1] == 0x85, "IDENTIFY PACKET word 0", data[1] << 8 | data[0]);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
