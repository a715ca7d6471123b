// The midlayer's ioctls as a disk's opener reaches them: the unit's
// address, bus number, adapter description and parent, and the resets an
// open that must not block may still ask.
#include <zelvo/device.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

#include "ktest_ram_host.h"
#include "scsi_ram_host.h"
#include "sd.h"

namespace zelvo::ktest {
namespace {

// The disk's ioctl as the block layer calls it, with a kernel buffer as
// the argument; run in a thread, as the midlayer may sleep.
int disk_ioctl(ram_host& host, u32 mode, u32 cmd, const void* arg) {
  gendisk* disk = host.disk();
  disk_bdev bd(disk);
  int rc = -1;
  u32 addr = arg ? __user_copy_kaddr(arg) : 0;
  run_in_thread([&] { rc = disk->fops->ioctl(&bd.bdev, mode, cmd, addr); }, 1000000, tick_once);
  return rc;
}

// The block layer's pass-through answers its own numbers for any queue:
// the names stand for these numbers, and each number does what it is for.
// Its id and bus queries answer 0 (the unit's driver answers them for a
// disk); a partition is given only the harmless queries.
KTEST(scsi_ioctl, the_block_layers_pass_through_table) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  gendisk* disk = host.disk();
  blkdev_queue* q = disk->queue;
  struct {
    u32 name, number;
    s32 in;        // written to the argument first
    int ret;       // the ioctl's result
    s32 out;       // the argument afterwards
    bool harmless;  // passed to a partition whoever asks
  } rows[] = {
      {SGIOC_GET_VERSION, 0x2282, -7, 0, 30527, true},
      {SCSIIOC_GET_ID, 0x5386, -7, 0, 0, true},
      {SCSIIOC_GET_BUS, 0x5382, -7, 0, 0, true},
      {SGIOC_EMULATED_HOST, 0x2203, -7, 0, 1, true},
      {SGIOC_SET_TIMEOUT, 0x2201, 250, 0, 250, true},
      {SGIOC_GET_TIMEOUT, 0x2202, -7, 250, -7, true},
      {SGIOC_SET_RESERVED, 0x2275, 4096, 0, 4096, true},
      {SGIOC_GET_RESERVED, 0x2272, -7, 0, 4096, true},
      {SGIOC_SET_RESERVED, 0x2275, -1, -EINVAL, -1, true},
      {SCSIIOC_SEND_COMMAND, 1, 0, 0, 0, false},
      {CDIOC_SEND_PACKET, 0x5393, 0, 0, 0, false},
  };
  block_device whole{}, part{};
  whole.bd_contains = part.bd_contains = &whole;
  for (auto& r : rows) {
    KEXPECT_EQ(r.name, r.number);
    if (r.harmless) KEXPECT_EQ(scsi_verify_blk_ioctl(&part, r.number), 0);
    if (r.number == SCSIIOC_SEND_COMMAND || r.number == CDIOC_SEND_PACKET) continue;
    s32 value = r.in;
    int rc = -1;
    run_in_thread([&] { rc = scsi_cmd_ioctl(q, disk, BLK_FMODE_READ, r.number, __user_copy_kaddr(&value)); },
                  1000000, tick_once);
    KEXPECT_EQ(rc, r.ret);
    KEXPECT_EQ(value, r.out);
  }
  // The old send-command interface needs its argument.
  KEXPECT_EQ(scsi_cmd_ioctl(q, disk, BLK_FMODE_READ, SCSIIOC_SEND_COMMAND, 0), -EINVAL);
  KEXPECT_EQ(scsi_verify_blk_ioctl(&whole, SCSIIOC_SEND_COMMAND), 0);
  KEXPECT_EQ(scsi_verify_blk_ioctl(&part, CDIOC_CAPABILITY), -ENOIOCTLCMD);
  KEXPECT_EQ(scsi_verify_blk_ioctl(&part, SCSI_IOCTL_PROBE_HOST), 0);
  KEXPECT_EQ(scsi_verify_blk_ioctl(&part, SCSI_IOCTL_GET_PCI), 0);
}

// The address word carries id, LUN, channel and host number and is
// followed by the host's unique id; the bus number is the host number;
// the adapter's description is cut to the length asked for (without a
// terminator when shorter than the text); the parent's name is at most 20
// bytes, unterminated, and a host without a parent has none to give.
KTEST(scsi_ioctl, a_disk_tells_its_address_and_adapter) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  u32 saved_unique = shost->unique_id;
  shost->unique_id = 0x5A17;

  u32 idlun[2] = {0xEEEEEEEE, 0xEEEEEEEE};
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_GET_IDLUN, idlun), 0);
  KEXPECT_EQ(idlun[0], (shost->host_no & 0xFF) << 24);
  KEXPECT_EQ(idlun[1], 0x5A17u);
  s32 bus = -1;
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_GET_BUS_NUMBER, &bus), 0);
  KEXPECT_EQ(bus, static_cast<s32>(shost->host_no));
  shost->unique_id = saved_unique;

  static const struct {
    u32 len;
    const char* text;  // what the buffer holds afterwards
    u32 cmp;           // bytes compared
  } probes[] = {
      {4, "scsi\xEE", 5},
      {100, "scsi_ram\0\xEE", 10},
  };
  for (const auto& p : probes) {
    char buf[112];
    memset(buf, 0xEE, sizeof buf);
    memcpy(buf, &p.len, sizeof p.len);
    KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_PROBE_HOST, buf), 1);
    KEXPECT_EQ(memcmp(buf, p.text, p.cmp), 0);
  }
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_PROBE_HOST, nullptr), 1);

  char name[24];
  memset(name, 0xEE, sizeof name);
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_GET_PCI, name), -ENXIO);
  device parent{};
  parent.init_name = "vodedav-sata.0-port-one";
  shost->shost_gendev.parent = &parent;
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SCSI_IOCTL_GET_PCI, name), 0);
  shost->shost_gendev.parent = nullptr;
  KEXPECT_EQ(memcmp(name, "vodedav-sata.0-port-\xEE", 21), 0);
}

// SG_SCSI_RESET on the disk: 0 asks nothing, an unknown kind is refused
// before anything is reset, a known one resets and reports success; a
// non-blocking open is refused while the host recovers.
KTEST(scsi_ioctl, a_disk_takes_resets_from_its_opener) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  static const struct {
    s32 kind;
    int result;
    u32 resets;
  } cases[] = {
      {0, 0, 0},
      {5, -EINVAL, 0},
      {-1, -EINVAL, 0},
      {1, 0, 1},
      {2, 0, 1},
  };
  for (const auto& c : cases) {
    u32 before = host.rh->nr_resets;
    s32 kind = c.kind;
    KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ, SG_SCSI_RESET, &kind), c.result);
    KEXPECT_EQ(host.rh->nr_resets - before, c.resets);
  }

  scsi_host* shost = host.rh->shost;
  shost->tmf_in_progress = 1;
  s32 kind = 1;
  u32 before = host.rh->nr_resets;
  KEXPECT_EQ(disk_ioctl(host, BLK_FMODE_READ | BLK_FMODE_NDELAY, SG_SCSI_RESET, &kind), -ENODEV);
  shost->tmf_in_progress = 0;
  KEXPECT_EQ(host.rh->nr_resets, before);
}

}  // namespace
}  // namespace zelvo::ktest
