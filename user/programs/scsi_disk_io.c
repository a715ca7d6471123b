/* A SCSI disk of the software host as a program uses it: buffered and
 * direct reads and writes of /dev/sda, fsync, SCSI commands through SG_IO
 * and the legacy send-command ioctl, and hostile SG_IO headers.
 *   scsi_disk_io SECTORS
 * Writes 0x5A at bytes 4096-12287 and 0xC3 at 65536-69631 of the disk.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define SG_IO 0x2285
#define SCSI_IOCTL_SEND_COMMAND 1
#define HDIO_GETGEO 0x0301
#define EINVAL 22
#define EIO 5
#define EFAULT 14
#define ENOTTY 25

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

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static unsigned char buf[8192], back[8192], sense[32];
static unsigned char dio[8192] __attribute__((aligned(4096)));

static long sg_io(long fd, const unsigned char* cdb, int cdb_len, void* data, unsigned len, struct sg_io_hdr* h) {
  memset(h, 0, sizeof *h);
  h->interface_id = 'S';
  h->dxfer_direction = len ? -3 : -1;
  h->cmd_len = (unsigned char)cdb_len;
  h->cmdp = cdb;
  h->dxferp = data;
  h->dxfer_len = len;
  h->sbp = sense;
  h->mx_sb_len = sizeof sense;
  return rt_sys3(SYS_ioctl, fd, SG_IO, (long)h);
}

static unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

static void file_io(long fd) {
  memset(buf, 0x5A, sizeof buf);
  rt_expect_eq("lseek", rt_sys3(SYS_lseek, fd, 4096, 0), 4096);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, sizeof buf), sizeof buf);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_lseek, fd, 4096, 0);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)back, sizeof back), sizeof back);
  rt_expect(!memcmp(buf, back, sizeof buf), "read back", 0);

  long d = rt_sys3(SYS_open, (long)"/sda", O_RDWR | O_DIRECT, 0);
  rt_expect(d >= 0, "open O_DIRECT", d);
  memset(dio, 0xC3, 4096);
  rt_sys3(SYS_lseek, d, 65536, 0);
  rt_expect_eq("direct write", rt_sys3(SYS_write, d, (long)dio, 4096), 4096);
  memset(dio, 0, sizeof dio);
  rt_sys3(SYS_lseek, d, 65536 - 4096, 0);
  rt_expect_eq("direct read", rt_sys3(SYS_read, d, (long)dio, 8192), 8192);
  rt_expect(dio[4095] == 0 && dio[4096] == 0xC3 && dio[8191] == 0xC3, "direct data", dio[4096]);
  rt_expect_eq("misaligned direct read", rt_sys3(SYS_read, d, (long)dio + 1, 512), -EINVAL);
  rt_sys3(SYS_close, d, 0, 0);
}

static void scsi_commands(long fd, unsigned sectors) {
  struct sg_io_hdr h;
  unsigned char data[96];
  static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("INQUIRY", sg_io(fd, inquiry, 6, data, 96, &h), 0);
  rt_expect(h.status == 0 && h.info == 0 && !memcmp(data + 8, "ZELVO   ", 8), "INQUIRY data", h.status);

  static const unsigned char vpd0[6] = {0x12, 1, 0x00, 0, 32, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("VPD 00", sg_io(fd, vpd0, 6, data, 32, &h), 0);
  rt_expect(data[1] == 0 && data[3] == 5 && data[5] == 0x80 && data[6] == 0x83, "VPD list", data[3]);
  rt_expect_eq("VPD 00 resid", h.resid, 32 - 9);
  static const unsigned char vpd80[6] = {0x12, 1, 0x80, 0, 32, 0};
  rt_expect_eq("VPD 80", sg_io(fd, vpd80, 6, data, 32, &h), 0);
  rt_expect(!memcmp(data + 4, "ZRAM0001", 8), "serial", data[3]);

  static const unsigned char rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("READ CAPACITY(16)", sg_io(fd, rc16, 16, data, 32, &h), 0);
  rt_expect_eq("last LBA", be32(data + 4), sectors - 1);
  rt_expect_eq("block length", be32(data + 8), 512);

  static const unsigned char ms[6] = {0x1A, 0, 0x08, 0, 64, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("MODE SENSE", sg_io(fd, ms, 6, data, 64, &h), 0);
  rt_expect(data[4] == 0x08 && (data[6] & 0x04), "caching page", data[4]);

  /* An unsupported page: CHECK CONDITION with sense, not an ioctl error. */
  static const unsigned char ms_bad[6] = {0x1A, 0, 0x1C, 0, 64, 0};
  rt_expect_eq("bad page", sg_io(fd, ms_bad, 6, data, 64, &h), 0);
  rt_expect(h.status == 2 && h.masked_status == 1 && h.sb_len_wr == 18 && (sense[2] & 0xF) == 5 && sense[12] == 0x24,
            "bad page sense", h.status);
  rt_expect_eq("bad page info", h.info, 1);

  /* The legacy interface: lengths, then CDB, answer in place. */
  unsigned legacy[2 + 96 / 4];
  memset(legacy, 0, sizeof legacy);
  legacy[1] = 36;
  memcpy(&legacy[2], inquiry, 6);
  ((unsigned char*)&legacy[2])[4] = 36;
  rt_expect_eq("SEND_COMMAND", rt_sys3(SYS_ioctl, fd, SCSI_IOCTL_SEND_COMMAND, (long)legacy), 0);
  rt_expect(!memcmp((unsigned char*)&legacy[2] + 8, "ZELVO   ", 8), "legacy data", 0);
}

static void hostile(long fd) {
  struct sg_io_hdr h;
  unsigned char data[64];
  static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  sg_io(fd, inquiry, 6, data, 36, &h);
  h.interface_id = 'Q';
  rt_expect_eq("interface id", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), -EINVAL);
  sg_io(fd, inquiry, 6, data, 36, &h);
  h.cmd_len = 17;
  rt_expect_eq("CDB length 17", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), -EINVAL);
  sg_io(fd, inquiry, 6, data, 36, &h);
  h.dxfer_len = 0x7FFFFFFF;
  rt_expect_eq("huge length", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), -EIO);
  rt_expect_eq("bad CDB pointer", sg_io(fd, (const unsigned char*)0x10, 6, data, 36, &h), -EFAULT);
  rt_expect_eq("bad data pointer", sg_io(fd, inquiry, 6, (void*)0x10, 36, &h), -EFAULT);
  rt_expect_eq("bad header pointer", rt_sys3(SYS_ioctl, fd, SG_IO, 0x10), -EFAULT);
  sg_io(fd, inquiry, 6, data, 36, &h);
  h.dxfer_direction = -1;
  rt_expect_eq("data without direction", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), -EINVAL);
  rt_expect_eq("legacy null", rt_sys3(SYS_ioctl, fd, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
  unsigned legacy[4] = {5000, 0, 0x12, 0};
  rt_expect_eq("legacy too long", rt_sys3(SYS_ioctl, fd, SCSI_IOCTL_SEND_COMMAND, (long)legacy), -EINVAL);
  rt_expect_eq("unknown ioctl", rt_sys3(SYS_ioctl, fd, 0x22FF, 0), -ENOTTY);
}

/* Geometry of a disk without a partition table, made up from its capacity. */
static void geometry(long fd, unsigned sectors) {
  struct {
    unsigned char heads, sectors;
    unsigned short cylinders;
    unsigned start;
  } geo;
  memset(&geo, 0xFF, sizeof geo);
  rt_expect_eq("HDIO_GETGEO", rt_sys3(SYS_ioctl, fd, HDIO_GETGEO, (long)&geo), 0);
  rt_expect_eq("heads x sectors x cylinders", geo.heads * geo.sectors * geo.cylinders, sectors);
  rt_expect_eq("start", geo.start, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  unsigned sectors = num(argv[1]);
  rt_sys3(SYS_mknod, (long)"/sda", S_IFBLK | 0600, (long)(8u << 8));
  long fd = rt_sys3(SYS_open, (long)"/sda", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  file_io(fd);
  scsi_commands(fd, sectors);
  hostile(fd);
  geometry(fd, sectors);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
