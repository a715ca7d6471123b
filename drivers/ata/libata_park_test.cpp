// Head unloading through a disk's unload_heads file: the error handler
// parks the heads until the deadline asked for, then loads them again.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

struct unload_file {
  device* dev;
  device_attribute* attr;
  char text[32];
  long store(const char* s) { return attr->store(dev, attr, s, strlen(s)); }
  const char* show() {
    long n = attr->show(dev, attr, text);
    if (n < 0) snprintf(text, sizeof text, "%ld", n);
    else text[n] = '\0';
    return text;
  }
};

}  // namespace

KTEST(ata_park, unload_heads_parks_until_the_deadline) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  unload_file f{&rig.sdev(0)->sdev_gendev, device_find_attribute(&rig.sdev(0)->sdev_gendev, "unload_heads"), {}};
  KASSERT(f.attr != nullptr);
  KEXPECT_STREQ(f.show(), "0\n");
  // Malformed and out-of-range writes.
  struct { const char* text; long rc; } bad[] = {{"-3\n", -EINVAL}, {"abc", -EINVAL}, {"", -EINVAL}, {"1x", -EINVAL}};
  for (auto& b : bad) KEXPECT_EQ(f.store(b.text), b.rc);
  // 300 ms: the heads unload, the file counts down, then they load again.
  zs_sata_counts c{};
  char during[32] = "";
  run_in_thread(
      [&] {
        KEXPECT_EQ(f.store("300\n"), 4);
        msleep(100);
        strlcpy(during, f.show(), sizeof during);
        msleep(400);
      },
      4000000, tick_once);
  u32 left = static_cast<u32>(simple_strtol(during, nullptr, 10));
  KEXPECT(left > 0 && left <= 200);
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.unloads, 1u);
  KEXPECT_EQ(c.last_command, u32(ATA_CMD_CHK_POWER));
  KEXPECT_STREQ(f.show(), "0\n");
  // Above 30 s: 30 s and an overflow error; a write of 0 ends the park early.
  run_in_thread(
      [&] {
        u32 asked = static_cast<u32>(jiffies);
        KEXPECT_EQ(f.store("40000"), -EOVERFLOW);
        KEXPECT_EQ(rig.dev(0)->unpark_deadline - asked, msecs_to_jiffies(30000));
        msleep(100);
        KEXPECT_EQ(f.store("0"), 1);
        msleep(100);
      },
      4000000, tick_once);
  zs_ktest_sata_counts(0, &c);
  KEXPECT_EQ(c.unloads, 2u);
  KEXPECT_EQ(c.last_command, u32(ATA_CMD_CHK_POWER));
  // -2 forbids unloading, -1 allows it again.
  KEXPECT_EQ(f.store("-2"), 2);
  char refused[8];
  snprintf(refused, sizeof refused, "%d", -EOPNOTSUPP);
  KEXPECT_STREQ(f.show(), refused);
  KEXPECT_EQ(f.store("100"), -EOPNOTSUPP);
  KEXPECT_EQ(f.store("-1"), 2);
  KEXPECT_STREQ(f.show(), "0\n");
  // The disk still reads.
  static u8 buf[512], sb[SCSI_SENSE_BUFFERSIZE];
  const u8 cdb[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  int result = -1;
  run_in_thread([&] { result = scsi_execute(rig.sdev(0), cdb, DMA_FROM_DEVICE, buf, 512, sb, 5 * HZ, 0, 0, nullptr); },
                4000000, tick_once);
  KEXPECT_EQ(result, 0);
}

}  // namespace zelvo::ktest
