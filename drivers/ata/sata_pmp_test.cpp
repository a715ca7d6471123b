// Port multipliers on the board's SATA controller, through a host whose
// operations allow them (the SoC's own table does not): attachment, the
// disks behind it as programs use them, fan-out hot plug, the quirks and
// refusals, and link power management applied in recovery.
#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../scsi/sd.h"
#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

// ---- the test host: the SoC controller with multiplier support ----

constexpr u32 PMP_SELECT = 0x90, SNOTIFICATION = 0x50;

u8 __iomem* port_reg(ata_port* ap, u32 off) { return static_cast<u8 __iomem*>(ap->ioaddr.cmd_addr) + off; }

void select_pmp_port(ata_port* ap, u32 pmp) { writel(pmp, port_reg(ap, PMP_SELECT)); }

u32 pmp_host_qc_issue(ata_queued_cmd* qc) {
  select_pmp_port(qc->ap, static_cast<u32>(qc->dev->link->pmp));
  return ata_bmdma_qc_issue(qc);
}

// SRST of the selected multiplier port, waiting on its status alone: a
// link-register read would go through the multiplier and replace the
// signature in the taskfile.
int pmp_host_srst(ata_link* link, u32 pmp, u32* classes, u32 deadline) {
  ata_port* ap = link->ap;
  select_pmp_port(ap, pmp);
  iowrite8(ap->ctl | ATA_SRST, ap->ioaddr.ctl_addr);
  udelay(20);
  iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
  ap->last_ctl = ap->ctl;
  ata_msleep(ap, 2);
  u8 status;
  while ((status = ap->ops->sff_check_status(ap)) & ATA_BUSY) {
    if (time_after(jiffies, deadline)) return -EBUSY;
    ata_msleep(ap, 50);
  }
  classes[0] = status == 0x7F ? ATA_DEV_NONE : ata_sff_dev_classify(&link->device[0], 1, nullptr);
  return 0;
}

int pmp_host_softreset(ata_link* link, u32* classes, u32 deadline) {
  return pmp_host_srst(link, SATA_PMP_CTRL_PORT, classes, deadline);
}

int pmp_host_fanout_softreset(ata_link* link, u32* classes, u32 deadline) {
  return pmp_host_srst(link, static_cast<u32>(link->pmp), classes, deadline);
}

int pmp_host_scr_read(ata_link* link, u32 reg, u32* val) {
  if (reg != SCR_NOTIFICATION) return tarn_sata_scr_read_for_test(link, reg, val);
  *val = readl(port_reg(link->ap, SNOTIFICATION));
  return 0;
}

int pmp_host_scr_write(ata_link* link, u32 reg, u32 val) {
  if (reg > SCR_CONTROL && reg != SCR_NOTIFICATION) return -EINVAL;
  writel(val, port_reg(link->ap, reg == SCR_NOTIFICATION ? SNOTIFICATION : 0x40 + 4 * reg));
  return 0;
}

// The host link's power policy changes, in order (policy, hints), for
// the tests to read.
struct lpm_call {
  u32 policy, hints;
};
lpm_call lpm_calls[8];
u32 nr_lpm_calls;

int pmp_host_set_lpm(ata_link* link, u32 policy, u32 hints) {
  if (nr_lpm_calls < array_size(lpm_calls)) lpm_calls[nr_lpm_calls++] = {policy, hints};
  return sata_link_scr_lpm(link, policy, false);
}

void pmp_host_error_handler(ata_port* ap) {
  ata_sff_eh_stop_transfer(ap);
  sata_pmp_error_handler(ap);
}

// A notification from the multiplier: something changed behind it.
irqreturn_t pmp_host_interrupt(int irq, void* dev_instance) {
  auto* host = static_cast<ata_host*>(dev_instance);
  bool handled = false;
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    u32 sntf = readl(port_reg(ap, SNOTIFICATION));
    if (!sntf) continue;
    writel(sntf, port_reg(ap, SNOTIFICATION));
    handled = true;
    u32 flags = spin_lock_irqsave(ap->lock);
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
  }
  irqreturn_t rc = tarn_sata_interrupt(irq, dev_instance);
  return handled ? IRQ_HANDLED : rc;
}

ata_port_operations pmp_host_ops = {
    .qc_defer = sata_pmp_qc_defer_cmd_switch,
    .qc_issue = pmp_host_qc_issue,
    .softreset = pmp_host_softreset,
    .pmp_prereset = ata_std_prereset,
    .pmp_softreset = pmp_host_fanout_softreset,
    .pmp_hardreset = sata_std_hardreset,
    .pmp_postreset = ata_std_postreset,
    .error_handler = pmp_host_error_handler,
    .scr_read = pmp_host_scr_read,
    .scr_write = pmp_host_scr_write,
    .set_lpm = pmp_host_set_lpm,
    .inherits = &tarn_sata_ops,
};

const ata_port_info pmp_host_info = {ATA_FLAG_SATA | ATA_FLAG_PMP | ATA_FLAG_AN, 0, 0x1F, 0x07, 0xFF, &pmp_host_ops,
                                     nullptr};

// The SoC's template with the host file through which programs choose
// the link power policy.
const device_attribute* const pmp_host_attrs[] = {&dev_attr_link_power_management_policy, nullptr};

const scsi_host_template* pmp_host_sht() {
  static scsi_host_template sht;
  sht = tarn_sata_sht;
  sht.shost_attrs = pmp_host_attrs;
  return &sht;
}

int pmp_host_probe(pci_dev* pdev, const pci_device_id*) {
  return tarn_sata_init_host(pdev, &pmp_host_info, pmp_host_interrupt, pmp_host_sht());
}

const pci_device_id pmp_host_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver pmp_host_driver = {
    .name = "sata_pmp_test",
    .id_table = pmp_host_ids,
    .probe = pmp_host_probe,
    .remove = tarn_sata_remove_one,
};

// An MBR with one partition of 2048 sectors at sector 8192.
void write_mbr(int pmp_port) {
  u8 mbr[512] = {};
  u8* e = mbr + 446;
  e[4] = 0x83;
  e[9] = 0x20;   // start 8192
  e[13] = 0x08;  // 2048 sectors
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  zs_ktest_sata_pmp_write_medium(0, pmp_port, 0, mbr);
}

// Empties both ports and plugs the drives (each behind the multiplier on
// port 0, partitioned); null for sata_rig, which keeps them.
const char* plug_drives(const char* const* drives) {
  sata_stack_up();
  zs_ktest_sata_unplug(0);
  zs_ktest_sata_unplug(1);
  for (; *drives; ++drives) {
    KEXPECT_EQ(zs_ktest_sata_plug(*drives), 0);
    const char* at = strstr(*drives, "pmp_port=");
    if (at) write_mbr(at[9] - '0');
  }
  return nullptr;
}

// The drives bound to the test host (or to the SoC driver).
struct pmp_rig : sata_rig {
  explicit pmp_rig(const char* const* drives, bool soc_host = false)
      : sata_rig(plug_drives(drives), nullptr, soc_host ? nullptr : &pmp_host_driver) {}
  ata_link* fanout(u32 n) const { return port(0) && n < port(0)->nr_pmp_links ? &port(0)->pmp_link[n] : nullptr; }
  ata_device* fan_dev(u32 n) const { return fanout(n) ? &fanout(n)->device[0] : nullptr; }
};

void settle() { run_in_thread([] { schedule_timeout_uninterruptible(3000); }, 4000000, tick_once); }

bool fan_medium_is(int pmp_port, u64 lba, u32 sectors, u8 byte) {
  u8 sector[512];
  for (u32 i = 0; i < sectors; ++i) {
    if (zs_ktest_sata_pmp_read_medium(0, pmp_port, lba + i, sector)) return false;
    for (u8 b : sector)
      if (b != byte) return false;
  }
  return true;
}

const char* const three_disks[] = {
    "port=0 pmp_port=0 pmp_ports=4 sectors=16384 serial=PM0",
    "port=0 pmp_port=1 sectors=16384 serial=PM1",
    "port=0 pmp_port=2 sectors=16384 serial=PM2",
    nullptr,
};

}  // namespace

// Three disks behind a four-port multiplier: the multiplier is attached
// and announced, each disk becomes a SCSI disk with its partition on its
// own channel, the empty fourth port is left down, and a MIPS program
// writes, syncs and reads every disk and partition.
KTEST(sata_pmp, disks_behind_a_multiplier_are_disks_a_program_uses) {
  u64 mark = log_mark();
  pmp_rig rig(three_disks);
  KASSERT(rig.ok);
  KASSERT(rig.port(0) != nullptr);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "Port Multiplier 1.2, 0x5a45:0x0001 r1, 4 ports, feat 0x0/0x8") != nullptr);
  if (!KEXPECT_EQ(rig.port(0)->nr_pmp_links, 4u)) KEXPECT_STREQ(log, "");
  KEXPECT_EQ(rig.port(0)->link.pmp, 15);
  for (u32 k = 0; k < 3; ++k) {
    KASSERT(rig.fan_dev(k) != nullptr);
    KEXPECT_EQ(rig.fan_dev(k)->dev_class, ATA_DEV_ATA);
    KEXPECT(rig.fan_dev(k)->sdev != nullptr);
    if (rig.fan_dev(k)->sdev) KEXPECT_EQ(rig.fan_dev(k)->sdev->channel, k);
  }
  KEXPECT(!ata_dev_enabled(rig.fan_dev(3)));
  KEXPECT(strstr(log, ".03: SATA link down (SStatus 0") != nullptr);
  bool parts = true;
  static const char* const partitions[] = {" sda: sda1", " sdb: sdb1", " sdc: sdc1"};
  for (const char* p : partitions) parts &= KEXPECT(strstr(log, p) != nullptr);
  if (!parts) KEXPECT_STREQ(log, "");
  exec_env env;
  program_run run(env, "pmp_disks_io", "3");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  for (int k = 0; k < 3; ++k) {
    KEXPECT(fan_medium_is(k, 2048, 128, static_cast<u8>(0x40 + k)));
    KEXPECT(fan_medium_is(k, 4096, 128, static_cast<u8>(0x50 + k)));
    KEXPECT(fan_medium_is(k, 8192, 16, static_cast<u8>(0x60 + k)));
  }
}

// The multiplier's registers show in its "gscr", four a line; it has no
// IDENTIFY words, and a disk behind it has no registers.
KTEST(sata_pmp, the_multiplier_shows_its_registers) {
  pmp_rig rig(three_disks);
  KASSERT(rig.ok && rig.port(0) != nullptr && rig.fan_dev(0) != nullptr);
  device* pmp = rig.port(0)->link.device[0].tdev;
  const char* gscr = transport_attr(pmp, "ata_device", "gscr");
  KEXPECT_EQ(strlen(gscr), 128u * 9);
  // Product id, revision and port count on the first line.
  KEXPECT(!strncmp(gscr, "00015a45 00000108 00000004 00000000\n", 36));
  // The feature register (number 64) opens the seventeenth line.
  KEXPECT(!strncmp(gscr + 64 * 9, "00000008 ", 9));
  KEXPECT(gscr[128 * 9 - 1] == '\n');
  KEXPECT_STREQ(transport_attr(pmp, "ata_device", "id"), "");
  KEXPECT_STREQ(transport_attr(rig.fan_dev(0)->tdev, "ata_device", "gscr"), "");
}

// A drive pulled from behind the multiplier: the multiplier notifies, its
// link is found changed and probed, the disk goes while the others keep
// working; plugged back, a new disk.
KTEST(sata_pmp, a_fanout_drive_pulled_and_plugged_is_recovered) {
  pmp_rig rig(three_disks);
  KASSERT(rig.fan_dev(1) != nullptr && rig.fan_dev(1)->sdev != nullptr);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  u64 mark = log_mark();
  zs_ktest_sata_pmp_unplug(0, 1);
  settle();
  KEXPECT(strstr(log_since(mark), ".01: detaching (SCSI ") != nullptr);
  int result = -1;
  u8 cdb[10] = {READ_10, 0, 0, 0, 0, 16, 0, 0, 8, 0};
  KEXPECT(!ata_dev_enabled(rig.fan_dev(1)));
  KEXPECT(rig.fan_dev(1)->sdev == nullptr);
  KEXPECT(ata_dev_enabled(rig.fan_dev(0)) && ata_dev_enabled(rig.fan_dev(2)));
  run_in_thread([&] { result = scsi_execute(rig.fan_dev(2)->sdev, cdb, DMA_FROM_DEVICE, buf, 4096, sb, 5 * HZ, 0, 0, nullptr); },
                4000000, tick_once);
  KEXPECT_EQ(result, 0);
  KEXPECT_EQ(zs_ktest_sata_plug("port=0 pmp_port=1 sectors=8192 serial=PM1B"), 0);
  settle();
  KASSERT(ata_dev_enabled(rig.fan_dev(1)));
  KEXPECT_EQ(rig.fan_dev(1)->n_sectors, 8192u);
  KEXPECT(rig.fan_dev(1)->sdev != nullptr);
  if (!rig.fan_dev(1)->sdev) KEXPECT_STREQ(log_since(mark), "");
}

// Known multipliers' fan-out links get their quirk flags; a multiplier
// with no ports is refused; on a host without multiplier support the
// multiplier is refused and disabled.
KTEST(sata_pmp, quirks_and_refusals) {
  constexpr u32 LPM = ATA_LFLAG_NO_LPM, SRST = ATA_LFLAG_NO_SRST, ATA = ATA_LFLAG_ASSUME_ATA,
                SEMB = ATA_LFLAG_ASSUME_SEMB;
  struct {
    const char* pmp;
    u32 link;
    u32 flags;
  } rows[] = {
      {"pmp_id=0x37261095 pmp_ports=6", 0, LPM | ATA},
      {"pmp_id=0x37261095 pmp_ports=6", 5, LPM | SRST | SEMB},
      {"pmp_id=0x47231095 pmp_ports=3", 2, LPM | SRST | ATA},
      {"pmp_id=0x47261095 pmp_ports=7", 6, LPM | SRST | SEMB},
      {"pmp_id=0x57231095 pmp_ports=3", 2, ATA_LFLAG_NO_RETRY},
      {"pmp_id=0x57231095 pmp_ports=3", 1, 0},
      {"pmp_id=0x2352197b pmp_ports=2", 1, LPM | SRST | ATA},
  };
  for (auto& r : rows) {
    char words[128];
    snprintf(words, sizeof words, "port=0 pmp_port=0 sectors=4096 %s", r.pmp);
    const char* drives[] = {words, nullptr};
    pmp_rig rig(drives);
    KASSERT(rig.fanout(r.link) != nullptr);
    KEXPECT_EQ(rig.fanout(r.link)->flags & (LPM | SRST | ATA | SEMB | ATA_LFLAG_NO_RETRY), r.flags);
  }
  const char* drives[] = {"port=0 pmp_port=0 pmp_ports=1 sectors=4096", nullptr};
  u64 mark = log_mark();
  pmp_rig rig(drives, true);
  KEXPECT(strstr(log_since(mark), "host does not support Port Multiplier") != nullptr);
  KASSERT(rig.port(0) != nullptr);
  KEXPECT_EQ(rig.port(0)->nr_pmp_links, 0u);
  KEXPECT(!ata_dev_enabled(rig.dev(0)));
}

// Register access and attachment rules checked directly: fan-out link
// registers above SControl are refused, a multiplier is never attached
// behind another, nor configured with no ports.
KTEST(sata_pmp, register_access_and_attach_rules) {
  pmp_rig rig(three_disks);
  KASSERT(rig.fanout(0) != nullptr);
  ata_port* ap = rig.port(0);
  int scr_rc = 0, nested_rc = 0, config_rc = 0;
  u32 sstatus = 0;
  u64 mark = log_mark();
  run_in_thread([&] {
    ata_eh_acquire(ap);
    u32 v;
    scr_rc = sata_pmp_scr_read(rig.fanout(0), 3, &v);
    sata_pmp_scr_read(rig.fanout(0), SCR_STATUS, &sstatus);
    nested_rc = sata_pmp_attach(rig.fan_dev(0));
    ata_device* pmp_dev = &ap->link.device[0];
    u32 saved = pmp_dev->gscr[SATA_PMP_GSCR_PORT_INFO];
    pmp_dev->gscr[SATA_PMP_GSCR_PORT_INFO] = 0;
    config_rc = sata_pmp_configure(pmp_dev, true);
    pmp_dev->gscr[SATA_PMP_GSCR_PORT_INFO] = saved;
    ata_eh_release(ap);
  }, 4000000, tick_once);
  KEXPECT_EQ(scr_rc, -EINVAL);
  KEXPECT_EQ(sstatus & 0xF, 3u);
  KEXPECT_EQ(nested_rc, -EINVAL);
  KEXPECT_EQ(config_rc, -EINVAL);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "Port Multipliers cannot be nested") != nullptr);
  KEXPECT(strstr(log, "failed to configure Port Multiplier (invalid nr_ports, Emask=0x0)") != nullptr);
}

// The port's power policy is applied to every fan-out link in recovery:
// minimum power lets the links sleep (IPM 0) and turns device-initiated
// power management on; maximum performance forbids both again. A reset
// puts the policy back to unknown, so the next recovery applies it anew.
KTEST(sata_pmp, link_power_policy_is_applied_in_recovery) {
  const char* drives[] = {"port=0 pmp_port=0 pmp_ports=2 sectors=4096 hipm=1 dipm=1", nullptr};
  pmp_rig rig(drives);
  ata_link* link = rig.fanout(0);
  KASSERT(link != nullptr && ata_dev_enabled(link->device));
  struct {
    u32 policy;
    u32 ipm;
    int dipm;
  } rows[] = {{ATA_LPM_MIN_POWER, 0x0, 1}, {ATA_LPM_MED_POWER, 0x6, 0}, {ATA_LPM_MAX_POWER, 0x7, 0}};
  for (auto& r : rows) {
    ata_port* ap = rig.port(0);
    u32 flags = spin_lock_irqsave(ap->lock);
    ap->target_lpm_policy = r.policy;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    run_in_thread([ap] { ata_port_wait_eh(ap); }, 4000000, tick_once);
    KEXPECT_EQ(link->lpm_policy, r.policy);
    u32 scontrol = 0;
    run_in_thread([&] {
      ata_eh_acquire(ap);
      sata_scr_read(link, SCR_CONTROL, &scontrol);
      ata_eh_release(ap);
    }, 4000000, tick_once);
    KEXPECT_EQ((scontrol >> 8) & 0xF, r.ipm);
    KEXPECT_EQ(zs_ktest_sata_dipm(0, 0), r.dipm);
  }
}

// A program chooses the policy through the host's sysfs file: refused
// texts change nothing, and recovery applies the policy it chose last.
KTEST(sata_pmp, a_program_chooses_the_link_power_policy) {
  const char* drives[] = {"port=0 pmp_port=0 pmp_ports=2 sectors=4096 hipm=1 dipm=1", nullptr};
  pmp_rig rig(drives);
  ata_link* link = rig.fanout(0);
  KASSERT(link != nullptr && ata_dev_enabled(link->device));
  ata_port* ap = rig.port(0);
  program_root root;
  char host[16];
  snprintf(host, sizeof host, "host%u", ap->scsi_host->host_no);
  program_run run(root.env, "ata_lpm_policy", host);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  run_in_thread([ap] { ata_port_wait_eh(ap); }, 4000000, tick_once);
  KEXPECT_EQ(ap->target_lpm_policy, ATA_LPM_MIN_POWER);
  KEXPECT_EQ(link->lpm_policy, ATA_LPM_MIN_POWER);
  KEXPECT_EQ(zs_ktest_sata_dipm(0, 0), 1);
}

// A disk given up while its link may sleep (a failed reset leaves the
// link's policy as it was) is probed again by a scan: the link is woken
// first (maximum performance, no device yet), then the probe finds the
// disk and recovery applies the port's policy again.
KTEST(sata_pmp, a_sleeping_link_is_woken_before_a_probe) {
  const char* drives[] = {"port=0 sectors=4096 hipm=1", nullptr};
  pmp_rig rig(drives);
  ata_port* ap = rig.port(0);
  ata_device* dev = rig.dev(0);
  KASSERT(dev != nullptr && ata_dev_enabled(dev));
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->target_lpm_policy = ATA_LPM_MIN_POWER;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  run_in_thread([ap] { ata_port_wait_eh(ap); }, 4000000, tick_once);
  KASSERT_EQ(ap->link.lpm_policy, ATA_LPM_MIN_POWER);
  run_in_thread([&] {
    ata_eh_acquire(ap);
    ata_dev_disable(dev);
    ata_eh_release(ap);
  }, 4000000, tick_once);
  nr_lpm_calls = 0;
  u64 mark = log_mark();
  int rc = -1;
  run_in_thread([&] { rc = ata_scsi_user_scan(ap->scsi_host, 0, 0, 0); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  settle();
  KEXPECT(ata_dev_enabled(dev));
  KEXPECT(rig.sdev(0) != nullptr);
  KEXPECT_EQ(ap->link.lpm_policy, ATA_LPM_MIN_POWER);
  KASSERT(nr_lpm_calls >= 2);
  KEXPECT_EQ(lpm_calls[0].policy, ATA_LPM_MAX_POWER);
  KEXPECT_EQ(lpm_calls[0].hints, ATA_LPM_EMPTY);
  KEXPECT_EQ(lpm_calls[nr_lpm_calls - 1].policy, ATA_LPM_MIN_POWER);
  if (nr_lpm_calls < 2 || !ata_dev_enabled(dev)) KEXPECT_STREQ(log_since(mark), "");
}

// A fan-out link whose registers the multiplier cannot reach: its reset
// gives up at once with -ERESTART, since no retry can help, and recovery
// resets the multiplier and retries the link until it is disabled. Once
// the port can be reached again a scan brings every disk back.
KTEST(sata_pmp, an_unreachable_fanout_link_restarts_recovery) {
  const char* drives[] = {"port=0 pmp_port=0 pmp_ports=2 sectors=4096 serial=PM0",
                          "port=0 pmp_port=1 sectors=4096 serial=PM1", nullptr};
  pmp_rig rig(drives);
  ata_port* ap = rig.port(0);
  ata_link* link = rig.fanout(1);
  KASSERT(link != nullptr && ata_dev_enabled(link->device));
  KASSERT_EQ(zs_ktest_sata_pmp_unreachable(0, 1, 1), 0);
  const ata_port_operations* ops = ap->ops;
  int rc = 0;
  run_in_thread([&] {
    ata_eh_acquire(ap);
    rc = ata_eh_reset(link, false, ops->pmp_prereset, ops->pmp_softreset, ops->pmp_hardreset, ops->pmp_postreset);
    ata_eh_release(ap);
  }, 4000000, tick_once);
  KEXPECT_EQ(rc, -ERESTART);
  u64 mark = log_mark();
  run_in_thread([&] { rc = ata_scsi_user_scan(ap->scsi_host, 1, 0, 0); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  const char* log = log_since(mark);
  if (!KEXPECT(strstr(log, "failed to recover link after 3 tries, disabling") != nullptr)) KEXPECT_STREQ(log, "");
  KASSERT_EQ(zs_ktest_sata_pmp_unreachable(0, 1, 0), 0);
  run_in_thread([&] { rc = ata_scsi_user_scan(ap->scsi_host, ~0u, ~0u, 0); }, 4000000, tick_once);
  KEXPECT_EQ(rc, 0);
  settle();
  for (u32 n = 0; n < 2; ++n) KEXPECT(rig.fan_dev(n) != nullptr && ata_dev_enabled(rig.fan_dev(n)));
}

}  // namespace zelvo::ktest
