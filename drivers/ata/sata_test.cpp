// The SoC SATA controller with the ATA library on the board's model: boot
// probing, link speeds, I/O through the disk driver, recovery from faults,
// hot-plug and power control.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/pci.h>
#include <asm/setup.h>
#include <asm/srvt_pm.h>
#include <zelvo/interrupt.h>
#include <zelvo/kthread.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "../../block/ktest_blk.h"
#include "../../fs/ktest_user.h"
#include "../../kernel/irq/test_lines.h"
#include "../scsi/scsi_priv.h"
#include "../scsi/sd.h"
#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

bool find_blk_image(const char* name, const u8** bytes, u32* size);

namespace {

// A read of 8 sectors at 16 in a thread of its own, which may hang until
// the command is failed.
struct held_read {
  scsi_device* sdev;
  int result;
  bool finished;
};

int held_read_thread(void* arg) {
  auto* job = static_cast<held_read*>(arg);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  const u8 cdb[10] = {READ_10, 0, 0, 0, 0, 16, 0, 0, 8, 0};
  job->result = scsi_execute(job->sdev, cdb, DMA_FROM_DEVICE, buf, sizeof buf, sb, 30 * HZ, 0, 0, nullptr);
  __atomic_store_n(&job->finished, true, __ATOMIC_RELEASE);
  return 0;
}

// A command that never completes: the port is reset and the device
// revalidated; the midlayer does not retry pass-through requests, so that
// one fails as aborted, and the next command goes through.
KTEST(sata_vodedav, boot_finds_the_disk_and_an_empty_second_port) {
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192 model=ZELVO-SIM-DISK serial=ZS0001 firmware=1.0");
  KASSERT(rig.ok);
  KASSERT(rig.host() != nullptr);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "SATA link up 1.5 Gbps (SStatus 113 SControl 300)") != nullptr);
  KEXPECT(strstr(log, "SATA link down (SStatus 0 SControl 300)") != nullptr);
  KEXPECT(strstr(log, "ATA-8: ZELVO-SIM-DISK, 1.0, max UDMA/133") != nullptr);
  KEXPECT(strstr(log, "8192 sectors, multi 0: LBA48") != nullptr);
  KEXPECT(strstr(log, "configured for UDMA/133") != nullptr);
  KEXPECT(strstr(log, "[sda] 8192 512-byte logical blocks") != nullptr);
  ata_device* dev = rig.dev(0);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(dev->dev_class, ATA_DEV_ATA);
  KEXPECT_EQ(dev->n_sectors, 8192u);
  KEXPECT(rig.sdev(0) != nullptr);
  KEXPECT(!ata_dev_enabled(rig.dev(1)));
  if (rig.sdev(0)) {
    KEXPECT(!memcmp(rig.sdev(0)->vendor, "ATA     ", 8));
    KEXPECT_STREQ(scsi_disk_of(rig.sdev(0))->disk->disk_name, "sda");
  }
  if (strstr(log, "[sda] 8192") == nullptr) KEXPECT_STREQ(log, "");
  // A read goes through.
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
  zs_sata_counts c{};
  zs_ktest_sata_counts(0, &c);
  // The controller's interrupt ends the DMA command: no time-out, no step down to PIO.
  KEXPECT_EQ(rig.pdev()->irq, 42u);
  KEXPECT_EQ(dev->xfer_mode, 0x46u);  // UDMA/133
  KEXPECT_EQ(c.last_command, ATA_CMD_READ);
}


// The driver names its version on the device at its first probe since
// boot only; the line carries the device's name.
KTEST(sata_vodedav, version_line_once_per_boot) {
  { sata_rig first("port=0 sectors=8192"); }
  u64 mark = log_mark();
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.pdev() != nullptr);
  KEXPECT(strstr(log_since(mark), "version 4.0") == nullptr);
  mark = log_mark();
  ata_print_version(&rig.pdev()->dev, "4.0");
  char want[64];
  snprintf(want, sizeof want, "%s: version 4.0\n", dev_name(&rig.pdev()->dev));
  KEXPECT(strstr(log_since(mark), want) != nullptr);
}

// An MBR with one data partition (type 0x83) at start, size sectors long.
void write_mbr(u32 start, u32 size) {
  u8 mbr[512] = {};
  u8* e = mbr + 446;
  e[4] = 0x83;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<u8>(start >> (8 * i));
    e[12 + i] = static_cast<u8>(size >> (8 * i));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  zs_ktest_sata_write_medium(0, 0, mbr);
}

bool medium_is(u64 lba, u32 sectors, u8 byte) {
  u8 sector[512];
  for (u32 i = 0; i < sectors; ++i) {
    if (zs_ktest_sata_read_medium(0, lba + i, sector)) return false;
    for (u8 b : sector)
      if (b != byte) return false;
  }
  return true;
}

// A disk just over 2^28 sectors (a sparse image), so that flushes go out
// as FLUSH CACHE EXT; by DMA, and by PIO with libata.dma=0.
KTEST(sata_disk, a_program_writes_reads_and_fsyncs_by_dma_and_pio) {
  constexpr u32 SECTORS = (1u << 28) + 8192;
  struct { int dma; const char* mode; } runs[] = {{7, "configured for UDMA/133"}, {0, "configured for PIO4"}};
  for (auto& r : runs) {
    libata_dma_mask = r.dma;
    u64 mark = log_mark();
    sata_stack_up();
    zs_ktest_sata_unplug(0);
    char words[64];
    snprintf(words, sizeof words, "port=0 sectors=%u", SECTORS);
    KASSERT_EQ(zs_ktest_sata_plug(words), 0);
    write_mbr(8192, 4096);
    sata_rig rig(nullptr);
    KASSERT(rig.sdev(0) != nullptr);
    const char* log = log_since(mark);
    KEXPECT(strstr(log, r.mode) != nullptr);
    KEXPECT(strstr(log, " sda: sda1") != nullptr);
    zs_sata_counts before{}, after{};
    zs_ktest_sata_counts(0, &before);
    mark = log_mark();
    exec_env env;
    char sectors[16];
    snprintf(sectors, sizeof sectors, "%u", SECTORS);
    program_run run(env, "ata_disk_io", sectors, r.dma ? "dma" : "pio");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    if (run.status) KEXPECT_STREQ(log_since(mark), "");
    zs_ktest_sata_counts(0, &after);
    KEXPECT(after.flushes > before.flushes);
    // All data moves by the kind libata.dma chose.
    KEXPECT((after.dma_transfers > before.dma_transfers) == (r.dma != 0));
    KEXPECT((after.pio_transfers > before.pio_transfers) == (r.dma == 0));
    KEXPECT_EQ(after.cached, 0u);
    KEXPECT(medium_is(2048, 128, 0xA5));
    KEXPECT(medium_is(4096, 128, 0x3C));
    KEXPECT(medium_is(8192, 16, 0x77));
  }
  libata_dma_mask = 7;
}

// sfdisk's table (two primaries, an extended partition with two logical
// ones) on the drive: the probe finds the partitions sfdisk lists.
KTEST(sata_disk, an_sfdisk_table_is_found_at_probe) {
  const u8* img;
  u32 size = 0;
  const u8* expect;
  u32 expect_len = 0;
  KASSERT(find_blk_image("mbr.img", &img, &size));
  KASSERT(find_blk_image("mbr.expect", &expect, &expect_len));
  sata_stack_up();
  zs_ktest_sata_unplug(0);
  KASSERT_EQ(zs_ktest_sata_plug("port=0 sectors=8192"), 0);
  static const u8 zero[512] = {};
  for (u32 lba = 0; lba < size / 512; ++lba)
    if (memcmp(img + lba * 512, zero, 512)) zs_ktest_sata_write_medium(0, lba, img + lba * 512);
  u64 mark = log_mark();
  sata_rig rig(nullptr);
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT(strstr(log_since(mark), " sda: sda1 sda2 sda3 < sda5 sda6 >") != nullptr);
  char found[256] = "", want[256] = "";
  memcpy(want, expect, min<u32>(expect_len, sizeof want - 1));
  disk_part_tbl* ptbl = scsi_disk_of(rig.sdev(0))->disk->part_tbl;
  for (u32 i = 1; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (!part || !part->nr_sects) continue;
    char line[64];
    snprintf(line, sizeof line, "%u %llu %llu\n", i, static_cast<unsigned long long>(part->start_sect),
             static_cast<unsigned long long>(part->nr_sects));
    strlcat(found, line, sizeof found);
  }
  KEXPECT_STREQ(found, want);
}

KTEST(sata_eh, one_timeout_is_followed_by_a_reset) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  KASSERT_EQ(zs_ktest_sata_fault(0, "hold=1"), 0);
  u64 mark = log_mark();
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) != 0);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "Emask 0x4 (timeout)") != nullptr);
  KEXPECT(strstr(log, "SATA link up 1.5 Gbps") != nullptr);
  KEXPECT(strstr(log, "EH complete") != nullptr);
  KEXPECT(ata_dev_enabled(rig.dev(0)));
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

// A command whose interrupt never arrives times out, and the error handler
// finds it finished: it completes without a reset, and the disk serves on
// once the line is back.
KTEST(sata_eh, a_lost_interrupt_is_completed_by_eh) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  u32 irq = rig.pdev()->irq;
  run_in_thread([&] { disable_irq(irq); }, 100000, tick_once);
  u64 mark = log_mark();
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  // The midlayer marks a command finished by its error handler with the
  // driver's time-out byte; status and host bytes are clean.
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) & 0xFFFFFF, 0);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "lost interrupt (Status 0x") != nullptr);
  KEXPECT(strstr(log, "SATA link up") == nullptr);
  run_in_thread([&] { enable_irq(irq); }, 100000, tick_once);
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
  KEXPECT(ata_dev_enabled(rig.dev(0)));
}

// Aborting a link fails the command in flight on it at once, without
// waiting for its timeout; recovery resets the link and the disk serves
// the next command. A link with nothing in flight has nothing to fail.
KTEST(sata_eh, aborting_a_link_fails_its_command_in_flight) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  ata_port* ap = rig.port(0);
  auto abort_link = [](ata_link* link) {
    u32 flags = spin_lock_irqsave(link->ap->lock);
    int n = ata_link_abort(link);
    spin_unlock_irqrestore(link->ap->lock, flags);
    return n;
  };
  int idle = -1;
  run_in_thread([&] { idle = abort_link(&ap->link); ata_port_wait_eh(ap); }, 2000000, tick_once);
  KEXPECT_EQ(idle, 0);
  KASSERT_EQ(zs_ktest_sata_fault(0, "hold=1"), 0);
  u64 mark = log_mark();
  held_read j{rig.sdev(0), -1, false};
  int aborted = -1;
  run_in_thread(
      [&] {
        task_struct* t = kthread_run(held_read_thread, &j, "sata-reader");
        KEXPECT(!IS_ERR(t));
        driver_wait([&] { return ap->qc_active != 0; });
        aborted = abort_link(&ap->link);
        driver_wait([&] { return __atomic_load_n(&j.finished, __ATOMIC_ACQUIRE); });
      },
      4000000, tick_once);
  KEXPECT_EQ(aborted, 1);
  KEXPECT(j.finished);
  KEXPECT(j.result != 0);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "failed command: READ DMA\n") != nullptr);
  KEXPECT(strstr(log, "(timeout)") == nullptr);
  KEXPECT(ata_dev_enabled(rig.dev(0)));
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

// Timeouts that keep coming: the device is stepped down and at last
// disabled; its commands fail instead of hanging.
KTEST(sata_eh, repeated_timeouts_step_down_then_disable) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  KASSERT_EQ(zs_ktest_sata_fault(0, "hold=1000"), 0);
  u64 mark = log_mark();
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  for (int i = 0; i < 24 && ata_dev_enabled(rig.dev(0)); ++i) KEXPECT(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) != 0);
  const char* log = log_since(mark);
  // The link speed goes first, then the transfer mode, one step at a time.
  const char* steps[] = {"limiting SATA link speed to 1.5 Gbps", "limiting speed to UDMA/100:PIO4",
                         "limiting speed to UDMA/33:PIO4", "device keeps failing, giving up", "disabled"};
  for (const char* step : steps) {
    const char* at = strstr(log, step);
    KEXPECT(at != nullptr);
    if (at) log = at;
  }
  KEXPECT(!ata_dev_enabled(rig.dev(0)));
  KEXPECT(rig.sdev(0) == nullptr || !scsi_device_online(rig.sdev(0)));
}

// An uncorrectable sector: the command fails there with a medium error
// whose information field names the sector; the disk stays in service.
KTEST(sata_eh, media_error_names_the_bad_block) {
  sata_rig rig("port=0 sectors=8192 unc_lba=100");
  KASSERT(rig.sdev(0) != nullptr);
  u64 mark = log_mark();
  static u8 buf[8192], sb[SCSI_SENSE_BUFFERSIZE];
  memset(sb, 0, sizeof sb);
  int result = read_blocks(rig.sdev(0), 96, 16, buf, sb, 3);
  KEXPECT_EQ(result & 0xFF, SAM_STAT_CHECK_CONDITION);
  scsi_sense_hdr h;
  KASSERT(scsi_normalize_sense(sb, sizeof sb, &h));
  KEXPECT_EQ(h.sense_key, MEDIUM_ERROR);
  KEXPECT_EQ(h.asc, 0x11);
  u64 info = 0;
  KEXPECT(scsi_get_sense_info_fld(sb, sizeof sb, &info));
  KEXPECT_EQ(info, 100u);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "error: { UNC }") != nullptr);
  KEXPECT(ata_dev_enabled(rig.dev(0)));
  // Blocks before the bad one read fine.
  KEXPECT_EQ(read_blocks(rig.sdev(0), 90, 10, buf, sb, 3), 0);
}

// The port, its link and its devices in the ATA transport classes, gone
// again with the port.
KTEST(sata_vodedav, transport_classes_show_port_link_and_device) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  struct { device* tdev; const char* cls; const char* attr; const char* text; } rows[] = {
      {ap->tdev, "ata_port", "nr_pmp_links", "0\n"},
      {ap->link.tdev, "ata_link", "hw_sata_spd_limit", "<unknown>\n"},
      {ap->link.tdev, "ata_link", "sata_spd", "1.5 Gbps\n"},
      {rig.port(1)->link.tdev, "ata_link", "sata_spd", "<unknown>\n"},
      {rig.dev(0)->tdev, "ata_device", "class", "ata\n"},
      {rig.dev(0)->tdev, "ata_device", "xfer_mode", "XFER_UDMA_6\n"},
      {rig.dev(0)->tdev, "ata_device", "spdn_cnt", "0\n"},
      {rig.dev(0)->tdev, "ata_device", "gscr", ""},
      {rig.dev(0)->tdev, "ata_device", "pio_mode", "XFER_PIO_4\n"},
  };
  for (auto& r : rows) KEXPECT_STREQ(transport_attr(r.tdev, r.cls, r.attr), r.text);
  // The error history holds the probe that found the disk, and nothing else.
  const char* ering = transport_attr(rig.dev(0)->tdev, "ata_device", "ering");
  const char* entry = strchr(ering, ']');
  KEXPECT(ering[0] == '[' && entry && !strcmp(entry, "]Unknown\n"));
  // Speeds show by their highest bit.
  u32 saved = ap->link.sata_spd_limit;
  ap->link.sata_spd_limit = 3;
  KEXPECT_STREQ(transport_attr(ap->link.tdev, "ata_link", "sata_spd_limit"), "3.0 Gbps\n");
  ap->link.sata_spd_limit = saved;
  // IDENTIFY: eight words a line, word 0 first.
  const char* words = transport_attr(rig.dev(0)->tdev, "ata_device", "id");
  KEXPECT(!strncmp(words, "0040 3fff 0000 0010 ", 20));
  KEXPECT(words[39] == '\n');
  char name[16];
  snprintf(name, sizeof name, "dev%u.1", ap->print_id);
  KEXPECT_STREQ(dev_name(ap->link.device[1].tdev), name);
}

// Each port's SCSI host, and the disk under it, hang under the port's
// transport device, while data is mapped for the controller.
KTEST(sata_vodedav, the_scsi_host_hangs_under_its_port) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  for (u32 i = 0; i < 2; ++i) {
    ata_port* ap = rig.port(i);
    scsi_host* shost = ap->scsi_host;
    KASSERT(shost != nullptr && ap->tdev != nullptr);
    KEXPECT_EQ(shost->shost_gendev.parent, ap->tdev);
    KEXPECT_EQ(ap->tdev->parent, ap->host->dev);
    KEXPECT_EQ(shost->dma_dev, ap->host->dev);
  }
  ata_port* ap = rig.port(0);
  u32 h = ap->scsi_host->host_no;
  char* path = kobject_get_path(&rig.sdev(0)->sdev_gendev.kobj, GFP_KERNEL);
  KASSERT(path != nullptr);
  char tail[64];
  snprintf(tail, sizeof tail, "/ata%u/scsi_host/host%u/target%u:0:0/%u:0:0:0", ap->print_id, h, h, h);
  size_t n = strlen(path), t = strlen(tail);
  if (n < t || strcmp(path + n - t, tail)) KEXPECT_STREQ(path, tail);
  kfree(path);
}

// Read/write taskfiles at the 28-bit and 48-bit limits, and the command
// table's refusals.
// Error messages pass once per fifth of a second.
KTEST(ata_core, ratelimit_lets_one_message_through_per_interval) {
  sata_stack_up();
  // Start from a fresh interval.
  run_in_thread([] { schedule_timeout_uninterruptible(HZ / 5 + 1); }, 1000000, tick_once);
  KEXPECT(ata_ratelimit() != 0);
  KEXPECT_EQ(ata_ratelimit(), 0);
  run_in_thread([] { schedule_timeout_uninterruptible(HZ / 5 + 1); }, 1000000, tick_once);
  KEXPECT(ata_ratelimit() != 0);
}

// Link and device walks in every order, with and without a port
// multiplier and a slave link. Links print as H (host), S (slave) and
// the fan-out number; devices as their number.
KTEST(ata_core, link_and_device_walks_follow_their_order) {
  sata_stack_up();
  static ata_port ap;
  static ata_link fanout[3], slave;
  spinlock lock;
  spin_lock_init(&lock);
  ap.lock = &lock;
  ata_link_init(&ap, &ap.link, 0);
  ata_link_init(&ap, &slave, 1);
  for (u32 i = 0; i < 3; ++i) ata_link_init(&ap, &fanout[i], s32(i));
  auto link_walk = [](ata_link_iter_mode mode) {
    static char out[8];
    u32 n = 0;
    for (ata_link* l = ata_link_next(nullptr, &ap, mode); l && n < 7; l = ata_link_next(l, &ap, mode))
      out[n++] = l == &ap.link ? 'H' : l == &slave ? 'S' : char('0' + (l - fanout));
    out[n] = 0;
    return static_cast<const char*>(out);
  };
  static const struct {
    u32 fanouts;
    bool has_slave;
    ata_link_iter_mode mode;
    const char* order;
  } links[] = {
      {0, false, ATA_LITER_EDGE, "H"},        {0, false, ATA_LITER_HOST_FIRST, "H"},
      {0, false, ATA_LITER_PMP_FIRST, "H"},   {0, true, ATA_LITER_EDGE, "H"},
      {0, true, ATA_LITER_HOST_FIRST, "HS"},  {0, true, ATA_LITER_PMP_FIRST, "HS"},
      {3, false, ATA_LITER_EDGE, "012"},      {3, false, ATA_LITER_HOST_FIRST, "H012"},
      {3, false, ATA_LITER_PMP_FIRST, "012H"}, {1, false, ATA_LITER_PMP_FIRST, "0H"},
  };
  for (const auto& c : links) {
    ap.pmp_link = c.fanouts ? fanout : nullptr;
    ap.nr_pmp_links = c.fanouts;
    ap.slave_link = c.has_slave ? &slave : nullptr;
    KEXPECT_STREQ(link_walk(c.mode), c.order);
  }
  ap.pmp_link = nullptr;
  ap.nr_pmp_links = 0;
  ap.slave_link = nullptr;

  auto dev_walk = [](ata_link* link, ata_dev_iter_mode mode) {
    static char out[4];
    u32 n = 0;
    for (ata_device* d = ata_dev_next(nullptr, link, mode); d && n < 3; d = ata_dev_next(d, link, mode))
      out[n++] = char('0' + d->devno);
    out[n] = 0;
    return static_cast<const char*>(out);
  };
  // Which devices are present: bit 0 the master, bit 1 the slave.
  static const struct {
    bool two_devices;
    u32 present;
    ata_dev_iter_mode mode;
    const char* order;
  } devs[] = {
      {true, 3, ATA_DITER_ENABLED, "01"},          {true, 3, ATA_DITER_ENABLED_REVERSE, "10"},
      {true, 2, ATA_DITER_ENABLED, "1"},           {true, 1, ATA_DITER_ENABLED_REVERSE, "0"},
      {true, 0, ATA_DITER_ENABLED, ""},            {true, 0, ATA_DITER_ALL, "01"},
      {true, 1, ATA_DITER_ALL_REVERSE, "10"},      {false, 3, ATA_DITER_ALL, "0"},
      {false, 3, ATA_DITER_ALL_REVERSE, "0"},      {false, 0, ATA_DITER_ENABLED_REVERSE, ""},
  };
  for (const auto& c : devs) {
    ap.flags = c.two_devices ? ATA_FLAG_SLAVE_POSS : 0;
    for (u32 i = 0; i < 2; ++i) ap.link.device[i].dev_class = c.present & (1u << i) ? ATA_DEV_ATA : ATA_DEV_NONE;
    KEXPECT_STREQ(dev_walk(&ap.link, c.mode), c.order);
  }
  // A fan-out link carries one device even on a two-device port.
  ap.flags = ATA_FLAG_SLAVE_POSS;
  fanout[0].device[0].dev_class = fanout[0].device[1].dev_class = ATA_DEV_ATA;
  KEXPECT_STREQ(dev_walk(&fanout[0], ATA_DITER_ALL_REVERSE), "0");
}

KTEST(ata_core, read_write_taskfiles) {
  static ata_port ap;
  spinlock lock;
  spin_lock_init(&lock);
  ap.lock = &lock;
  ata_link_init(&ap, &ap.link, 0);
  ata_device* dev = &ap.link.device[0];
  struct {
    u32 dflags;
    u64 block;
    u32 n_block, tf_flags;
    int rc;
    u8 command, nsect, device, hob_nsect;
    bool lba48;
  } rows[] = {
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0x0FFFFFFE - 8, 8, 0, 0, ATA_CMD_READ, 8, 0x4F, 0, false},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0x0FFFFFFF - 8, 8, 0, 0, ATA_CMD_READ_EXT, 8, 0x40, 0, true},
      {ATA_DFLAG_LBA, 0x0FFFFFFF - 8, 8, 0, -ERANGE, 0, 0, 0, 0, false},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 256, 0, 0, ATA_CMD_READ, 0, 0x40, 0, false},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 257, 0, 0, ATA_CMD_READ_EXT, 1, 0x40, 1, true},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0, 8, ATA_TFLAG_FUA, -EINVAL, 0, 0, 0, 0, false},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 0x10000000, 8, ATA_TFLAG_FUA | ATA_TFLAG_WRITE, 0, ATA_CMD_WRITE_FUA_EXT, 8, 0x40, 0, true},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_PIO, 5, 1, ATA_TFLAG_WRITE, 0, ATA_CMD_WRITE_PIO, 1, 0x40, 0, false},
      {ATA_DFLAG_LBA | ATA_DFLAG_LBA48, 1ull << 48, 1, 0, -ERANGE, 0, 0, 0, 0, false},
  };
  for (auto& r : rows) {
    dev->flags = r.dflags;
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.device = 0;
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, r.block, r.n_block, r.tf_flags, 0), r.rc);
    if (r.rc) continue;
    KEXPECT_EQ(tf.command, r.command);
    KEXPECT_EQ(tf.nsect, r.nsect);
    KEXPECT_EQ(tf.device, r.device);
    KEXPECT_EQ(tf.hob_nsect, r.hob_nsect);
    KEXPECT_EQ(!!(tf.flags & ATA_TFLAG_LBA48), r.lba48);
    KEXPECT_EQ(ata_tf_read_block(&tf, dev), r.block);
  }
  // Queued commands carry the tag in the count register and the count in
  // the feature registers; the internal tag, NCQ turned off and PIO-only
  // operation fall back to the plain commands.
  constexpr u32 NCQ = ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ;
  struct {
    u32 dflags, tag;
    u64 block;
    u32 n_block, tf_flags;
    int rc;
    u8 command, nsect, feature, hob_feature, device, protocol;
  } queued[] = {
      {NCQ, 5, 0x123456789Aull, 8, 0, 0, ATA_CMD_FPDMA_READ, 0x28, 8, 0, 0x40, ATA_PROT_NCQ},
      {NCQ, 3, 16, 0x100, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0, ATA_CMD_FPDMA_WRITE, 0x18, 0, 1, 0xC0, ATA_PROT_NCQ},
      {NCQ, 0, 16, 0x10000, 0, 0, ATA_CMD_FPDMA_READ, 0, 0, 0, 0x40, ATA_PROT_NCQ},
      {NCQ, 0, 1ull << 48, 1, 0, -ERANGE, 0, 0, 0, 0, 0, 0},
      {NCQ, ATA_TAG_INTERNAL, 16, 8, 0, 0, ATA_CMD_READ, 8, 0, 0, 0x40, ATA_PROT_DMA},
      {NCQ | ATA_DFLAG_NCQ_OFF, 5, 16, 8, 0, 0, ATA_CMD_READ, 8, 0, 0, 0x40, ATA_PROT_DMA},
      {NCQ | ATA_DFLAG_PIO, 5, 16, 8, 0, 0, ATA_CMD_READ_PIO, 8, 0, 0, 0x40, ATA_PROT_PIO},
  };
  for (auto& r : queued) {
    dev->flags = r.dflags;
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.device = 0;
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, r.block, r.n_block, r.tf_flags, r.tag), r.rc);
    if (r.rc) continue;
    KEXPECT_EQ(tf.command, r.command);
    KEXPECT_EQ(tf.nsect, r.nsect);
    KEXPECT_EQ(tf.feature, r.feature);
    KEXPECT_EQ(tf.hob_feature, r.hob_feature);
    KEXPECT_EQ(tf.device, r.device);
    KEXPECT_EQ(tf.protocol, r.protocol);
    KEXPECT_EQ(ata_tf_read_block(&tf, dev), r.block);
  }
  // CHS: 16 heads, 63 sectors; block 0 is cylinder 0, head 0, sector 1.
  dev->flags = 0;
  dev->heads = 16;
  dev->sectors = 63;
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 0, 1, 0, 0), 0);
  KEXPECT_EQ(tf.lbal, 1);
  KEXPECT_EQ(tf.lbam, 0);
  KEXPECT_EQ(tf.device & 0xF, 0);
}

KTEST(ata_core, transfer_modes_and_sense) {
  KEXPECT_EQ(ata_xfer_mask2mode(ata_pack_xfermask(0x1F, 0x07, 0x7F)), XFER_UDMA_0 + 6);
  KEXPECT_STREQ(ata_mode_string(ata_pack_xfermask(0x1F, 0, 0)), "PIO4");
  KEXPECT_STREQ(ata_mode_string(ata_pack_xfermask(0x1F, 0x7, 0x3F)), "UDMA/100");
  KEXPECT_EQ(ata_xfer_mode2shift(XFER_PIO_4), static_cast<int>(ATA_SHIFT_PIO));
  KEXPECT_STREQ(sata_spd_string(2), "3.0 Gbps");
  KEXPECT_STREQ(sata_spd_string(0), "<unknown>");
  struct { u8 stat, err, sk, asc, ascq; } rows[] = {
      {0x51, ATA_UNC, MEDIUM_ERROR, 0x11, 0x04},
      {0x51, ATA_IDNF, ILLEGAL_REQUEST, 0x21, 0x00},
      {0x51, ATA_ABORTED, ABORTED_COMMAND, 0x00, 0x00},
      {0x51, ATA_ICRC | ATA_ABORTED, ABORTED_COMMAND, 0x47, 0x00},
      {0xD0, ATA_UNC, ABORTED_COMMAND, 0x47, 0x00},  // busy: the error register means nothing
  };
  for (auto& r : rows) {
    u8 sk, asc, ascq;
    ata_to_sense_error(1, r.stat, r.err, &sk, &asc, &ascq, 0);
    KEXPECT_EQ(sk, r.sk);
    KEXPECT_EQ(asc, r.asc);
    KEXPECT_EQ(ascq, r.ascq);
  }
}

// The platform's power control: off drops the links, a second off does
// nothing, on brings the disk back; other events are refused.
KTEST(sata_vodedav, power_control_and_bounded_phy_access) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.host() != nullptr);
  ata_host* host = rig.host();
  int rc = -1;
  KEXPECT_EQ(tarn_sata_pm_cb(5, host), -EINVAL);
  run_in_thread([&] { rc = tarn_sata_pm_cb(PM_EVENT_SUSPEND, host); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(zs_ktest_sata_sstatus(0) & 0xF, 4u);
  KEXPECT_EQ(static_cast<tarn_host_priv*>(host->private_data)->power_off, 1);
  run_in_thread([&] { rc = tarn_sata_pm_cb(PM_EVENT_SUSPEND, host); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  run_in_thread([&] { rc = tarn_sata_pm_cb(PM_EVENT_RESUME, host); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(zs_ktest_sata_sstatus(0) & 0xF, 3u);
  KEXPECT_EQ(static_cast<tarn_host_priv*>(host->private_data)->power_off, 0);
  // The driver's suspend and resume callbacks: off without waiting for
  // the disk, on with the links reset, and the disk reads again.
  device* dev = &rig.pdev()->dev;
  KEXPECT(rig.pdev()->driver->driver.pm == &tarn_sata_pm_ops);
  run_in_thread([&] { rc = tarn_sata_pm_ops.runtime_suspend(dev); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(zs_ktest_sata_sstatus(0) & 0xF, 4u);
  u64 mark = log_mark();
  run_in_thread([&] { rc = tarn_sata_pm_ops.runtime_resume(dev); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(zs_ktest_sata_sstatus(0) & 0xF, 3u);
  KEXPECT_EQ(static_cast<tarn_host_priv*>(host->private_data)->power_off, 0);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 3), 0);
  if (!rig.sdev(0)) KEXPECT_STREQ(log_since(mark), "");
  // SActive and beyond cannot be read.
  u32 v = 0;
  KEXPECT_EQ(tarn_sata_scr_read_for_test(&rig.port(0)->link, SCR_ACTIVE, &v), -EINVAL);
  // A PHY whose access engine never goes idle costs bounded polls, no hang.
  zs_ktest_sata_dead_phy(1);
  bool done = run_in_thread([&] { mdio_write_reg(static_cast<tarn_host_priv*>(host->private_data)->mmio_base, 0, 4, 0); },
                            4000000, tick_once);
  zs_ktest_sata_dead_phy(0);
  KEXPECT(done);
}

KTEST(sata_vodedav, link_speed_follows_the_phy_programming) {
  struct { int s2; const char* drive; const char* link; } rows[] = {
      {0, "port=0 sectors=8192", "SATA link up 1.5 Gbps"},
      {1, "port=0 sectors=8192", "SATA link up 3.0 Gbps"},
      {1, "port=0 sectors=8192 fails_3g=1", "SATA link up 1.5 Gbps"},
  };
  for (auto& r : rows) {
    sata_vodedav_s2 = r.s2;
    u64 mark = log_mark();
    {
      sata_rig rig(r.drive);
      KEXPECT(rig.sdev(0) != nullptr);
    }
    KEXPECT(strstr(log_since(mark), r.link) != nullptr);
  }
  sata_vodedav_s2 = 0;
}

// Unplugged in use: commands fail and the disk goes; a drive plugged in
// afterwards is probed as a new disk.
KTEST(sata_vodedav, unplug_drops_the_disk_and_plug_finds_a_new_one) {
  sata_rig rig("port=0 sectors=8192 serial=ZS0001");
  KASSERT(rig.sdev(0) != nullptr);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  u64 mark = log_mark();
  zs_ktest_sata_unplug(0);
  KEXPECT(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0) != 0);
  run_in_thread([] { schedule_timeout_uninterruptible(3000); }, 4000000, tick_once);
  KEXPECT(!ata_dev_enabled(rig.dev(0)));
  KEXPECT(rig.sdev(0) == nullptr);
  KEXPECT_EQ(zs_ktest_sata_plug("port=0 sectors=4096 serial=ZS0002"), 0);
  run_in_thread([] { schedule_timeout_uninterruptible(3000); }, 4000000, tick_once);
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT_EQ(rig.dev(0)->n_sectors, 4096u);
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
  if (!rig.sdev(0) || rig.dev(0)->n_sectors != 4096) KEXPECT_STREQ(log_since(mark), "");
}

// The drive's faults as the error handler reports and recovers them: each
// row's first read fails (with retries, since the midlayer retries what
// the autopsy marks worth it), the report names the command, its taskfiles
// and the error, and the next read goes through.
KTEST(sata_eh, faults_are_reported_and_recovered) {
  struct {
    const char* fault;
    u32 lba;
    int retries;
    bool fails;
    const char* lines[3];
  } rows[] = {
      {"hold=1", 16, 0, true, {"failed command: READ DMA\n", "Emask 0x4 (timeout)", "SATA link up 1.5 Gbps"}},
      {"unc_lba=20", 16, 3, true, {"failed command: READ DMA\n", "Emask 0x9 (media error)", "status: { DRDY ERR }"}},
      {"bmdma_error=1", 16, 3, true, {"failed command: READ DMA\n", "Emask 0x20 (host bus error)", "EH complete"}},
  };
  for (auto& r : rows) {
    sata_rig rig("port=0 sectors=8192");
    KASSERT(rig.sdev(0) != nullptr);
    static u8 buf[8192], sb[SCSI_SENSE_BUFFERSIZE];
    // A verified transfer first: the errors below are not those of a fresh mode.
    KEXPECT_EQ(read_blocks(rig.sdev(0), 0, 8, buf, sb, 0), 0);
    KASSERT_EQ(zs_ktest_sata_fault(0, r.fault), 0);
    u64 mark = log_mark();
    int result = read_blocks(rig.sdev(0), r.lba, 8, buf, sb, r.retries);
    KEXPECT_EQ(result != 0, r.fails);
    const char* log = log_since(mark);
    bool all = true;
    for (const char* line : r.lines) all &= KEXPECT(strstr(log, line) != nullptr);
    if (!all) KEXPECT_STREQ(log, r.fault);
    KEXPECT(ata_dev_enabled(rig.dev(0)));
    KEXPECT_EQ(read_blocks(rig.sdev(0), 40, 8, buf, sb, 0), 0);
  }
}

// The speed-down rules on a device's error history: errors of a mode not
// yet verified step down at the second, verified ones at the fourth; a
// device error on a command that is not I/O never counts.
KTEST(ata_core, error_history_decides_speed_down) {
  bool ok = false;
  struct { u32 eflags, err_mask, cat; } cats[] = {
      {ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT, ATA_ECAT_DUBIOUS_TOUT_HSM},
      {0, AC_ERR_TIMEOUT, ATA_ECAT_TOUT_HSM},
      {0, AC_ERR_ATA_BUS | AC_ERR_DEV, ATA_ECAT_ATA_BUS},
      {ATA_EFLAG_IS_IO, AC_ERR_DEV, ATA_ECAT_UNK_DEV},
      {ATA_EFLAG_IS_IO, AC_ERR_DEV | AC_ERR_MEDIA, ATA_ECAT_NONE},
      {0, AC_ERR_DEV, ATA_ECAT_NONE},
      {ATA_EFLAG_IS_IO, AC_ERR_HSM, ATA_ECAT_TOUT_HSM},
  };
  for (auto& c : cats) {
    ok = false;
    KEXPECT_EQ(ata_eh_categorize_error(c.eflags, c.err_mask, &ok), c.cat);
  }
  // Once a verified entry has been passed, older dubious ones count as verified.
  ok = false;
  KEXPECT_EQ(ata_eh_categorize_error(0, AC_ERR_TIMEOUT, &ok), ATA_ECAT_TOUT_HSM);
  KEXPECT_EQ(ata_eh_categorize_error(ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT, &ok), ATA_ECAT_TOUT_HSM);

  static ata_device dev;
  struct { u32 eflags, err_mask; int n; u32 verdict; } runs[] = {
      {ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT, 1, 0},
      {ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT, 2,
       ATA_SPDN_SPEED_DOWN | ATA_SPDN_FALLBACK_TO_PIO | ATA_SPDN_KEEP_ERRORS | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 3, 0},
      {ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 4, ATA_SPDN_SPEED_DOWN | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, AC_ERR_DEV, 6, ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, AC_ERR_DEV, 7, ATA_SPDN_FALLBACK_TO_PIO | ATA_SPDN_SPEED_DOWN | ATA_SPDN_NCQ_OFF},
  };
  for (auto& r : runs) {
    memset(&dev.ering, 0, sizeof dev.ering);
    for (int i = 0; i < r.n; ++i) ata_ering_record(&dev.ering, r.eflags, r.err_mask);
    KEXPECT_EQ(ata_eh_speed_down_verdict(&dev), r.verdict);
  }
  // Entries older than the windows, or cleared, do not count.
  memset(&dev.ering, 0, sizeof dev.ering);
  for (int i = 0; i < 4; ++i) ata_ering_record(&dev.ering, ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT);
  dev.ering.ring[dev.ering.cursor].eflags |= ATA_EFLAG_OLD_ER;
  KEXPECT_EQ(ata_eh_speed_down_verdict(&dev), 0u);

  KEXPECT_STREQ(ata_get_cmd_descript(0x08), "DEVICE RESET");
  KEXPECT_STREQ(ata_get_cmd_descript(0x10), "RECALIBRATE");
  KEXPECT(ata_get_cmd_descript(0xFF) == nullptr);

  // Retry decisions.
  static ata_queued_cmd qc;
  struct { u32 flags, err_mask; bool retry; } retries[] = {
      {ATA_QCFLAG_IO, AC_ERR_DEV, true},       {ATA_QCFLAG_IO, AC_ERR_DEV | AC_ERR_MEDIA, false},
      {0, AC_ERR_DEV, false},                  {0, AC_ERR_TIMEOUT, true},
      {0, AC_ERR_DEV | AC_ERR_INVALID, false}, {ATA_QCFLAG_IO, AC_ERR_DEV | AC_ERR_INVALID, true},
  };
  for (auto& r : retries) {
    qc.flags = r.flags;
    qc.err_mask = r.err_mask;
    KEXPECT_EQ(ata_eh_worth_retry(&qc), r.retry);
  }
}

// Registration only queues the ports' probes: a driver removed at once
// still waits for them before its ports go. A full probe then handles the
// ports one after another and adds their disks in port order.
KTEST(sata_vodedav, ports_probe_asynchronously_in_port_order) {
  sata_stack_up();
  zs_ktest_sata_unplug(0);
  zs_ktest_sata_unplug(1);
  KASSERT_EQ(zs_ktest_sata_plug("port=0 sectors=8192"), 0);
  KASSERT_EQ(zs_ktest_sata_plug("port=1 sectors=4096"), 0);
  bool queued = false;
  KEXPECT(run_in_thread(
      [&] {
        KEXPECT_EQ(tarn_sata_init(), 0);
        pci_dev* pdev = pci_get_device(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, nullptr);
        if (!pdev) pdev = pci_get_device(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, nullptr);
        ata_host* host = pdev ? ata_host_of(&pdev->dev) : nullptr;
        queued = host && !host->ports[0]->link.device[0].sdev && !host->ports[1]->link.device[0].sdev;
        if (pdev) pci_dev_put(pdev);
        tarn_sata_exit();
      },
      2000000, tick_once));
  KEXPECT(queued);

  u64 mark = log_mark();
  sata_rig rig(nullptr);
  KASSERT(rig.sdev(0) != nullptr && rig.sdev(1) != nullptr);
  const char* log = log_since(mark);
  char up0[32], up1[32];
  snprintf(up0, sizeof up0, "ata%u: SATA link up", rig.port(0)->print_id);
  snprintf(up1, sizeof up1, "ata%u: SATA link up", rig.port(1)->print_id);
  const char* first = strstr(log, up0);
  const char* second = strstr(log, up1);
  KEXPECT(first && second && first < second);
  KEXPECT(rig.sdev(0)->host->host_no < rig.sdev(1)->host->host_no);
  KEXPECT(strcmp(scsi_disk_of(rig.sdev(0))->disk->disk_name, scsi_disk_of(rig.sdev(1))->disk->disk_name) < 0);
}

// The hosts carry the ATA transport: its error handler and time-out hook,
// and a user scan that probes the addressed devices again.
KTEST(sata_vodedav, user_scan_through_the_transport) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  scsi_host* shost = rig.port(0)->scsi_host;
  KASSERT(shost->transportt == ata_scsi_transport_template);
  KEXPECT(shost->transportt->eh_strategy_handler == ata_scsi_error);
  KEXPECT(shost->hostt->eh_strategy_handler == nullptr);
  constexpr u32 WILD = ~0u;
  struct { u32 channel, id, lun; int rc; } rows[] = {
      {1, 0, 0, -EINVAL}, {0, 0, 1, -EINVAL}, {0, 5, 0, -EINVAL}, {0, 0, 0, 0}, {WILD, WILD, WILD, 0},
  };
  for (auto& r : rows) {
    u64 mark = log_mark();
    int rc = 1;
    run_in_thread([&] { rc = ata_scsi_user_scan(shost, r.channel, r.id, r.lun); }, 4000000, tick_once);
    KEXPECT_EQ(rc, r.rc);
    // A scan resets the link and probes the disk again; a refused one does nothing.
    KEXPECT_EQ(strstr(log_since(mark), "SATA link up") != nullptr, rc == 0);
    KEXPECT(rig.sdev(0) != nullptr);
  }
}

// The error handler leaves a suspended port alone: a scan asked for then
// resets nothing; once the port is back, the same scan probes the disk.
KTEST(sata_vodedav, suspended_port_is_left_to_itself) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  const bool runs[] = {true, false};
  for (bool suspended : runs) {
    u32 flags = spin_lock_irqsave(ap->lock);
    if (suspended) ap->pflags |= ATA_PFLAG_SUSPENDED;
    else ap->pflags &= ~ATA_PFLAG_SUSPENDED;
    spin_unlock_irqrestore(ap->lock, flags);
    u64 mark = log_mark();
    int rc = 1;
    run_in_thread([&] { rc = ata_scsi_user_scan(ap->scsi_host, 0, 0, 0); }, 4000000, tick_once);
    KEXPECT_EQ(rc, 0);
    KEXPECT_EQ(strstr(log_since(mark), "SATA link up") != nullptr, !suspended);
    KEXPECT(!(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
  }
}

}  // namespace
}  // namespace zelvo::ktest
