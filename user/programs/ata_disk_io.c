/* A SATA disk as a program uses it: buffered and direct writes, reads and
 * fsync on /dev/sda and its first partition, SCSI and ATA commands through
 * SG_IO (MODE SELECT of the write cache, WRITE SAME with UNMAP, ATA
 * PASS-THROUGH), the legacy ATA ioctls, and hostile headers and ioctls.
 *   ata_disk_io SECTORS [pio]
 * With "pio" the disk has no DMA mode, so WRITE SAME is refused.
 * Writes 0xA5 at bytes 1 MiB to 1 MiB + 64 KiB of the disk (buffered),
 * 0x3C at 2 MiB to 2 MiB + 64 KiB (O_DIRECT) and 0x77 over the first
 * 8 KiB of the partition, which starts beyond 4 MiB. Prints a line per failed step; the exit status
 * is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sg_user.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define HDIO_GET_32BIT 0x0309
#define HDIO_GET_IDENTITY 0x030D
#define HDIO_DRIVE_CMD 0x031F
#define HDIO_DRIVE_TASK 0x031E
#define BLKGETSIZE64 0x40081272
#define EINVAL 22
#define EIO 5
#define EFAULT 14
#define ENOTTY 25

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static unsigned char buf[65536], back[65536], sense[32];
static unsigned char dio[65536] __attribute__((aligned(4096)));
static unsigned char data[600];

/* A command by SG_IO with data in the given direction (-2 to the device,
 * -3 from it, -1 none). */
static long sg_dir(long fd, int dir, const unsigned char* cdb, int cdb_len, void* d, unsigned len,
                   struct sg_io_hdr* h) {
  return sg_cmd(fd, dir, cdb, cdb_len, d, len, sense, sizeof sense, h);
}

static long sg_io(long fd, const unsigned char* cdb, int cdb_len, void* d, unsigned len, struct sg_io_hdr* h) {
  return sg_dir(fd, len ? -3 : -1, cdb, cdb_len, d, len, h);
}

static unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

static void pattern_io(long fd, long off, unsigned char byte, unsigned len, const char* what) {
  memset(buf, byte, len);
  rt_sys3(SYS_lseek, fd, off, 0);
  rt_expect_eq(what, rt_sys3(SYS_write, fd, (long)buf, len), len);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  memset(back, 0, len);
  rt_sys3(SYS_lseek, fd, off, 0);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)back, len), len);
  rt_expect(!memcmp(buf, back, len), what, back[0]);
}

static void direct_io(void) {
  long d = rt_sys3(SYS_open, (long)"/sda", O_RDWR | O_DIRECT, 0);
  rt_expect(d >= 0, "open O_DIRECT", d);
  if (d < 0) return;
  memset(dio, 0x3C, sizeof dio);
  rt_sys3(SYS_lseek, d, 2 << 20, 0);
  rt_expect_eq("direct write", rt_sys3(SYS_write, d, (long)dio, sizeof dio), sizeof dio);
  rt_expect_eq("direct fsync", rt_sys3(SYS_fsync, d, 0, 0), 0);
  memset(dio, 0, sizeof dio);
  rt_sys3(SYS_lseek, d, 2 << 20, 0);
  rt_expect_eq("direct read", rt_sys3(SYS_read, d, (long)dio, sizeof dio), sizeof dio);
  rt_expect(dio[0] == 0x3C && dio[sizeof dio - 1] == 0x3C, "direct data", dio[0]);
  rt_sys3(SYS_close, d, 0, 0);
}

static void scsi_commands(long fd, unsigned sectors) {
  struct sg_io_hdr h;
  static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("INQUIRY", sg_io(fd, inquiry, 6, data, 96, &h), 0);
  rt_expect(h.status == 0 && !memcmp(data + 8, "ATA     ", 8) && !memcmp(data + 16, "ZELVO SIM DISK  ", 16),
            "INQUIRY data", h.status);
  static const unsigned char vpd80[6] = {0x12, 1, 0x80, 0, 32, 0};
  rt_expect_eq("VPD 80", sg_io(fd, vpd80, 6, data, 32, &h), 0);
  rt_expect(data[3] == 20 && !memcmp(data + 4, "ZS0001", 6), "serial", data[3]);
  static const unsigned char vpd89[6] = {0x12, 1, 0x89, 0x02, 0x3C, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("VPD 89", sg_io(fd, vpd89, 6, data, 572, &h), 0);
  rt_expect(data[1] == 0x89 && data[56] == 0xEC && data[60 + 2 * 27] == 'E' && data[60 + 2 * 27 + 1] == 'Z',
            "ATA information", data[56]);

  static const unsigned char rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("READ CAPACITY(16)", sg_io(fd, rc16, 16, data, 32, &h), 0);
  rt_expect_eq("last LBA", be32(data + 4), sectors - 1);
  rt_expect_eq("block length", be32(data + 8), 512);

  static const unsigned char ms[6] = {0x1A, 0, 0x08, 0, 64, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("MODE SENSE", sg_io(fd, ms, 6, data, 64, &h), 0);
  rt_expect(data[4] == 0x08 && (data[6] & 0x04), "caching page, write cache on", data[6]);

  /* ATA PASS-THROUGH(16): IDENTIFY DEVICE by PIO in, one sector. */
  static const unsigned char idf[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  memset(data, 0, sizeof data);
  rt_expect_eq("PASS-THROUGH IDENTIFY", sg_io(fd, idf, 16, data, 512, &h), 0);
  rt_expect(h.status == 0 && data[0] == 0x40 && data[2 * 27] == 'E' && data[2 * 27 + 1] == 'Z', "IDENTIFY data",
            data[0]);
  /* CHECK POWER MODE with CK_COND: the registers come back in descriptor sense. */
  static const unsigned char cpm[16] = {0x85, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0};
  memset(sense, 0, sizeof sense);
  rt_expect_eq("CHECK POWER MODE", sg_io(fd, cpm, 16, 0, 0, &h), 0);
  rt_expect(h.status == 2 && sense[0] == 0x72 && sense[1] == 1 && sense[3] == 0x1D && sense[8] == 0x09 &&
                sense[13] == 0xFF && sense[21] == 0x50,
            "ATA return descriptor", sense[13]);
  /* Setting a transfer mode behind the error handler's back is refused. */
  static const unsigned char xfer[16] = {0x85, 3 << 1, 0, 0, 0x03, 0, 0x46, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0};
  rt_expect_eq("SET XFER", sg_io(fd, xfer, 16, 0, 0, &h), 0);
  rt_expect(h.status == 2 && (sense[2] & 0xF) == 5 && sense[12] == 0x24, "SET XFER refused", sense[12]);
}

/* MODE SELECT turns the write cache off and on again; MODE SENSE follows. */
static void mode_select(long fd) {
  struct sg_io_hdr h;
  static const unsigned char ms[6] = {0x1A, 0, 0x08, 0, 64, 0};
  static unsigned char page[64];
  rt_expect_eq("MODE SENSE caching", sg_io(fd, ms, 6, page, 64, &h), 0);
  for (int wce = 0; wce < 2; ++wce) {
    static unsigned char list[8 + 20];
    memset(list, 0, 8);
    memcpy(list + 8, page + 4 + page[3], 20);
    list[8] &= 0x3F;
    list[8 + 2] = (unsigned char)((list[8 + 2] & ~0x04) | (wce ? 0x04 : 0));
    static const unsigned char sel[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0};
    rt_expect_eq("MODE SELECT", sg_dir(fd, -2, sel, 10, list, 28, &h), 0);
    rt_expect(h.status == 0, "MODE SELECT status", sense[12]);
    memset(data, 0, 64);
    sg_io(fd, ms, 6, data, 64, &h);
    rt_expect(((data[6] & 0x04) != 0) == wce, "write cache follows MODE SELECT", data[6]);
  }
  /* Changing anything but WCE is refused: invalid field in parameter list. */
  static unsigned char bad[8 + 20];
  memset(bad, 0, 8);
  memcpy(bad + 8, page + 4 + page[3], 20);
  bad[8] &= 0x3F;
  bad[8 + 12] ^= 0x20;
  static const unsigned char sel[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0};
  sg_dir(fd, -2, sel, 10, bad, 28, &h);
  rt_expect(h.status == 2 && (sense[2] & 0xF) == 5 && sense[12] == 0x26, "MODE SELECT of another bit", sense[12]);
}

/* WRITE SAME(16) with UNMAP trims 8 blocks written just before: they read
 * back as zeros. Without a DMA mode it is refused. */
static void write_same_unmap(long fd, int pio) {
  struct sg_io_hdr h;
  static const unsigned char w10[10] = {0x2A, 0, 0, 0, 0x17, 0x70, 0, 0, 8, 0};
  static const unsigned char r10[10] = {0x28, 0, 0, 0, 0x17, 0x70, 0, 0, 8, 0};
  memset(buf, 0x5A, 4096);
  rt_expect_eq("WRITE(10)", sg_dir(fd, -2, w10, 10, buf, 4096, &h), 0);
  rt_expect_eq("WRITE(10) status", h.status, 0);
  static const unsigned char ws[16] = {0x93, 0x08, 0, 0, 0, 0, 0, 0, 0x17, 0x70, 0, 0, 0, 8, 0, 0};
  memset(buf, 0, 512);
  rt_expect_eq("WRITE SAME", sg_dir(fd, -2, ws, 16, buf, 512, &h), 0);
  if (pio) rt_expect(h.status == 2 && (sense[2] & 0xF) == 5 && sense[12] == 0x24, "WRITE SAME refused", sense[12]);
  else rt_expect_eq("WRITE SAME status", h.status, 0);
  memset(back, 0xEE, 4096);
  rt_expect_eq("READ(10)", sg_io(fd, r10, 10, back, 4096, &h), 0);
  if (pio) {
    rt_expect(back[0] == 0x5A && back[4095] == 0x5A, "no trim without DMA", back[0]);
  } else {
    int zeros = 1;
    for (int i = 0; i < 4096; ++i) zeros &= back[i] == 0;
    rt_expect(zeros, "trimmed blocks read as zeros", back[0]);
  }
  static const unsigned char sync[10] = {0x35};
  rt_expect_eq("SYNCHRONIZE CACHE", sg_io(fd, sync, 10, 0, 0, &h), 0);
  rt_expect_eq("SYNCHRONIZE CACHE status", h.status, 0);
}

/* ATA PASS-THROUGH(16) READ LOG EXT of the NCQ error log: no queued command
 * failed, and the page's bytes sum to zero. */
static void read_ncq_log(long fd) {
  struct sg_io_hdr h;
  static const unsigned char rl[16] = {0x85, 4 << 1 | 1, 0x0E, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 0, 0x40, 0x2F, 0};
  memset(data, 0, 512);
  rt_expect_eq("READ LOG EXT", sg_io(fd, rl, 16, data, 512, &h), 0);
  unsigned char sum = 0;
  for (int i = 0; i < 512; ++i) sum = (unsigned char)(sum + data[i]);
  rt_expect(h.status == 0 && (data[0] & 0x80) && sum == 0, "NCQ error log", data[0]);
}

static void ata_ioctls(long fd) {
  unsigned short id[256];
  memset(id, 0, sizeof id);
  rt_expect_eq("HDIO_GET_IDENTITY", rt_sys3(SYS_ioctl, fd, HDIO_GET_IDENTITY, (long)id), 0);
  rt_expect(!memcmp((unsigned char*)id + 54, "ZELVO SIM DISK", 14) && !memcmp((unsigned char*)id + 20, "ZS0001", 6),
            "identity strings", id[0]);
  unsigned io32 = 7;
  rt_expect_eq("HDIO_GET_32BIT", rt_sys3(SYS_ioctl, fd, HDIO_GET_32BIT, (long)&io32), 0);
  rt_expect_eq("32-bit off", io32, 0);
  unsigned char args[4 + 512] = {0xE5, 0, 0, 0};
  rt_expect_eq("HDIO_DRIVE_CMD", rt_sys3(SYS_ioctl, fd, HDIO_DRIVE_CMD, (long)args), 0);
  rt_expect(args[0] == 0x50 && args[2] == 0xFF, "drive cmd result", args[2]);
  unsigned char ident[4 + 512] = {0xEC, 0, 0, 1};
  rt_expect_eq("HDIO_DRIVE_CMD identify", rt_sys3(SYS_ioctl, fd, HDIO_DRIVE_CMD, (long)ident), 0);
  rt_expect(ident[4] == 0x40 && ident[4 + 54] == 'E', "drive cmd data", ident[4]);
  unsigned char task[7] = {0xE5, 0, 0, 0, 0, 0, 0};
  rt_expect_eq("HDIO_DRIVE_TASK", rt_sys3(SYS_ioctl, fd, HDIO_DRIVE_TASK, (long)task), 0);
  rt_expect(task[2] == 0xFF, "drive task result", task[2]);
  rt_expect_eq("identity to a bad pointer", rt_sys3(SYS_ioctl, fd, HDIO_GET_IDENTITY, 0x10), -EFAULT);
  rt_expect_eq("drive cmd from a bad pointer", rt_sys3(SYS_ioctl, fd, HDIO_DRIVE_CMD, 0x10), -EFAULT);
}

static void hostile(long fd) {
  struct sg_io_hdr h;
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
  rt_expect_eq("unknown ioctl", rt_sys3(SYS_ioctl, fd, 0x03FF, 0), -ENOTTY);
  /* A pass-through with an invalid protocol is a SCSI error, not a crash. */
  static const unsigned char badproto[16] = {0x85, 15 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  rt_expect_eq("pass-through protocol 15", sg_io(fd, badproto, 16, data, 512, &h), 0);
  rt_expect(h.status == 2 && sense[12] == 0x24, "invalid field", sense[12]);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  unsigned sectors = num(argv[1]);
  rt_sys3(SYS_mknod, (long)"/sda", S_IFBLK | 0600, (long)(8u << 8));
  rt_sys3(SYS_mknod, (long)"/sda1", S_IFBLK | 0600, (long)(8u << 8 | 1));
  long fd = rt_sys3(SYS_open, (long)"/sda", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  pattern_io(fd, 1 << 20, 0xA5, 65536, "buffered pattern");
  direct_io();
  long p = rt_sys3(SYS_open, (long)"/sda1", O_RDWR, 0);
  rt_expect(p >= 0, "open sda1", p);
  if (p >= 0) {
    pattern_io(p, 0, 0x77, 8192, "partition pattern");
    rt_sys3(SYS_close, p, 0, 0);
  }
  scsi_commands(fd, sectors);
  mode_select(fd);
  write_same_unmap(fd, argc > 2 && rt_streq(argv[2], "pio"));
  read_ncq_log(fd);
  ata_ioctls(fd);
  hostile(fd);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
