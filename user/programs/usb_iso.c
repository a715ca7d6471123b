/* The loopback test device driven from its USB device file: bulk data sent
 * and read back, an interrupt poll, isochronous packets of many lengths
 * sent and read back in the same order (one URB, then two queued back to
 * back on the running stream), and isochronous requests that must be
 * refused; a queued bulk pair longer than one 16 KiB piece, which the
 * kernel splits over a scatter list where the controller takes lists
 * (SG = 1: the capability says so) and moves in one buffer elsewhere.
 *   usb_iso MINOR DEVNUM SG
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000

#define EINVAL 22
#define EMSGSIZE 97

#define USBDEVFS_BULK 0xc0105502
#define USBDEVFS_SUBMITURB 0x402c550a
#define USBDEVFS_REAPURB 0x8004550c
#define USBDEVFS_CLAIMINTERFACE 0x4004550f
#define USBDEVFS_RELEASEINTERFACE 0x40045510
#define USBDEVFS_CONNECTINFO 0x80085511
#define USBDEVFS_GET_CAPABILITIES 0x4004551a

#define CAP_BULK_SCATTER_GATHER 0x08
#define SG_BYTES 40000 /* two whole pieces and a part */

#define URB_ISO_ASAP 0x02
#define PACKETS 16

struct bulktransfer {
  unsigned ep, len, timeout;
  void* data;
};
struct iso_packet {
  unsigned length, actual_length, status;
};
struct usburb {
  unsigned char type, endpoint;
  unsigned short pad;
  int status;
  unsigned flags;
  void* buffer;
  int buffer_length, actual_length, start_frame, number_of_packets, error_count;
  unsigned signr;
  void* usercontext;
  struct iso_packet iso[129];
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long ioc(long fd, unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }

static unsigned char config[128], out_data[PACKETS * 1024], in_data[2][PACKETS * 1024], bulk_out[1000],
    bulk_in[1000];
static struct usburb iso_out, iso_in[2], intr, queued_out, queued_in;
static unsigned char sg_out[SG_BYTES], sg_in[SG_BYTES];
static unsigned lengths[PACKETS];

/* The wMaxPacketSize of endpoint address ep in the configuration. */
static unsigned max_packet(const unsigned char* c, unsigned len, unsigned ep) {
  for (unsigned at = 0; at + 7 <= len && c[at] >= 2; at += c[at])
    if (c[at + 1] == 5 && c[at + 2] == ep) return (unsigned)(c[at + 4] | c[at + 5] << 8) & 0x7ff;
  return 0;
}

static struct usburb* reap(long fd) {
  struct usburb* got = 0;
  rt_expect_eq("reap", ioc(fd, USBDEVFS_REAPURB, &got), 0);
  return got;
}

static void bulk_loopback(long fd) {
  for (unsigned i = 0; i < sizeof bulk_out; ++i) bulk_out[i] = (unsigned char)(i * 13 + 5);
  struct bulktransfer b = {0x01, sizeof bulk_out, 1000, bulk_out};
  rt_expect_eq("bulk out", ioc(fd, USBDEVFS_BULK, &b), sizeof bulk_out);
  b = (struct bulktransfer){0x81, sizeof bulk_in, 1000, bulk_in};
  rt_expect_eq("bulk in", ioc(fd, USBDEVFS_BULK, &b), sizeof bulk_in);
  rt_expect(!memcmp(bulk_in, bulk_out, sizeof bulk_in), "bulk data back", bulk_in[0]);
}

static void queued_bulk_loopback(long fd, unsigned want_sg) {
  unsigned caps = 0;
  rt_expect_eq("capabilities", ioc(fd, USBDEVFS_GET_CAPABILITIES, &caps), 0);
  rt_expect_eq("scatter-gather capability", caps & CAP_BULK_SCATTER_GATHER, want_sg ? CAP_BULK_SCATTER_GATHER : 0);
  for (unsigned i = 0; i < SG_BYTES; ++i) sg_out[i] = (unsigned char)(i * 7 + (i >> 14));
  memset(sg_in, 0, sizeof sg_in);
  queued_out = (struct usburb){.type = 3, .endpoint = 0x01, .buffer = sg_out, .buffer_length = SG_BYTES};
  queued_in = (struct usburb){.type = 3, .endpoint = 0x81, .buffer = sg_in, .buffer_length = SG_BYTES};
  rt_expect_eq("submit bulk out", ioc(fd, USBDEVFS_SUBMITURB, &queued_out), 0);
  rt_expect_eq("submit bulk in", ioc(fd, USBDEVFS_SUBMITURB, &queued_in), 0);
  for (int i = 0; i < 2; ++i) {
    struct usburb* u = reap(fd);
    rt_expect(u == &queued_out || u == &queued_in, "reaped bulk", (long)u);
  }
  rt_expect_eq("queued out status", queued_out.status, 0);
  rt_expect_eq("queued out length", queued_out.actual_length, SG_BYTES);
  rt_expect_eq("queued in status", queued_in.status, 0);
  rt_expect_eq("queued in length", queued_in.actual_length, SG_BYTES);
  rt_expect(!memcmp(sg_in, sg_out, SG_BYTES), "queued bulk data back", sg_in[16384]);
}

static void interrupt_poll(long fd) {
  unsigned char report[8];
  intr = (struct usburb){.type = 1, .endpoint = 0x82, .buffer = report, .buffer_length = 8};
  rt_expect_eq("submit interrupt", ioc(fd, USBDEVFS_SUBMITURB, &intr), 0);
  rt_expect(reap(fd) == &intr, "reaped interrupt", 0);
  rt_expect_eq("interrupt status", intr.status, 0);
  rt_expect_eq("interrupt length", intr.actual_length, 8);
  rt_expect(!memcmp(report + 4, "ZINT", 4) && report[0] + report[1] > 0, "interrupt report", report[0]);
}

static void iso_setup(struct usburb* u, unsigned char ep, void* buffer, int packets, unsigned length) {
  memset(u, 0, sizeof *u);
  u->type = 0;
  u->endpoint = ep;
  u->flags = URB_ISO_ASAP;
  u->buffer = buffer;
  u->number_of_packets = packets;
  for (int p = 0; p < packets; ++p) u->iso[p].length = length ? length : lengths[p];
}

/* Each packet sent to 0x03 comes back, in order, as an IN packet on 0x83. */
static void iso_loopback(long fd, unsigned maxp) {
  unsigned total = 0;
  for (int p = 0; p < PACKETS; ++p) {
    lengths[p] = p == 0 ? maxp : p == 1 ? 0 : (unsigned)(p * 131 + 17) % maxp;
    for (unsigned k = 0; k < lengths[p]; ++k) out_data[total + k] = (unsigned char)(p * 16 + k);
    total += lengths[p];
  }
  iso_setup(&iso_out, 0x03, out_data, PACKETS, 0);
  rt_expect_eq("submit iso out", ioc(fd, USBDEVFS_SUBMITURB, &iso_out), 0);
  rt_expect(reap(fd) == &iso_out, "reaped iso out", 0);
  rt_expect_eq("iso out status", iso_out.status, 0);
  rt_expect_eq("iso out errors", iso_out.error_count, 0);
  rt_expect_eq("iso out length", iso_out.actual_length, (long)total);
  for (int p = 0; p < PACKETS; ++p) {
    rt_expect_eq("iso out packet status", (int)iso_out.iso[p].status, 0);
    rt_expect_eq("iso out packet length", iso_out.iso[p].actual_length, lengths[p]);
  }

  /* Two IN URBs of half the packets each, the second queued behind the
   * first on the same stream. */
  memset(in_data, 0xEE, sizeof in_data);
  for (int i = 0; i < 2; ++i) {
    iso_setup(&iso_in[i], 0x83, in_data[i], PACKETS / 2, maxp);
    rt_expect_eq("submit iso in", ioc(fd, USBDEVFS_SUBMITURB, &iso_in[i]), 0);
  }
  for (int i = 0; i < 2; ++i) rt_expect(reap(fd) == &iso_in[i], "reaped iso in, in order", i);
  unsigned at = 0;
  for (int p = 0; p < PACKETS; ++p) {
    struct usburb* u = &iso_in[p / (PACKETS / 2)];
    struct iso_packet* k = &u->iso[p % (PACKETS / 2)];
    const unsigned char* got = in_data[p / (PACKETS / 2)] + (p % (PACKETS / 2)) * maxp;
    rt_expect_eq("iso in packet status", (int)k->status, 0);
    rt_expect_eq("iso in packet length", k->actual_length, lengths[p]);
    rt_expect(!memcmp(got, out_data + at, lengths[p]), "iso in packet data", p);
    /* Room a short packet left is zero, not stale. */
    rt_expect(lengths[p] == maxp || got[lengths[p]] == 0, "iso in gap zeroed", p);
    at += lengths[p];
  }
  for (int i = 0; i < 2; ++i) {
    rt_expect_eq("iso in status", iso_in[i].status, 0);
    rt_expect_eq("iso in errors", iso_in[i].error_count, 0);
  }
}

static void iso_refused(long fd, unsigned maxp) {
  struct {
    const char* what;
    int packets;
    unsigned length;
    long want;
  } cases[] = {
      {"129 iso packets", 129, 8, -EINVAL},
      {"iso packet of 8193 bytes", 1, 8193, -EINVAL},
      {"iso packet above the endpoint's size", 1, maxp + 1, -EMSGSIZE},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    iso_setup(&iso_out, 0x03, out_data, cases[i].packets, cases[i].length);
    rt_expect_eq(cases[i].what, ioc(fd, USBDEVFS_SUBMITURB, &iso_out), cases[i].want);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned minor = num(argv[1]), devnum = num(argv[2]), want_sg = num(argv[3]);
  rt_sys3(SYS_mknod, (long)"/usbiso", S_IFCHR | 0600, (long)(189 << 8 | minor));
  long fd = rt_sys3(SYS_open, (long)"/usbiso", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  unsigned info[2];
  rt_expect_eq("connectinfo", ioc(fd, USBDEVFS_CONNECTINFO, info), 0);
  rt_expect(info[0] == devnum, "device number", info[0]);
  long n = rt_sys3(SYS_read, fd, (long)config, sizeof config);
  rt_expect(n > 18 && config[8] == 0x4C && config[9] == 0x5A, "device descriptor", n);
  unsigned maxp = n > 18 ? max_packet(config + 18, (unsigned)n - 18, 0x83) : 0;
  rt_expect(maxp == 1024 || maxp == 400, "iso endpoint size", maxp);
  if (!maxp) return rt_failures;
  unsigned ifnum = 0;
  rt_expect_eq("claim", ioc(fd, USBDEVFS_CLAIMINTERFACE, &ifnum), 0);

  bulk_loopback(fd);
  queued_bulk_loopback(fd, want_sg);
  interrupt_poll(fd);
  iso_loopback(fd, maxp);
  iso_refused(fd, maxp);

  rt_expect_eq("release", ioc(fd, USBDEVFS_RELEASEINTERFACE, &ifnum), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
